// The database grid's speed against the real server and a real PostgreSQL:
// 100 pages of a 10,000-row table paged through one after the other, each
// timed from the moment the rows route's answer is read to the frame that
// paints its rows.
import { expect, test } from "@playwright/test";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { frameInterval } from "./frames";
import { Postgres } from "./postgres";
import { Services } from "./services";
import { git } from "./team";

const services = new Services();
const pg = new Postgres();
const artifacts = process.env.MORVALIX_UI_ARTIFACTS!;
const figures: Record<string, number> = {};
let project = "";

test.beforeAll(async () => {
  await pg.start();
  pg.psql(
    "CREATE TABLE items (id integer PRIMARY KEY, name text NOT NULL, price numeric(8,2), note text);" +
      "INSERT INTO items SELECT n, 'item-' || n, n * 0.5, repeat('x', n % 60) FROM generate_series(1, 10000) AS n;",
  );
  await services.startServer();
  const repo = join(mkdtempSync(join(services.home, "dbbench-")), "shop");
  mkdirSync(repo);
  git(repo, "init", "-q", "-b", "main");
  writeFileSync(join(repo, ".env"), `DATABASE_URL=${pg.url()}\n`);
  project = await services.addProject({ path: repo, provider: "claude" });
});

test.afterAll(async () => {
  await services.stop();
  pg.stop();
  rmSync(services.home, { recursive: true, force: true });
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, "databases-bench.json"), JSON.stringify(figures, null, 2) + "\n");
  console.log("databases benchmark:", JSON.stringify(figures));
});

test("paging 10,000 rows, 100 a page: from the route's answer to the rows painted", async ({ page }) => {
  await page.addInitScript((id) => {
    localStorage.setItem("morvalix.project", id);
    const w = window as unknown as { benchReceipt: number[]; benchPaint: number[] };
    w.benchReceipt = [];
    w.benchPaint = [];
    // The answer counts as received when the page's client has read its body.
    const text = Response.prototype.text;
    Response.prototype.text = async function (this: Response) {
      const body = await text.call(this);
      if (this.url.endsWith("/rows")) w.benchReceipt.push(performance.now());
      return body;
    };
    let shown = "";
    new MutationObserver(() => {
      const first = document.querySelector('[data-testid="grid-row"] > div')?.textContent ?? "";
      if (!first || first === shown) return;
      shown = first;
      const at = performance.now();
      requestAnimationFrame((ts) => w.benchPaint.push(Math.max(ts, at)));
    }).observe(document, { subtree: true, childList: true, characterData: true });
  }, project);
  await page.goto("/#/db");
  await expect(page.getByTestId("page-span")).toHaveText("Rows 1–100 of 10,000");
  const frame = await frameInterval(page);

  const next = page.getByRole("button", { name: "Next page" });
  for (let p = 1; p < 100; p++) {
    await next.click();
    await expect(page.getByTestId("page-span")).toHaveText(`Rows ${(p * 100 + 1).toLocaleString("en")}–${((p + 1) * 100).toLocaleString("en")} of 10,000`);
    await expect(page.getByTestId("grid-row").first()).toContainText(`item-${p * 100 + 1}`);
  }
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const { receipts, paints } = await page.evaluate(() => {
    const w = window as unknown as { benchReceipt: number[]; benchPaint: number[] };
    return { receipts: w.benchReceipt, paints: w.benchPaint };
  });
  expect(receipts).toHaveLength(100);
  expect(paints).toHaveLength(100);
  const latencies = receipts.map((r, i) => paints[i]! - r).sort((a, b) => a - b);
  const p95 = latencies[Math.floor(latencies.length * 0.95)]!;
  figures.frame_ms = Number(frame.toFixed(2));
  figures.page_paint_p50_ms = Number(latencies[Math.floor(latencies.length / 2)]!.toFixed(2));
  figures.page_paint_p95_ms = Number(p95.toFixed(2));
  figures.pages_timed = latencies.length;
  expect.soft(p95).toBeLessThanOrEqual(2 * frame);
});
