// The project the sidebar has selected; screens of one project work on it.
import { useQuery } from "@tanstack/react-query";
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { api, keys } from "../api/client";
import type { Project } from "../api/types";
import { kSelectionKey } from "./frame";

const KEY = kSelectionKey;

interface Current {
  id: string | null;
  select: (id: string | null) => void;
}

const Ctx = createContext<Current>({ id: null, select: () => {} });

function stored(): string | null {
  try {
    return localStorage.getItem(KEY);
  } catch {
    return null;
  }
}

export function CurrentProjectProvider({ children }: { children: ReactNode }) {
  const [id, setId] = useState<string | null>(stored);
  const select = useCallback((next: string | null) => {
    setId(next);
    try {
      if (next) localStorage.setItem(KEY, next);
      else localStorage.removeItem(KEY);
    } catch {
      // Storage may be off; the selection then lasts for this page only.
    }
  }, []);
  const value = useMemo(() => ({ id, select }), [id, select]);
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export function useSelection(): Current {
  return useContext(Ctx);
}

export function useProjects() {
  return useQuery({ queryKey: keys.projects, queryFn: api.projects, select: (d) => d.projects });
}

export function useCurrentProject(): Project | undefined {
  const { id } = useSelection();
  const { data } = useProjects();
  return data?.find((p) => p.id === id);
}
