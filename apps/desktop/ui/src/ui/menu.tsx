import * as M from "@radix-ui/react-dropdown-menu";
import { useRef, type ReactNode } from "react";
import { cx } from "./cx";

export interface MenuItem {
  label: string;
  // Given the menu's trigger, for a dialog that must give focus back to it.
  onSelect: (trigger: HTMLElement | null) => void;
  danger?: boolean;
  disabled?: boolean;
}

export function Menu({ trigger, items, label }: { trigger: ReactNode; items: MenuItem[]; label?: string }) {
  const triggerRef = useRef<HTMLButtonElement>(null);
  return (
    <M.Root>
      <M.Trigger asChild aria-label={label} ref={triggerRef}>
        {trigger}
      </M.Trigger>
      <M.Portal>
        <M.Content
          align="end"
          sideOffset={4}
          className="z-50 min-w-40 rounded-md border border-line bg-panel p-1 shadow-lg"
        >
          {items.map((it) => (
            <M.Item
              key={it.label}
              disabled={it.disabled}
              onSelect={() => it.onSelect(triggerRef.current)}
              className={cx(
                "cursor-default rounded px-2.5 py-1.5 text-sm outline-none data-[highlighted]:bg-raised",
                "data-[disabled]:opacity-50",
                it.danger ? "text-danger" : "text-fg",
              )}
            >
              {it.label}
            </M.Item>
          ))}
        </M.Content>
      </M.Portal>
    </M.Root>
  );
}
