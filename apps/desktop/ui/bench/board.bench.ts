// The plan board under a stream of task moves: a plan of 50 tasks whose
// cards receive 200 "task.updated" envelopes a second. The frame interval
// is read from the page's own animation frames (Chromium's performance
// timeline), first at rest, which gives the display's frame, then under
// the stream; the median frame must stay within one display frame and the
// 95th percentile within two.
import { expect, test } from "@playwright/test";
import { createServer, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

const TASKS = 50;
const RATE = 200;
const statuses = ["pending", "developing", "checking", "reviewing", "done", "blocked"];

function planRecord() {
  const tasks = Array.from({ length: TASKS }, (_, i) => ({ id: `T${i + 1}`, title: `Task number ${i + 1}`, goal: "g" }));
  return {
    id: "bench-plan",
    thread_id: "bench-thread",
    project_id: "bench",
    status: "working",
    revision: 1,
    pipeline: 2,
    brief: { goal: { text: "A board under load" } },
    plan: { summary: "A board under load", tasks },
    validation: null,
    team_snapshot: { workers: [] },
    work: { status: "working", branch: "b", base_branch: "main", commits: [], runs_used: 0, tokens_used: 0 },
    tasks: tasks.map((t) => ({ task_id: t.id, status: "pending", round: 0, worker_id: "w2", commits: [], evidence: {} })),
    messages: [],
    automation: {},
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
  };
}

// A loopback stand-in for the server: the routes the plan view reads, and an
// event stream that sends task moves while `streaming` is on.
function standIn() {
  const streams = new Set<ServerResponse>();
  let cursor = 0;
  let sent = 0;
  let timer: ReturnType<typeof setInterval> | null = null;
  const server = createServer((req, res) => {
    res.setHeader("Access-Control-Allow-Origin", req.headers.origin ?? "*");
    res.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type, Last-Event-ID");
    res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
    if (req.method === "OPTIONS") return res.writeHead(204).end();
    const path = (req.url ?? "").split("?")[0];
    const json = (v: unknown) => res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(v));
    if (path === "/v1/events") {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
      res.write(": hello\n\n");
      streams.add(res);
      req.on("close", () => streams.delete(res));
      return;
    }
    if (path === "/v1/plans") return json(req.url!.includes("open=true") ? { plans: [planRecord()], truncated: false } : { plans: [], truncated: false });
    if (path === "/v1/projects") {
      return json({ projects: [{ id: "bench", name: "Bench", path: "/bench", kind: "folder", missing: false, git: null, setup_command_auto: "", gate_command_auto: "", setup_command_auto_source: "", gate_command_auto_source: "" }] });
    }
    if (path === "/v1/health") return json({ status: "ok", instance: "dev", server: null, runner: null });
    if (path === "/v1/capacity") return json({ observed_at: "", developers: { used: 0, limit: 4 }, total: { used: 0, limit: 16 }, active: [], queued: [] });
    if (path === "/v1/providers") return json({ providers: [] });
    if (path === "/v1/update/state") return json({ required: false, draining: false, terminals: 0, runs: 0, work: 0, busy: false });
    return json({});
  });
  const tick = () => {
    // Two envelopes every 10 ms: 200 a second.
    for (let k = 0; k < RATE / 100; k++) {
      const i = sent % TASKS;
      const status = statuses[(Math.floor(sent / TASKS) + i) % statuses.length];
      sent++;
      const env = {
        type: "task.updated",
        project_id: "bench",
        server_cursor: ++cursor,
        payload: { evidence: {}, plan_id: "bench-plan", round: 0, status, task_id: `T${i + 1}`, worker_id: "w2" },
      };
      for (const s of streams) s.write(`id: ${cursor}\nevent: stream\ndata: ${JSON.stringify(env)}\n\n`);
    }
  };
  return {
    listen: () => new Promise<number>((r) => server.listen(0, "127.0.0.1", () => r((server.address() as AddressInfo).port))),
    start: () => (timer = setInterval(tick, 10)),
    stop: () => timer && clearInterval(timer),
    sent: () => sent,
    close: () => {
      for (const s of streams) s.destroy();
      server.close();
    },
  };
}

function quantile(xs: number[], q: number): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))]!;
}

// The intervals between the page's animation frames over `ms`.
function frames(page: import("@playwright/test").Page, ms: number): Promise<number[]> {
  return page.evaluate(
    (ms) =>
      new Promise<number[]>((resolve) => {
        const times: number[] = [];
        const step = (t: number) => {
          times.push(t);
          if (t - times[0]! < ms) requestAnimationFrame(step);
          else resolve(times.slice(1).map((x, i) => x - times[i]!));
        };
        requestAnimationFrame(step);
      }),
    ms,
  );
}

test("a board of 50 tasks keeps its frames under 200 task moves a second", async ({ page }) => {
  const server = standIn();
  const port = await server.listen();
  await page.route("**/__morvalix/connection", (r) => r.fulfill({ json: { addr: `127.0.0.1:${port}`, token: "bench" } }));
  await page.addInitScript(() => localStorage.setItem("morvalix.project", "bench"));
  await page.goto("/#/team/plans/bench-plan");
  await expect(page.getByTestId("task-card")).toHaveCount(TASKS);

  const rest = await frames(page, 3000);
  const display = quantile(rest, 0.5);
  server.start();
  await expect(page.getByRole("region", { name: "Board" }).getByTestId("column-integrated").getByTestId("task-card").first()).toBeVisible();
  const loaded = await frames(page, 5000);
  const before = server.sent();
  server.stop();
  const median = quantile(loaded, 0.5);
  const p95 = quantile(loaded, 0.95);
  const line = `board bench: display frame ${display.toFixed(2)} ms; under ${RATE}/s (${before} envelopes sent): median ${median.toFixed(2)} ms, p95 ${p95.toFixed(2)} ms, max ${Math.max(...loaded).toFixed(2)} ms over ${loaded.length} frames`;
  console.log(line);
  test.info().annotations.push({ type: "figures", description: line });
  server.close();
  // A frame's timestamp jitters by a fraction of a millisecond.
  expect(median).toBeLessThanOrEqual(display + 1);
  expect(p95).toBeLessThanOrEqual(2 * display + 1);
});
