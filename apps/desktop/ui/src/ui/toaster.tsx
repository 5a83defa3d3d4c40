// The toasts on screen, loaded with the first of them.
import * as T from "@radix-ui/react-toast";
import { cx } from "./cx";
import type { Shown } from "./toast";

export default function Toaster({ list, onClosed }: { list: Shown[]; onClosed: (id: number) => void }) {
  return (
    <T.Provider swipeDirection="right" duration={6000}>
      {list.map((n) => (
        <T.Root
          key={n.id}
          onOpenChange={(open) => {
            if (!open) onClosed(n.id);
          }}
          className={cx(
            "rounded-md border bg-panel px-4 py-3 shadow-lg",
            n.tone === "error" ? "border-danger" : n.tone === "ok" ? "border-ok" : "border-line",
          )}
        >
          <T.Title className="text-sm font-medium">{n.title}</T.Title>
          {n.body ? <T.Description className="mt-0.5 text-[13px] text-muted">{n.body}</T.Description> : null}
        </T.Root>
      ))}
      <T.Viewport className="fixed bottom-10 right-4 z-[60] flex w-96 max-w-[90vw] flex-col gap-2 outline-none" />
    </T.Provider>
  );
}
