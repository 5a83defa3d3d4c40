import { Terminal } from "@xterm/xterm";
import { afterEach, describe, expect, it, vi } from "vitest";
import { holdFramesInFlood } from "./frames";

interface Debouncer {
  refresh(start: number | undefined, end: number | undefined, rowCount: number): void;
}

// jsdom has no media queries; xterm.js asks one for the pixel ratio.
window.matchMedia ??= ((query: string) =>
  ({ matches: false, media: query, addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {} }) as unknown as MediaQueryList);

type Range = [number, number];

// A real xterm.js terminal with what its render service asks for (asked)
// and what reaches the debouncer under the hold (drawn) recorded.
function openTerminal(interval: number) {
  const el = document.createElement("div");
  document.body.appendChild(el);
  const xterm = new Terminal({ cols: 40, rows: 10, scrollback: 1000 });
  xterm.open(el);
  const debouncer = (xterm as unknown as { _core: { _renderService: { _renderDebouncer: Debouncer } } })._core
    ._renderService._renderDebouncer;
  const asked: Range[] = [];
  const drawn: Range[] = [];
  const record = (into: Range[]) => {
    const inner = debouncer.refresh;
    debouncer.refresh = function (start, end, rowCount) {
      into.push([start ?? 0, end ?? rowCount - 1]);
      inner.call(this, start, end, rowCount);
    };
  };
  record(drawn);
  // The clock stands still, so whether a refresh is held never depends on
  // how fast the machine parses; only the release waits for a real timer.
  const frames = holdFramesInFlood(xterm, { interval, floodWrite: 1000, now: () => 0 });
  record(asked);
  opened.push({ xterm, el, frames });
  return { xterm, frames: frames!, asked, drawn };
}

const opened: { xterm: Terminal; el: HTMLElement; frames: ReturnType<typeof holdFramesInFlood> }[] = [];
afterEach(() => {
  for (const o of opened.splice(0)) {
    o.frames?.dispose();
    o.xterm.dispose();
    o.el.remove();
  }
});

const lines = (count: number) => Array.from({ length: count }, (_, i) => `line ${i}\r\n`).join("");
const union = (ranges: Range[]): Range => [Math.min(...ranges.map((r) => r[0])), Math.max(...ranges.map((r) => r[1]))];

// Writes through the hold as the pane does.
function write(t: ReturnType<typeof openTerminal>, data: string) {
  t.frames.writing(data.length);
  return new Promise<void>((done) =>
    t.xterm.write(data, () => {
      t.frames.parsed();
      done();
    }),
  );
}

describe("holdFramesInFlood", () => {
  it("finds xterm.js's render debouncer", () => {
    const { frames } = openTerminal(50);
    expect(frames).not.toBeNull();
  });

  it.each([
    // A write too small to be a flood's, however soon after the last frame.
    ["a key's echo", false, "x"],
    ["a few lines", false, lines(20)],
    ["a flood's write", true, lines(200)],
  ])("%s right after a frame: held %s", async (_, held, data) => {
    const t = openTerminal(60_000);
    await write(t, "$ ");
    t.asked.length = 0;
    t.drawn.length = 0;
    await write(t, data);
    expect(t.asked.length).toBeGreaterThan(0);
    expect(t.drawn).toEqual(held ? [] : t.asked);
  });

  it("draws what a flood held once the interval is over, rows and all", async () => {
    const t = openTerminal(40);
    await write(t, "$ ");
    t.asked.length = 0;
    t.drawn.length = 0;
    await write(t, lines(300));
    expect(t.drawn).toEqual([]);
    await vi.waitFor(() => expect(t.drawn).toHaveLength(1), { timeout: 2000, interval: 10 });
    expect(t.drawn[0]).toEqual(union(t.asked));
  });

  it("draws the write after a flood at once, with what the flood held", async () => {
    const t = openTerminal(60_000);
    await write(t, "$ ");
    t.drawn.length = 0;
    t.asked.length = 0;
    await write(t, lines(300));
    expect(t.drawn).toEqual([]);
    await write(t, "done\r\n$ ");
    expect(t.drawn.length).toBeGreaterThan(0);
    expect(union(t.drawn)).toEqual(union(t.asked));
  });

  it("leaves xterm.js's own debouncer once disposed", async () => {
    const t = openTerminal(60_000);
    await write(t, "$ ");
    t.frames.writing(100_000);
    t.frames.dispose();
    t.drawn.length = 0;
    t.asked.length = 0;
    await new Promise<void>((done) => t.xterm.write(lines(300), done));
    // The recorder above the hold was installed after it, so it went too.
    expect(t.asked).toEqual([]);
    expect(t.drawn.length).toBeGreaterThan(0);
  });
});
