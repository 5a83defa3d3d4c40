// The page's display frame, for benchmarks whose bounds are counted in
// frames: the median interval of 31 animation frames.
import type { Page } from "@playwright/test";

export async function frameInterval(page: Page): Promise<number> {
  return page.evaluate(
    () =>
      new Promise<number>((resolve) => {
        const ts: number[] = [];
        const step = (t: number) => {
          ts.push(t);
          if (ts.length < 32) requestAnimationFrame(step);
          else {
            const d = ts.slice(1).map((t, i) => t - ts[i]!).sort((a, b) => a - b);
            resolve(d[Math.floor(d.length / 2)]!);
          }
        };
        requestAnimationFrame(step);
      }),
  );
}
