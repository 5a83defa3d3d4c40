import * as T from "@radix-ui/react-toast";
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { cx } from "./cx";

export interface Notice {
  title: string;
  body?: string;
  tone?: "info" | "error" | "ok";
}

interface Shown extends Notice {
  id: number;
}

const Ctx = createContext<(n: Notice) => void>(() => {});

export function useToast() {
  return useContext(Ctx);
}

let next = 1;

export function ToastProvider({ children }: { children: ReactNode }) {
  const [list, setList] = useState<Shown[]>([]);
  const push = useCallback((n: Notice) => setList((l) => [...l.slice(-4), { ...n, id: next++ }]), []);
  const value = useMemo(() => push, [push]);
  return (
    <Ctx.Provider value={value}>
      <T.Provider swipeDirection="right" duration={6000}>
        {children}
        {list.map((n) => (
          <T.Root
            key={n.id}
            onOpenChange={(open) => {
              if (!open) setList((l) => l.filter((x) => x.id !== n.id));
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
    </Ctx.Provider>
  );
}
