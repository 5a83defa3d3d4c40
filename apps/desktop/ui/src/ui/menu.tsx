import {
  cloneElement,
  isValidElement,
  lazy,
  startTransition,
  Suspense,
  useState,
  type KeyboardEvent,
  type PointerEvent,
  type ReactElement,
  type ReactNode,
} from "react";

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
  onKeyDown?: (e: KeyboardEvent) => void;
};

// How a plain trigger was first reached: the menu it becomes opens at once
// for a press, takes the focus over for a focus, and is handed the key that
// was pressed on the plain trigger.
export type Armed = { by: "focus" } | { by: "press" } | { by: "key"; key: string };

const loadPopup = () => import("./menu-popup");
const MenuPopup = lazy(loadPopup);

// Fetches the menu's code before anyone reaches for it, so that the first
// menu opened does not wait on it.
export function preloadMenu() {
  void loadPopup();
}

// The keys that open a focused menu trigger.
const kOpenKeys = new Set(["Enter", " ", "ArrowDown"]);

// A list draws a menu per row and opens few of them: each stays a plain
// button, looking and announced as the menu's trigger, until the pointer
// presses it or it takes the focus, and only then becomes the menu. Focus
// comes before any key can open it, so keyboard use finds the menu already
// in place; a key pressed while the menu's code is still on its way opens it
// once it is there.
export function Menu({ trigger, items, label }: { trigger: ReactNode; items: MenuItem[]; label?: string }) {
  const [armed, setArmed] = useState<Armed | null>(null);
  if (!isValidElement<TriggerProps>(trigger)) return null;
  // In a transition, so that the plain trigger stays (with its focus) until
  // the menu is ready to take its place.
  const arm = (to: Armed) => startTransition(() => setArmed((a) => (to.by === "focus" && a ? a : to)));
  const plain = cloneElement(trigger as ReactElement<TriggerProps>, {
    "aria-label": label,
    "aria-haspopup": "menu",
    "aria-expanded": false,
    "data-state": "closed",
    onFocus: () => arm({ by: "focus" }),
    onPointerDown: (e) => {
      if (e.button !== 0 || e.ctrlKey) return;
      e.preventDefault();
      arm({ by: "press" });
    },
    onKeyDown: (e) => {
      if (!kOpenKeys.has(e.key)) return;
      e.preventDefault();
      arm({ by: "key", key: e.key });
    },
  });
  return (
    <Suspense fallback={plain}>
      {armed ? <MenuPopup trigger={trigger} items={items} label={label} armed={armed} /> : plain}
    </Suspense>
  );
}
