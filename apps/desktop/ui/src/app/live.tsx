// The one event stream of the window, and what each envelope type does to
// the queries the screens hold. A screen adds its own reactions with
// useEnvelopes; the table below covers the shell's own keys.
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { connection, forgetConnection, keys, reachability } from "../api/client";
import { EventStream } from "../api/events";
import type { Capacity, Envelope } from "../api/types";
import { useStreamMayOpen } from "./boot";
import { noteThreadCursor } from "./threadcursors";

// Invalidations gathered over a moment: a burst of envelopes (a replayed
// backlog, a busy run) reads each route again once, not once per envelope.
export class InvalidationBatch {
  private keys = new Map<string, readonly unknown[]>();
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private qc: QueryClient,
    private delayMs = 50,
  ) {}

  add(key: readonly unknown[]) {
    this.keys.set(JSON.stringify(key), key);
    this.timer ??= setTimeout(() => this.flush(), this.delayMs);
  }

  flush() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const list = [...this.keys.values()];
    this.keys.clear();
    for (const k of list) void this.qc.invalidateQueries({ queryKey: k });
  }
}

export interface ReactionContext {
  qc: QueryClient;
  invalidate: (key: readonly unknown[]) => void;
}

type Reaction = (ctx: ReactionContext, e: Envelope) => void;

const invalidate =
  (...ks: ReadonlyArray<readonly unknown[]>): Reaction =>
  (ctx) => {
    for (const k of ks) ctx.invalidate(k);
  };

// The shell's reactions by envelope type; a prefix ends in ".".
export const reactions: Array<[string, Reaction]> = [
  ["run.", invalidate(keys.updateState, keys.capacity)],
  ["work.", invalidate(keys.updateState, keys.capacity)],
  [
    "capacity.updated",
    ({ qc, invalidate }, e) => {
      const p = e.payload as Partial<Capacity> | null;
      if (p && typeof p === "object" && p.total && p.developers) qc.setQueryData(keys.capacity, p as Capacity);
      else invalidate(keys.capacity);
    },
  ],
  ["settings.updated", invalidate(keys.providers)],
  ["thread.", invalidate(keys.threads)],
];

export function matches(pattern: string, type: string): boolean {
  return pattern.endsWith(".") ? type.startsWith(pattern) : type === pattern;
}

interface Live {
  stream: EventStream;
  connected: boolean;
  serverUp: boolean | null;
}

const Ctx = createContext<Live | null>(null);

export function useLive(): Live {
  const v = useContext(Ctx);
  if (!v) throw new Error("useLive outside LiveProvider");
  return v;
}

// Runs `fn` for every envelope whose type matches one of `types`.
export function useEnvelopes(types: string[], fn: (e: Envelope) => void) {
  const { stream } = useLive();
  const ref = useRef(fn);
  ref.current = fn;
  const joined = types.join("|");
  useEffect(() => {
    const list = joined.split("|");
    return stream.onEnvelope((e) => {
      if (list.some((t) => matches(t, e.type))) ref.current(e);
    });
  }, [stream, joined]);
}

export function LiveProvider({ children, stream: given }: { children: ReactNode; stream?: EventStream }) {
  const qc = useQueryClient();
  const stream = useMemo(() => given ?? new EventStream({ connection, forgetConnection }), [given]);
  const [connected, setConnected] = useState(stream.isConnected);
  const [serverUp, setServerUp] = useState<boolean | null>(reachability.value);
  const started = useStreamMayOpen();

  useEffect(() => {
    const batch = new InvalidationBatch(qc);
    const ctx: ReactionContext = { qc, invalidate: (k) => batch.add(k) };
    const offEnv = stream.onEnvelope((e) => {
      noteThreadCursor(e);
      for (const [pattern, react] of reactions) if (matches(pattern, e.type)) react(ctx, e);
    });
    let wasDown = false;
    const offState = stream.onState((up) => {
      setConnected(up);
      if (up) {
        reachability.set(true);
        // What changed while the server was away without an event (its
        // restart, the runner's link, folders) is read again.
        if (wasDown) void qc.invalidateQueries();
        wasDown = false;
      } else {
        wasDown = true;
      }
    });
    const offReach = reachability.subscribe(setServerUp);
    // A request that ended between the first render and this effect (the
    // window's first one leaves before the render) told nobody.
    setServerUp(reachability.value);
    return () => {
      offEnv();
      offState();
      offReach();
      stream.stop();
      batch.flush();
    };
  }, [stream, qc]);

  // The stream opens with the rest of the window, after the first list,
  // once the followers that read it are mounted.
  useEffect(() => {
    if (started) stream.start();
  }, [started, stream]);

  // A dropped stream alone is not yet a stopped server: the stream retries at
  // once, and only a failed retry marks it down.
  useEffect(() => {
    if (connected) return;
    const t = setTimeout(() => {
      if (!stream.isConnected) reachability.set(false);
    }, 1500);
    return () => clearTimeout(t);
  }, [connected, stream]);

  const value = useMemo(() => ({ stream, connected, serverUp }), [stream, connected, serverUp]);
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}
