import * as M from "@radix-ui/react-dropdown-menu";
import type { ReactNode } from "react";
import { cx } from "./cx";

export interface MenuItem {
  label: string;
  onSelect: () => void;
  danger?: boolean;
  disabled?: boolean;
}

export function Menu({ trigger, items, label }: { trigger: ReactNode; items: MenuItem[]; label?: string }) {
  return (
    <M.Root>
      <M.Trigger asChild aria-label={label}>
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
              onSelect={it.onSelect}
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
