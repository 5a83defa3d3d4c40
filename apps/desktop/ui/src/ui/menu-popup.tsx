// The menu itself, loaded the first time a row's trigger is reached: most
// windows never open one before the list is drawn.
import * as M from "@radix-ui/react-dropdown-menu";
import { useEffect, useRef, type ReactNode } from "react";
import { cx } from "./cx";
import type { Armed, MenuItem } from "./menu";

export default function MenuPopup({
  trigger,
  items,
  label,
  armed,
}: {
  trigger: ReactNode;
  items: MenuItem[];
  label?: string;
  armed: Armed;
}) {
  const triggerRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    const t = triggerRef.current;
    if (!t || armed.by === "press") return;
    t.focus();
    // The key the plain trigger took, as if pressed on the menu's own: it
    // opens the menu as a key does, on its first item.
    if (armed.by === "key") t.dispatchEvent(new KeyboardEvent("keydown", { key: armed.key, bubbles: true, cancelable: true }));
  }, [armed]);
  return (
    <M.Root defaultOpen={armed.by === "press"}>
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
