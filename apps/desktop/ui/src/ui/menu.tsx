import * as M from "@radix-ui/react-dropdown-menu";
import {
  cloneElement,
  isValidElement,
  useEffect,
  useRef,
  useState,
  type PointerEvent,
  type ReactElement,
  type ReactNode,
} from "react";
import { cx } from "./cx";

export interface MenuItem {
  label: string;
  // Given the menu's trigger, for a dialog that must give focus back to it.
  onSelect: (trigger: HTMLElement | null) => void;
  danger?: boolean;
  disabled?: boolean;
}

type TriggerProps = {
  "aria-label"?: string;
  "aria-haspopup"?: "menu";
  "aria-expanded"?: boolean;
  "data-state"?: string;
  onFocus?: () => void;
  onPointerDown?: (e: PointerEvent) => void;
};

// How a plain trigger was first reached: the menu it becomes opens at once
// for a press, and takes the focus over for a focus.
type Armed = "no" | "focus" | "press";

// A list draws a menu per row and opens few of them: each stays a plain
// button, looking and announced as the menu's trigger, until the pointer
// presses it or it takes the focus, and only then becomes the menu. Focus
// comes before any key can open it, so keyboard use finds the menu already
// in place.
export function Menu({ trigger, items, label }: { trigger: ReactNode; items: MenuItem[]; label?: string }) {
  const triggerRef = useRef<HTMLButtonElement>(null);
  const [armed, setArmed] = useState<Armed>("no");
  useEffect(() => {
    if (armed === "focus") triggerRef.current?.focus();
  }, [armed]);
  if (armed === "no" && isValidElement<TriggerProps>(trigger)) {
    return cloneElement(trigger as ReactElement<TriggerProps>, {
      "aria-label": label,
      "aria-haspopup": "menu",
      "aria-expanded": false,
      "data-state": "closed",
      onFocus: () => setArmed((a) => (a === "no" ? "focus" : a)),
      onPointerDown: (e) => {
        if (e.button !== 0 || e.ctrlKey) return;
        e.preventDefault();
        setArmed("press");
      },
    });
  }
  return (
    <M.Root defaultOpen={armed === "press"}>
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
