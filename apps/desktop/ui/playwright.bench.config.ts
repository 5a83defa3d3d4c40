// The interface's benchmarks: the same browser and preview server as the
// end-to-end tests, against stand-in servers the benchmarks start.
import { defineConfig } from "@playwright/test";
import base from "./playwright.config";

export default defineConfig({
  ...base,
  testDir: "bench",
  testMatch: "*.bench.ts",
  timeout: 120_000,
  // Recording a trace would take frames of its own.
  use: { ...base.use, trace: "off", screenshot: "off" },
});
