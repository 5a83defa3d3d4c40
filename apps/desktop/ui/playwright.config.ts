import { defineConfig } from "@playwright/test";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { patient } from "./e2e/patience";

// One configuration folder for the whole run: the dev instance's server
// writes its connection file there and the preview server hands it on. Set
// once in the main process; the workers inherit it.
process.env.MORVALIX_E2E_HOME ??= mkdtempSync(join(tmpdir(), "morvalix-ui-e2e-"));
const home = process.env.MORVALIX_E2E_HOME;
const dist = process.env.MORVALIX_UI_DIST ?? resolve("dist");
const artifacts = process.env.MORVALIX_UI_ARTIFACTS ?? resolve("test-results", "screens");
process.env.MORVALIX_UI_ARTIFACTS = artifacts;

// The benchmarks (*.bench.ts) time the screens against bounds that only a
// quiet machine keeps; they run when MORVALIX_UI_BENCH=1 is set.
const bench = process.env.MORVALIX_UI_BENCH === "1";

export default defineConfig({
  testDir: "e2e",
  testMatch: bench ? ["**/*.test.ts", "**/*.bench.ts"] : ["**/*.test.ts"],
  outputDir: join(artifacts, "..", "playwright"),
  fullyParallel: false,
  workers: 1,
  retries: 0,
  timeout: patient(120_000),
  expect: { timeout: patient(15_000) },
  reporter: process.env.PLAYWRIGHT_JUNIT_OUTPUT_FILE ? [["list"], ["junit"]] : [["list"]],
  use: {
    baseURL: "http://localhost:1420",
    viewport: { width: 1440, height: 900 },
    screenshot: "only-on-failure",
    // A failed case keeps its trace: every action's page snapshot, the
    // network and the console. Not its screenshots: those are the browser's
    // screencast, a frame captured and encoded each time the page paints,
    // which an animation (a live run's pulse, a spinner) makes every frame,
    // for every case that passes as well. The chat cases took a fifth less
    // CPU without it; the final screenshot of a failure stays (above).
    trace: { mode: "retain-on-failure", screenshots: false, snapshots: true, sources: true },
    launchOptions: {
      executablePath: process.env.MORVALIX_CHROMIUM || "/usr/bin/chromium",
      // Chromium's own background traffic has nowhere to go on a closed network.
      args: [
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        // A fake microphone, granted without a prompt, for the composer's dictation.
        "--use-fake-device-for-media-stream",
        "--use-fake-ui-for-media-stream",
      ],
    },
  },
  webServer: {
    command: `node node_modules/vite/bin/vite.js preview --outDir ${JSON.stringify(dist)} --strictPort`,
    url: "http://localhost:1420/",
    reuseExistingServer: false,
    timeout: patient(60_000),
    env: { XDG_CONFIG_HOME: home, MORVALIX_CONNECTION_FILE: "" },
    stdout: "ignore",
    stderr: "pipe",
  },
});
