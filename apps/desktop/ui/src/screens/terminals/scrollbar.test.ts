import { Terminal } from "@xterm/xterm";
import { afterEach, describe, expect, it } from "vitest";
import { syncScrollBarPerSlice } from "./scrollbar";

interface Viewport {
  _sync(ydisp?: number): void;
}

// jsdom has no media queries; xterm.js asks one for the pixel ratio.
window.matchMedia ??= ((query: string) =>
  ({ matches: false, media: query, addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {} }) as unknown as MediaQueryList);

// A real xterm.js terminal in the test's document, with its viewport's sync
// counted (under the pane's one, as in the pane).
function openTerminal() {
  const el = document.createElement("div");
  document.body.appendChild(el);
  const xterm = new Terminal({ cols: 40, rows: 10, scrollback: 1000 });
  xterm.open(el);
  const viewport = (xterm as unknown as { _core: { _viewport: Viewport } })._core._viewport;
  const synced: number[] = [];
  const sync = viewport._sync;
  viewport._sync = function (this: Viewport, ...args: [number?]) {
    synced.push(xterm.buffer.active.viewportY);
    return sync.apply(this, args);
  };
  return { xterm, el, synced };
}

const opened: { xterm: Terminal; el: HTMLElement }[] = [];
afterEach(() => {
  for (const o of opened.splice(0)) {
    o.xterm.dispose();
    o.el.remove();
  }
});

const write = (xterm: Terminal, data: string) => new Promise<void>((done) => xterm.write(data, done));

describe("syncScrollBarPerSlice", () => {
  it("brings the bar up to date once per parsed slice, at the buffer's last line", async () => {
    const t = openTerminal();
    opened.push(t);
    expect(syncScrollBarPerSlice(t.xterm)).toBe(true);
    const lines = Array.from({ length: 500 }, (_, i) => `line ${i}\r\n`).join("");
    await write(t.xterm, lines);
    // One slice: xterm.js alone syncs once per line that scrolled (490).
    expect(t.synced.length).toBeLessThanOrEqual(2);
    expect(t.synced.at(-1)).toBe(t.xterm.buffer.active.baseY);
    expect(t.xterm.buffer.active.baseY).toBe(491);
  });

  it("brings a scroll outside a write to the bar at the next frame, once", async () => {
    const t = openTerminal();
    opened.push(t);
    syncScrollBarPerSlice(t.xterm);
    await write(t.xterm, "x\r\n".repeat(50));
    t.synced.length = 0;
    t.xterm.scrollLines(-5);
    t.xterm.scrollLines(-5);
    expect(t.synced).toEqual([]);
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    // jsdom lays nothing out, so only the count says anything here.
    expect(t.synced).toHaveLength(1);
  });
});
