// The page's side of the desktop command bridge. In the desktop the page posts
// {morvalixCall: {id, cmd, args}} to its own window, where the desktop's
// script world hands it to native code; native code answers by calling
// window.__morvalix.answer / .event / .channels. Outside the desktop (a
// browser on the development server) a stand-in answers instead.
import { BridgeError, toBridgeError } from "./errors";
import { standIn } from "./standin";
import { mark } from "./trace";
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
  // A channel's events in order, as the text of a JSON array, and the texts
  // that came beside it: texts[i] is the "data" of the array's event i (a
  // terminal's output, which the page need not parse out of the JSON).
  channels(id: number, events: string, texts?: Record<number, string>): void;
}

declare global {
  interface Window {
    __morvalix?: NativeHooks;
  }
}

export function inDesktop(): boolean {
  return pageProtocol() === "morvalix:";
}

// A channel's handler; an event counts as taken by the page once the
// handler returned, or once the promise it returned has settled.
export type ChannelHandler = (payload: unknown) => void | Promise<unknown>;

interface Channel {
  fn: ChannelHandler;
  // Events taken, and the count the desktop was last told.
  taken: number;
  told: number;
}

const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<EventHandler>>();
const channels = new Map<number, Channel>();
let nextCall = 1;
let nextChannel = 1;

// The desktop sends a channel's events only while the page keeps up: it is
// told how many each channel has taken, once per turn of the page's loop
// for all the events taken in it.
const untold = new Set<number>();
let telling = false;
function tell(word: { channel: number; taken?: number; closed?: boolean }) {
  if (inDesktop()) window.postMessage({ morvalixChannel: word }, "*");
}
function taken(id: number, ch: Channel) {
  ch.taken += 1;
  untold.add(id);
  if (telling) return;
  telling = true;
  queueMicrotask(() => {
    telling = false;
    for (const n of untold) {
      const c = channels.get(n);
      if (c && c.taken !== c.told) {
        c.told = c.taken;
        tell({ channel: n, taken: c.taken });
      }
    }
    untold.clear();
  });
}
// Channels the desktop was told are closed (events on their way when it
// was told may still come).
const closedChannels = new Set<number>();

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
      const ch = channels.get(id);
      if (!ch) {
        // A channel nobody holds: the desktop stops sending on it.
        if (!closedChannels.has(id)) {
          closedChannels.add(id);
          tell({ channel: id, closed: true });
        }
        return;
      }
      let result: void | Promise<unknown>;
      try {
        result = ch.fn(payload);
      } catch (e) {
        // Thrown on its own, so that the events the desktop sent with this
        // one still reach their handlers.
        taken(id, ch);
        setTimeout(() => {
          throw e;
        });
        return;
      }
      if (result instanceof Promise) {
        const done = () => taken(id, ch);
        result.then(done, done);
      } else {
        taken(id, ch);
      }
    },
    channels(id, events, texts = {}) {
      const hooks = window.__morvalix!;
      mark("delivery", events.length);
      const payloads = JSON.parse(events) as unknown[];
      for (let i = 0; i < payloads.length; i++) {
        const payload = payloads[i];
        const data = texts[i];
        if (data !== undefined) (payload as Record<string, unknown>).data = data;
        hooks.channel(id, payload);
      }
      mark("delivered");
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
export function channel(fn: ChannelHandler): number {
  const id = nextChannel++;
  channels.set(id, { fn, taken: 0, told: 0 });
  return id;
}

export function closeChannel(id: number) {
  if (!channels.delete(id)) return;
  closedChannels.add(id);
  tell({ channel: id, closed: true });
}
