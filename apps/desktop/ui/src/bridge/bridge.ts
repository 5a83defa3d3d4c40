// The page's side of the desktop command bridge. In the desktop the page posts
// {morvalixCall: {id, cmd, args}} to its own window, where the desktop's
// script world hands it to native code; native code answers by calling
// window.__morvalix.answer / .event / .channel. Outside the desktop (a
// browser on the development server) a stand-in answers instead.
import { BridgeError, toBridgeError } from "./errors";
import { standIn } from "./standin";
import { pageProtocol } from "./where";

export { BridgeError, toBridgeError };

export type EventHandler = (payload: unknown) => void;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

interface NativeHooks {
  answer(id: number, ok: boolean, value: unknown): void;
  event(name: string, payload: unknown): void;
  channel(id: number, payload: unknown): void;
}

declare global {
  interface Window {
    __morvalix?: NativeHooks;
  }
}

export function inDesktop(): boolean {
  return pageProtocol() === "morvalix:";
}

const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<EventHandler>>();
const channels = new Map<number, EventHandler>();
let nextCall = 1;
let nextChannel = 1;

function install() {
  if (typeof window === "undefined" || window.__morvalix) return;
  window.__morvalix = {
    answer(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(toBridgeError(value));
    },
    event(name, payload) {
      for (const fn of [...(listeners.get(name) ?? [])]) fn(payload);
    },
    channel(id, payload) {
      channels.get(id)?.(payload);
    },
  };
}
install();

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!inDesktop()) return standIn(cmd, args) as Promise<T>;
  return new Promise<T>((resolve, reject) => {
    const id = nextCall++;
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    window.postMessage({ morvalixCall: { id, cmd, args } }, "*");
  });
}

// Subscribes to a desktop event; the returned function unsubscribes.
export function listen(name: string, fn: EventHandler): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  return () => {
    set.delete(fn);
  };
}

// Emits an event to this page's own listeners, as native code would.
export function emitLocal(name: string, payload: unknown) {
  window.__morvalix?.event(name, payload);
}

// A channel for a call's "onEvent": pass the number it returns.
export function channel(fn: EventHandler): number {
  const id = nextChannel++;
  channels.set(id, fn);
  return id;
}

export function closeChannel(id: number) {
  channels.delete(id);
}
