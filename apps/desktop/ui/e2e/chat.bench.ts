// The chat screen's speed against the real server and runner: a run that
// streams 200 deltas a second (the stand-in's output paced on its way to the
// runner), timed from the stream reader's receipt of each delta to the frame
// that paints it; and a thread of 5,000 events, opened and scrolled through.
import { expect, test } from "@playwright/test";
import { chmodSync, mkdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { frameInterval } from "./frames";
import { nextRun, writeWhole } from "./standin";
import { Services } from "./services";

const services = new Services();
const artifacts = process.env.MORVALIX_UI_ARTIFACTS!;
const standin = join(services.home, "standin");
// Files of the stand-in's folder, written whole.
const write = (rel: string, text: string) => writeWhole(join(standin, rel), text);
const figures: Record<string, number> = {};

const DELTAS = 1000;
const PACE_MS = 5;



const lines = (v: unknown[]) => v.map((x) => JSON.stringify(x)).join("\n") + "\n";

// A PATH folder whose claude is the stand-in behind a pacer: every text
// delta it writes leaves at most one per PACE_MS.
function pacedPath(): string {
  const dir = join(services.home, "paced");
  mkdirSync(dir, { recursive: true });
  const real = process.env.MORVALIX_STANDINS_PATH!;
  writeFileSync(
    join(dir, "pace.py"),
    [
      "import os, signal, subprocess, sys, time",
      "child = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE)",
      "signal.signal(signal.SIGTERM, lambda *a: (child.kill(), os._exit(143)))",
      "out = sys.stdout.buffer",
      "slot = None",
      "for line in child.stdout:",
      "    if b'content_block_delta' in line:",
      `        slot = time.monotonic() if slot is None else slot + ${PACE_MS / 1000}`,
      "        wait = slot - time.monotonic()",
      "        if wait > 0: time.sleep(wait)",
      "    out.write(line); out.flush()",
      "sys.exit(child.wait())",
      "",
    ].join("\n"),
  );
  writeFileSync(join(dir, "claude"), `#!/bin/sh\nexec python3 -u ${JSON.stringify(join(dir, "pace.py"))} ${JSON.stringify(join(real, "claude"))} "$@"\n`);
  chmodSync(join(dir, "claude"), 0o755);
  symlinkSync(join(real, "codex"), join(dir, "codex"));
  return dir;
}

async function thread(id: string) {
  const r = await services.call("PUT", `/v1/threads/${id}`, { project_id: "drafts", provider: "claude", title: id, access: "full" });
  expect(r.status).toBe(200);
}

async function run(threadId: string, text: string) {
  const r = await services.call("POST", "/v1/runs", { client_request_id: crypto.randomUUID(), thread_id: threadId, provider: "claude", text });
  expect(r.status).toBe(202);
}

const plainPath = process.env.MORVALIX_STANDINS_PATH;

test.beforeAll(async () => {
  mkdirSync(standin, { recursive: true });
  process.env.MORVALIX_STANDINS_PATH = pacedPath();
  await services.startServer();
  await services.startRunner();
});

test.afterAll(async () => {
  await services.stop();
  // The files after this one start their own services with the plain stand-ins.
  process.env.MORVALIX_STANDINS_PATH = plainPath;
  rmSync(services.home, { recursive: true, force: true });
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, "chat-bench.json"), JSON.stringify(figures, null, 2) + "\n");
  console.log("chat benchmark:", JSON.stringify(figures));
});

test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) await info.attach("services", { body: services.logs() });
});

