import { describe, expect, it } from "vitest";
import { EventStream } from "./events";
import type { Envelope } from "./types";

const enc = new TextEncoder();

function frame(cursor: number, type: string, payload: unknown = {}): string {
  return `id: ${cursor}\nevent: stream\ndata: ${JSON.stringify({ server_cursor: cursor, type, payload })}\n\n`;
}

// A body that hands out the chunks one read at a time, then ends or fails.
function body(chunks: string[], end: "close" | "drop" | "hang"): ReadableStream<Uint8Array> {
  let i = 0;
  return new ReadableStream({
    pull(ctrl) {
      if (i < chunks.length) {
        ctrl.enqueue(enc.encode(chunks[i++]));
        return;
      }
      if (end === "close") ctrl.close();
      else if (end === "drop") ctrl.error(new TypeError("network error"));
      else return new Promise(() => {});
    },
  });
}

interface Call {
  url: string;
  lastEventId: string | null;
  auth: string | null;
}

// A server scripted connection by connection: each answer is a status and a
// body, or a refused connection (a server that is down).
function scripted(answers: Array<{ chunks: string[]; end: "close" | "drop" | "hang" } | "refused">) {
  const calls: Call[] = [];
  const fetchFn = (async (url: string | URL | Request, init?: RequestInit) => {
    const h = new Headers(init?.headers);
    calls.push({ url: String(url), lastEventId: h.get("Last-Event-ID"), auth: h.get("Authorization") });
    const a = answers.shift();
    if (!a || a === "refused") throw new TypeError("connection refused");
    return new Response(body(a.chunks, a.end), { status: 200, headers: { "Content-Type": "text/event-stream" } });
  }) as typeof fetch;
  return { calls, fetchFn };
}

function until(cond: () => boolean, ms = 2000): Promise<void> {
  const start = Date.now();
  return new Promise((resolve, reject) => {
    const tick = () => {
      if (cond()) resolve();
      else if (Date.now() - start > ms) reject(new Error("timed out"));
      else setTimeout(tick, 5);
    };
    tick();
  });
}

function memoryStorage() {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) };
}

describe("EventStream", () => {
  it("resumes after a drop and a restart with every envelope once, in order", async () => {
    const prelude = `: ${" ".repeat(2048)}\n\n`;
    const { calls, fetchFn } = scripted([
      // Frames split mid-line and mid-CRLF, a heartbeat between them, then the body fails.
      { chunks: [prelude + frame(1, "run.accepted").slice(0, 10), frame(1, "run.accepted").slice(10) + ": hb\n\n", frame(2, "run.started").replace(/\n/g, "\r\n").slice(0, 7), frame(2, "run.started").replace(/\n/g, "\r\n").slice(7)], end: "drop" },
      // The server is down for two attempts.
      "refused",
      "refused",
      // Back with a new address: it replays from the cursor, and also the
      // last frame already handled, which must not be delivered twice.
      { chunks: [prelude + frame(2, "run.started") + frame(3, "run.completed"), frame(4, "capacity.updated")], end: "close" },
      { chunks: [frame(5, "work.closing")], end: "hang" },
    ]);
    let n = 0;
    const addrs = ["127.0.0.1:4000", "127.0.0.1:4000", "127.0.0.1:4000", "127.0.0.1:5000"];
    let forgotten = 0;
    const stream = new EventStream({
      connection: async () => ({ addr: addrs[Math.min(n++, addrs.length - 1)]!, token: "t".repeat(64) }),
      forgetConnection: () => void forgotten++,
      fetch: fetchFn,
      sleep: async () => {},
      storage: memoryStorage(),
    });
    const got: Envelope[] = [];
    const states: boolean[] = [];
    stream.onEnvelope((e) => got.push(e));
    stream.onState((up) => states.push(up));
    stream.start();
    await until(() => got.length === 5);
    stream.stop();

    expect(got.map((e) => e.server_cursor)).toEqual([1, 2, 3, 4, 5]);
    expect(got.map((e) => e.type)).toEqual(["run.accepted", "run.started", "run.completed", "capacity.updated", "work.closing"]);
    expect(calls.map((c) => c.lastEventId)).toEqual([null, "2", "2", "2", "4"]);
    expect(calls.map((c) => c.url.replace(/^http:\/\/[^/]+/, ""))).toEqual([
      "/v1/events?history=recent",
      "/v1/events",
      "/v1/events",
      "/v1/events",
      "/v1/events",
    ]);
    expect(calls[3]!.url).toBe("http://127.0.0.1:5000/v1/events");
    expect(calls.every((c) => c.auth === `Bearer ${"t".repeat(64)}`)).toBe(true);
    expect(calls.every((c) => !c.url.includes("t".repeat(64)))).toBe(true);
    expect(forgotten).toBeGreaterThanOrEqual(4);
    expect(states).toEqual([true, false, true, false, true, false]);
    expect(stream.lastCursor).toBe(5);
  });

  it("starts from the cursor a reload left behind", async () => {
    const storage = memoryStorage();
    storage.setItem("morvalix.events.cursor", "41");
    const { calls, fetchFn } = scripted([{ chunks: [frame(41, "run.started"), frame(42, "run.completed")], end: "hang" }]);
    const stream = new EventStream({
      connection: async () => ({ addr: "127.0.0.1:1", token: "x" }),
      forgetConnection: () => {},
      fetch: fetchFn,
      sleep: async () => {},
      storage,
    });
    const got: number[] = [];
    stream.onEnvelope((e) => got.push(e.server_cursor ?? 0));
    stream.start();
    await until(() => got.length === 1);
    stream.stop();
    expect(calls[0]!.lastEventId).toBe("41");
    expect(got).toEqual([42]);
    expect(storage.getItem("morvalix.events.cursor")).toBe("42");
  });

  it("takes the cursor from the recent-history markers without handing them on", async () => {
    const { fetchFn } = scripted([
      {
        chunks: [
          `id: 0\nevent: history.scope\ndata: {"type":"not an envelope"}\n\n`,
          frame(7, "run.completed"),
          `id: 9\nevent: history.ready\ndata: {}\n\n`,
          frame(8, "run.started"),
          frame(10, "work.closing"),
        ],
        end: "hang",
      },
    ]);
    const stream = new EventStream({
      connection: async () => ({ addr: "127.0.0.1:1", token: "x" }),
      forgetConnection: () => {},
      fetch: fetchFn,
      sleep: async () => {},
      storage: null,
    });
    const got: string[] = [];
    stream.onEnvelope((e) => got.push(e.type));
    stream.start();
    await until(() => got.length === 2);
    stream.stop();
    expect(got).toEqual(["run.completed", "work.closing"]);
    expect(stream.lastCursor).toBe(10);
  });

  it("keeps going when a frame is not JSON or a handler throws", async () => {
    const { fetchFn } = scripted([
      { chunks: ["id: 1\nevent: stream\ndata: {not json\n\n", frame(2, "a"), frame(3, "b")], end: "hang" },
    ]);
    const stream = new EventStream({
      connection: async () => ({ addr: "127.0.0.1:1", token: "x" }),
      forgetConnection: () => {},
      fetch: fetchFn,
      sleep: async () => {},
      storage: null,
    });
    const got: string[] = [];
    const err = console.error;
    console.error = () => {};
    stream.onEnvelope((e) => {
      if (e.type === "a") throw new Error("boom");
    });
    stream.onEnvelope((e) => got.push(e.type));
    stream.start();
    await until(() => got.length === 2);
    stream.stop();
    console.error = err;
    expect(got).toEqual(["a", "b"]);
    expect(stream.lastCursor).toBe(3);
  });
});
