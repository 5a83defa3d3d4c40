// The last cursor the stream brought for each thread: a thread whose last
// cursor is past its "seen" mark is unread.
import { useSyncExternalStore } from "react";
import type { Envelope } from "../api/types";

let cursors: ReadonlyMap<string, number> = new Map();
const listeners = new Set<() => void>();

export function noteThreadCursor(e: Envelope) {
  const c = Number(e.server_cursor ?? 0);
  if (!e.thread_id || !(c > 0) || (cursors.get(e.thread_id) ?? 0) >= c) return;
  const next = new Map(cursors);
  next.set(e.thread_id, c);
  cursors = next;
  for (const fn of [...listeners]) fn();
}

export function lastCursor(map: ReadonlyMap<string, number>, threadId: string): number {
  return map.get(threadId) ?? 0;
}

export function useThreadCursors(): ReadonlyMap<string, number> {
  return useSyncExternalStore(
    (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    () => cursors,
  );
}
