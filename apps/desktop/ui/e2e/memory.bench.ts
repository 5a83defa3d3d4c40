// The memory screen's speed against the real server: a project of 5,000
// memories searched as the user types, timed from each keystroke to the
// frame that paints its answer, against the list route's own time for the
// same searches in the same run; and the list scrolled end to end, counting
// frames where the visible part of the list has no row drawn.
import { expect, test } from "@playwright/test";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { frameInterval } from "./frames";
import { Services } from "./services";

const services = new Services();
const artifacts = process.env.MORVALIX_UI_ARTIFACTS!;
const figures: Record<string, number> = {};

const MEMORIES = 5000;
// Distinct first letters, so no search answers from another word's cache.
const words = ["deploy", "release", "migration", "cache", "linter", "vendor", "benchmark", "quota", "tokens", "zipfile"];
const filler = ["the", "build", "runs", "on", "main", "before", "every", "merge", "and", "after", "review", "with", "care"];

let project = "";

function text(i: number): string {
  const w = words[i % words.length]!;
  const rest = Array.from({ length: 6 + (i % 7) }, (_, k) => filler[(i * 7 + k * 3) % filler.length]).join(" ");
  return `Note ${i}: ${w} ${rest}.`;
}

function pct(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))]!;
}

test.beforeAll(async () => {
  test.setTimeout(300_000);
  await services.startServer();
  const repo = join(mkdtempSync(join(services.home, "bench-")), "memories");
  mkdirSync(repo);
  execFileSync("git", ["init", "-q", "-b", "main"], { cwd: repo });
  project = await services.addProject({ path: repo, name: "memories" });
  let next = 0;
  const worker = async () => {
    for (let i = next++; i < MEMORIES; i = next++) {
      const r = await services.call("POST", "/v1/memories", { scope: "project", project_id: project, kind: "fact", text: text(i) });
      if (r.status !== 201) throw new Error(`memory ${i}: ${r.status} ${await r.text()}`);
    }
  };
  await Promise.all(Array.from({ length: 16 }, worker));
});

test.afterAll(async () => {
  await services.stop();
  rmSync(services.home, { recursive: true, force: true });
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, "memory-bench.json"), JSON.stringify(figures, null, 2) + "\n");
  console.log("memory benchmark:", JSON.stringify(figures));
});

test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) await info.attach("services", { body: services.logs() });
});