test("a delta streamed at 200 a second is painted within a frame of its receipt", async ({ page }) => {
  // Receipts are noted where the stream reader hands a chunk over; paints at
  // the first frame after the text reached the page.
  await page.addInitScript(() => {
    const w = window as unknown as { benchReceipt: Map<number, number>; benchPaint: Map<number, number> };
    w.benchReceipt = new Map();
    w.benchPaint = new Map();
    const read = ReadableStreamDefaultReader.prototype.read;
    const dec = new TextDecoder();
    ReadableStreamDefaultReader.prototype.read = function (this: ReadableStreamDefaultReader<Uint8Array>) {
      return read.call(this).then((r) => {
        if (r.value instanceof Uint8Array) {
          const now = performance.now();
          const text = dec.decode(r.value);
          if (text.includes("message.delta")) {
            for (const m of text.matchAll(/\bd(\d+);/g)) if (!w.benchReceipt.has(Number(m[1]))) w.benchReceipt.set(Number(m[1]), now);
          }
        }
        return r;
      }) as ReturnType<typeof read>;
    } as typeof read;
    // Only the text added since the last look is read, so the observer
    // itself costs the page little.
    let seen = -1;
    let upTo = 0;
    new MutationObserver(() => {
      const el = document.querySelector('[data-testid="agent-text"]');
      if (!el) return;
      const text = el.textContent ?? "";
      const fresh = text.slice(Math.max(0, upTo - 12));
      upTo = text.length;
      const found: number[] = [];
      for (const m of fresh.matchAll(/\bd(\d+);/g)) {
        const i = Number(m[1]);
        if (i > seen) found.push(i);
      }
      if (!found.length) return;
      seen = found[found.length - 1]!;
      const at = performance.now();
      requestAnimationFrame((ts) => {
        for (const i of found) if (!w.benchPaint.has(i)) w.benchPaint.set(i, Math.max(ts, at));
      });
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });

  await thread("bench-stream");
  const events: unknown[] = [
    { type: "stream_event", event: { type: "message_start", message: { id: "s1" } } },
    { type: "stream_event", event: { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } } },
  ];
  for (let i = 0; i < DELTAS; i++) events.push({ type: "stream_event", event: { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: i % 20 === 19 ? `d${i};\n\n` : `d${i}; ` } } });
  events.push({ type: "stream_event", event: { type: "message_stop" } });
  write(`role/${nextRun(standin)}`, lines(events));

  await page.goto("/#/chat/bench-stream");
  await expect(page.getByTestId("thread-title")).toHaveText("bench-stream");
  const frame = await frameInterval(page);
  await run("bench-stream", "stream please");
  await expect(page.getByTestId("run-footer")).toHaveAttribute("data-status", "completed", { timeout: 60_000 });

  const latencies = await page.evaluate(() => {
    const w = window as unknown as { benchReceipt: Map<number, number>; benchPaint: Map<number, number> };
    const out: number[] = [];
    for (const [i, r] of w.benchReceipt) {
      const p = w.benchPaint.get(i);
      if (p !== undefined) out.push(p - r);
    }
    return out.sort((a, b) => a - b);
  });
  expect(latencies.length).toBeGreaterThan(DELTAS * 0.9);
  const p95 = latencies[Math.floor(latencies.length * 0.95)]!;
  figures.frame_ms = Number(frame.toFixed(2));
  figures.delta_paint_p50_ms = Number(latencies[Math.floor(latencies.length / 2)]!.toFixed(2));
  figures.delta_paint_p95_ms = Number(p95.toFixed(2));
  figures.deltas_timed = latencies.length;
  expect.soft(p95).toBeLessThanOrEqual(frame);
});

test("a thread of 5,000 events opens within the history's own time and six frames, and scrolls without a blank frame", async ({ page }) => {
  await thread("bench-long");
  // Each answer of the stand-in is two events (the message and its text).
  const answers: unknown[] = [];
  for (let i = 0; i < 2500; i++) {
    answers.push({ type: "assistant", message: { id: `a${i}`, content: [{ type: "text", text: `Answer ${i}: ${"some words ".repeat(1 + (i % 9))}` }] } });
  }
  write(`role/${nextRun(standin)}`, lines(answers));
  await run("bench-long", "talk a lot");
  await expect
    .poll(async () => ((await (await services.call("GET", "/v1/threads/bench-long/history")).json()) as { events: Array<{ type: string }> }).events.some((e) => e.type === "run.completed"), { timeout: 120_000 })
    .toBe(true);
  const history = (await (await services.call("GET", "/v1/threads/bench-long/history")).json()) as { events: unknown[] };
  expect(history.events.length).toBeGreaterThanOrEqual(5000);

  await page.goto("/#/chat");
  await expect(page.getByRole("link", { name: "bench-long" })).toBeVisible();
  const frame = await frameInterval(page);
  const opened = await page.evaluate(async () => {
    const link = [...document.querySelectorAll("a")].find((a) => a.textContent === "bench-long")!;
    const start = performance.now();
    link.click();
    const shown = await new Promise<number>((resolve) => {
      const step = (ts: number) => {
        if (document.querySelector('[data-testid="run-footer"][data-status="completed"]')) resolve(ts);
        else requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
    const entry = performance
      .getEntriesByType("resource")
      .filter((e) => e.name.includes("/v1/threads/bench-long/history"))
      .pop() as PerformanceResourceTiming;
    return { open: shown - start, history: entry.responseEnd - entry.startTime };
  });
  figures.history_5000_ms = Number(opened.history.toFixed(1));
  figures.open_5000_ms = Number(opened.open.toFixed(1));
  expect.soft(opened.open).toBeLessThanOrEqual(opened.history + 6 * frame);

  // Up through the whole thread, a screen at a time: every painted frame
  // has rows over the whole of the visible area.
  const blank = await page.evaluate(async () => {
    const el = document.querySelector('[data-testid="thread-scroller"]') as HTMLElement;
    const frameDone = () => new Promise<void>((r) => requestAnimationFrame(() => r()));
    let blanks = 0;
    let frames = 0;
    while (el.scrollTop > 0) {
      el.scrollTop = Math.max(0, el.scrollTop - el.clientHeight);
      await frameDone();
      frames++;
      const view = el.getBoundingClientRect();
      const rows = [...el.querySelectorAll("[data-index]")].map((r) => r.getBoundingClientRect());
      const top = Math.min(...rows.map((r) => r.top));
      const bottom = Math.max(...rows.map((r) => r.bottom));
      if (!rows.length || top > view.top + 1 || bottom < view.bottom - 1) blanks++;
    }
    return { blanks, frames };
  });
  figures.scroll_frames = blank.frames;
  figures.scroll_blank_frames = blank.blanks;
  expect(blank.frames).toBeGreaterThan(50);
  expect(blank.blanks).toBe(0);
});
