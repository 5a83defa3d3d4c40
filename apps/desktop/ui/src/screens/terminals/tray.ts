// The tray terminal: one terminal shown small beside every screen, as a
// viewer of its own ("tray"), so it keeps its size apart from the page's
// view until it is fitted.
import { useSyncExternalStore } from "react";

let shown: string | null = null;
const listeners = new Set<() => void>();

export const trayViewer = "tray";

export function showInTray(id: string | null) {
  shown = id;
  for (const fn of [...listeners]) fn();
}

export function useTrayTerminal(): string | null {
  return useSyncExternalStore(
    (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    () => shown,
  );
}