test("search as you type over 5,000 memories paints within the route's own time and two frames", async ({ page }) => {
  await page.addInitScript((id) => localStorage.setItem("morvalix.project", id), project);
  // Keystrokes are noted as the field changes; paints at the first frame
  // after the list says which search its rows answer.
  await page.addInitScript(() => {
    const w = window as unknown as { benchKey: Map<string, number>; benchPaint: Map<string, number> };
    w.benchKey = new Map();
    w.benchPaint = new Map();
    document.addEventListener(
      "input",
      (e) => {
        const t = e.target as HTMLInputElement;
        if (t.type === "search") w.benchKey.set(t.value.trim(), performance.now());
      },
      true,
    );
    new MutationObserver(() => {
      const q = document.querySelector('[data-testid="memory-list"]')?.getAttribute("data-query");
      if (q === null || q === undefined || w.benchPaint.has(q) || !w.benchKey.has(q)) return;
      const at = performance.now();
      requestAnimationFrame((ts) => w.benchPaint.set(q, Math.max(ts, at)));
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-query"], childList: true });
  });
  await page.goto("/#/team?tab=memory");
  await expect(page.getByTestId("memory-count")).toHaveText(`${MEMORIES} memories`, { timeout: 60_000 });
  const frame = await frameInterval(page);

  const search = page.getByLabel("Search memories");
  const typed: string[] = [];
  for (const w of words) {
    await search.fill("");
    await expect(page.getByTestId("memory-list")).toHaveAttribute("data-query", "");
    for (let k = 1; k <= w.length; k++) {
      const q = w.slice(0, k);
      typed.push(q);
      await search.press(w[k - 1]!);
      // One keystroke at a time, as a typist a little slower than the answer.
      await expect(page.getByTestId("memory-list")).toHaveAttribute("data-query", q);
    }
    await expect(page.getByTestId("memory-count")).toHaveText(`${MEMORIES / words.length} memories`);
  }
  const latencies = await page.evaluate((qs) => {
    const w = window as unknown as { benchKey: Map<string, number>; benchPaint: Map<string, number> };
    return qs.map((q) => (w.benchPaint.get(q) ?? Number.NaN) - (w.benchKey.get(q) ?? Number.NaN));
  }, typed);
  expect(latencies.every((l) => Number.isFinite(l))).toBe(true);

  // The route's own time for the same searches, from this process over loopback.
  const route: number[] = [];
  for (const q of typed) {
    const t0 = performance.now();
    const r = await services.call("GET", `/v1/memories?project_id=${project}&q=${encodeURIComponent(q)}`);
    await r.arrayBuffer();
    route.push(performance.now() - t0);
  }
  latencies.sort((a, b) => a - b);
  route.sort((a, b) => a - b);
  const p95 = pct(latencies, 0.95);
  const bound = pct(route, 0.95) + 2 * frame;
  figures.frame_ms = Number(frame.toFixed(2));
  figures.searches = typed.length;
  figures.search_paint_p50_ms = Number(pct(latencies, 0.5).toFixed(2));
  figures.search_paint_p95_ms = Number(p95.toFixed(2));
  figures.route_p50_ms = Number(pct(route, 0.5).toFixed(2));
  figures.route_p95_ms = Number(pct(route, 0.95).toFixed(2));
  figures.bound_ms = Number(bound.toFixed(2));
  expect.soft(p95).toBeLessThanOrEqual(bound);
});

test("the list of 5,000 memories scrolls end to end without a blank frame", async ({ page }) => {
  await page.addInitScript((id) => localStorage.setItem("morvalix.project", id), project);
  await page.goto("/#/team?tab=memory");
  await expect(page.getByTestId("memory-count")).toHaveText(`${MEMORIES} memories`, { timeout: 60_000 });
  // Each frame: does a drawn row cover the top and the bottom edge of what the list shows?
  await page.evaluate(() => {
    const w = window as unknown as { benchFrames: number; benchBlank: number; benchStop: boolean };
    w.benchFrames = 0;
    w.benchBlank = 0;
    w.benchStop = false;
    const list = document.querySelector('[data-testid="memory-list"]') as HTMLElement;
    const look = () => {
      const box = list.getBoundingClientRect();
      let top = false;
      let bottom = false;
      for (const row of list.querySelectorAll('[data-testid="memory-row"]')) {
        const r = row.getBoundingClientRect();
        if (r.top <= box.top + 1 && r.bottom > box.top + 1) top = true;
        if (r.top < box.bottom - 1 && r.bottom >= box.bottom - 1) bottom = true;
      }
      w.benchFrames++;
      if (!top || !bottom) w.benchBlank++;
      if (!w.benchStop) requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  const list = page.getByTestId("memory-list");
  await list.hover();
  const box = (await list.boundingBox())!;
  const height = await list.evaluate((el) => el.scrollHeight);
  for (let y = 0; y < height; y += 1200) {
    await page.mouse.wheel(0, 1200);
    await page.waitForTimeout(16);
  }
  // And a jump back to the top, as a dragged scroll bar makes.
  await list.evaluate((el) => el.scrollTo(0, 0));
  await page.waitForTimeout(100);
  const [frames, blank] = await page.evaluate(() => {
    const w = window as unknown as { benchFrames: number; benchBlank: number; benchStop: boolean };
    w.benchStop = true;
    return [w.benchFrames, w.benchBlank];
  });
  expect(box.height).toBeGreaterThan(200);
  expect(await list.evaluate((el) => el.scrollTop)).toBe(0);
  figures.scroll_frames = frames;
  figures.scroll_blank_frames = blank;
  expect(frames).toBeGreaterThan(30);
  expect(blank).toBe(0);
});
