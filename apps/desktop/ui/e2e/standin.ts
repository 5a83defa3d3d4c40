// The claude stand-in's side of a test: it reads the lines a run answers
// with from files it polls, and numbers its role runs in start order.
import { existsSync, mkdirSync, readdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";

// Stream-json lines as the claude tool writes them.
export const lines = (...v: unknown[]) => v.map((x) => JSON.stringify(x)).join("\n") + "\n";

// Writes a file the stand-in polls for: it must never see half of it.
export function writeWhole(path: string, text: string) {
  mkdirSync(join(path, ".."), { recursive: true });
  writeFileSync(`${path}.tmp`, text);
  renameSync(`${path}.tmp`, path);
}

// The number the stand-in gives the next role run.
export function nextRun(standin: string): number {
  const dir = join(standin, "role-runs");
  return (existsSync(dir) ? readdirSync(dir).length : 0) + 1;
}
