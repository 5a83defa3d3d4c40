import { createContext, lazy, Suspense, useCallback, useContext, useMemo, useState, type ReactNode } from "react";

export interface Notice {
  title: string;
  body?: string;
  tone?: "info" | "error" | "ok";
}

export interface Shown extends Notice {
  id: number;
}

const Ctx = createContext<(n: Notice) => void>(() => {});

export function useToast() {
  return useContext(Ctx);
}

let next = 1;

const loadToaster = () => import("./toaster");
const Toaster = lazy(loadToaster);

// Fetches the toasts' code ahead of the first notice.
export function preloadToaster() {
  void loadToaster();
}

// The toasts' own code stays out of the first script: their viewport is
// mounted with the first notice and kept from then on. A notice pushed while
// the code is on its way waits in the list.
export function ToastProvider({ children }: { children: ReactNode }) {
  const [list, setList] = useState<Shown[]>([]);
  const [used, setUsed] = useState(false);
  const push = useCallback((n: Notice) => {
    setUsed(true);
    setList((l) => [...l.slice(-4), { ...n, id: next++ }]);
  }, []);
  const closed = useCallback((id: number) => setList((l) => l.filter((x) => x.id !== id)), []);
  const value = useMemo(() => push, [push]);
  return (
    <Ctx.Provider value={value}>
      {children}
      {used ? (
        <Suspense fallback={null}>
          <Toaster list={list} onClosed={closed} />
        </Suspense>
      ) : null}
    </Ctx.Provider>
  );
}
