import * as D from "@radix-ui/react-dialog";
import type { ReactNode } from "react";

export interface DialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  width?: string;
  // Where focus goes when the dialog closes, when not to what opened it
  // (a dialog opened from a menu item, which is gone by then).
  returnFocusTo?: HTMLElement | null;
}

// Focus moves into the dialog on open and back to what opened it on close.
export function Dialog({ open, onOpenChange, title, description, children, footer, width = "max-w-lg", returnFocusTo }: DialogProps) {
  return (
    <D.Root open={open} onOpenChange={onOpenChange}>
      <D.Portal>
        <D.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <D.Content
          onCloseAutoFocus={(e) => {
            if (returnFocusTo?.isConnected) {
              e.preventDefault();
              returnFocusTo.focus();
            }
          }}
          className={`fixed left-1/2 top-[12vh] z-50 w-[92vw] ${width} -translate-x-1/2 rounded-lg border border-line bg-panel p-5 shadow-xl`}
        >
          <D.Title className="text-base font-semibold">{title}</D.Title>
          {/* Radix wants a description; a dialog without one repeats its title for screen readers. */}
          <D.Description className={description ? "mt-1 text-sm text-muted" : "sr-only"}>{description ?? title}</D.Description>
          <div className="mt-4">{children}</div>
          {footer ? <div className="mt-5 flex justify-end gap-2">{footer}</div> : null}
        </D.Content>
      </D.Portal>
    </D.Root>
  );
}

export const DialogClose = D.Close;
