// The server's event stream, read with fetch and a body reader so that the
// bearer token travels in a header (EventSource cannot send one). Each frame's
// id is the server's cursor: after a drop or a server restart the stream
// reconnects with Last-Event-ID set to the last cursor handled, and a frame at
// or below it (a replay overlapping what was seen) is not handed on again.
import { FrameReader } from "./sse";
import type { Connection, Envelope } from "./types";

export type EnvelopeHandler = (e: Envelope) => void;
export type StateHandler = (connected: boolean) => void;

export interface StreamDeps {
  connection: () => Promise<Connection>;
  forgetConnection: () => void;
  fetch: typeof fetch;
  sleep: (ms: number, signal: AbortSignal) => Promise<void>;
  // Where the cursor survives a page reload (never the token).
  storage?: Pick<Storage, "getItem" | "setItem"> | null;
}

const CURSOR_KEY = "morvalix.events.cursor";
const RETRY_MIN_MS = 250;
const RETRY_MAX_MS = 3000;

function defaultSleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const t = setTimeout(resolve, ms);
    signal.addEventListener("abort", () => {
      clearTimeout(t);
      resolve();
    });
  });
}

// Session storage where the page's origin has one (a custom scheme may not).
function sessionStore(): StreamDeps["storage"] {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}

export class EventStream {
  private cursor = 0;
  private handlers = new Set<EnvelopeHandler>();
  private stateHandlers = new Set<StateHandler>();
  private abort: AbortController | null = null;
  private connected = false;
  private deps: StreamDeps;

  constructor(deps: Partial<StreamDeps> & Pick<StreamDeps, "connection" | "forgetConnection">) {
    this.deps = {
      fetch: (...a) => fetch(...a),
      sleep: defaultSleep,
      storage: sessionStore(),
      ...deps,
    };
    let saved = 0;
    try {
      saved = Number(this.deps.storage?.getItem(CURSOR_KEY) ?? 0);
    } catch {
      saved = 0;
    }
    if (Number.isSafeInteger(saved) && saved > 0) this.cursor = saved;
  }

  get lastCursor(): number {
    return this.cursor;
  }

  get isConnected(): boolean {
    return this.connected;
  }

  onEnvelope(fn: EnvelopeHandler): () => void {
    this.handlers.add(fn);
    return () => this.handlers.delete(fn);
  }

  onState(fn: StateHandler): () => void {
    this.stateHandlers.add(fn);
    return () => this.stateHandlers.delete(fn);
  }

  start() {
    if (this.abort) return;
    this.abort = new AbortController();
    void this.loop(this.abort.signal);
  }

  stop() {
    this.abort?.abort();
    this.abort = null;
    this.setConnected(false);
  }

  private setConnected(up: boolean) {
    if (this.connected === up) return;
    this.connected = up;
    for (const fn of [...this.stateHandlers]) fn(up);
  }

  private async loop(signal: AbortSignal) {
    let wait = RETRY_MIN_MS;
    while (!signal.aborted) {
      let delivered = false;
      try {
        delivered = await this.once(signal);
      } catch {
        // A failed connect or a dropped body: retry below.
      }
      if (signal.aborted) break;
      this.setConnected(false);
      this.deps.forgetConnection();
      wait = delivered ? RETRY_MIN_MS : Math.min(wait * 2, RETRY_MAX_MS);
      await this.deps.sleep(wait, signal);
    }
  }

  // One connection; true when it was accepted by the server.
  private async once(signal: AbortSignal): Promise<boolean> {
    const c = await this.deps.connection();
    const headers: Record<string, string> = { Authorization: `Bearer ${c.token}`, Accept: "text/event-stream" };
    if (this.cursor > 0) headers["Last-Event-ID"] = String(this.cursor);
    // A page with no cursor yet asks for the recent history only (the
    // threads active lately and a summary of the rest), not the whole log.
    const query = this.cursor > 0 ? "" : "?history=recent";
    const res = await this.deps.fetch(`http://${c.addr}/v1/events${query}`, { headers, signal, cache: "no-store" });
    if (!res.ok || !res.body) return false;
    this.setConnected(true);
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    const frames = new FrameReader();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        for (const f of frames.push(decoder.decode(value, { stream: true }))) this.frame(f.id, f.event, f.data);
      }
    } finally {
      reader.releaseLock();
    }
    return true;
  }

  private saveCursor(cursor: number) {
    this.cursor = cursor;
    try {
      this.deps.storage?.setItem(CURSOR_KEY, String(cursor));
    } catch {
      // Without storage a reload starts again from the recent history.
    }
  }

  // Envelopes come as "stream" frames; the recent-history markers
  // ("history.scope", "history.ready") only carry the cursor forward.
  private frame(id: string | null, event: string, data: string) {
    let cursor = 0;
    if (id !== null && /^\d+$/.test(id)) cursor = Number(id);
    if (cursor > 0 && cursor <= this.cursor) return;
    if (event !== "stream") {
      if (cursor > 0) this.saveCursor(cursor);
      return;
    }
    let env: Envelope;
    try {
      env = JSON.parse(data) as Envelope;
    } catch {
      return;
    }
    if (cursor > 0) this.saveCursor(cursor);
    if (typeof env !== "object" || env === null || typeof env.type !== "string") return;
    if (typeof env.payload === "string") {
      try {
        env.payload = JSON.parse(env.payload);
      } catch {
        // A payload that is not JSON text stays as it came.
      }
    }
    for (const fn of [...this.handlers]) {
      try {
        fn(env);
      } catch (e) {
        console.error("event handler failed", env.type, e);
      }
    }
  }
}
