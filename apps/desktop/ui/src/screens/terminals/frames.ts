// While a flood of output is parsed, xterm.js asks for its rows to be drawn
// at every frame it can get, and each frame costs the DOM rows' update, the
// page's layout and paint and the compositor's software GL under Xvfb: CPU
// the same few cores need for the program writing the output and the
// terminal's reader. Nobody reads lines that scroll by that fast, so while a
// large write is being parsed the rows are drawn at most once per
// kFloodFrame; a small write (a key's echo, a prompt) is drawn at the next
// frame as before, and what was held is drawn at most kFloodFrame after the
// last frame, so the screen once a flood ends is the one xterm.js would draw.
// This reaches into xterm.js's private render debouncer; a release that
// renames it leaves the pane with xterm.js's own behaviour (and the test
// beside this says so).
import type { Terminal } from "@xterm/xterm";

export const kFloodFrame = 100;
// A write at least this long (characters) is a flood's.
export const kFloodWrite = 64 * 1024;

interface Debouncer {
  refresh(start: number | undefined, end: number | undefined, rowCount: number): void;
}

interface Core {
  _renderService?: { _renderDebouncer?: Debouncer };
}

export interface FloodFrames {
  // A write of `size` characters is handed to xterm.js; call parsed() once
  // it is.
  writing(size: number): void;
  parsed(): void;
  dispose(): void;
}

export interface FloodFrameOptions {
  interval?: number;
  floodWrite?: number;
  now?: () => number;
}

// Null when xterm.js's render debouncer is not where this expects it.
export function holdFramesInFlood(xterm: Terminal, options: FloodFrameOptions = {}): FloodFrames | null {
  const { interval = kFloodFrame, floodWrite = kFloodWrite, now = () => performance.now() } = options;
  const debouncer = (xterm as unknown as { _core?: Core })._core?._renderService?._renderDebouncer;
  if (typeof debouncer?.refresh !== "function") return null;
  const refresh = debouncer.refresh;
  let flooding = false;
  let lastPassed = -Infinity;
  let held: { start: number; end: number; rowCount: number } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const pass = (start: number | undefined, end: number | undefined, rowCount: number) => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (held) {
      start = Math.min(start ?? 0, held.start);
      end = Math.max(end ?? rowCount - 1, held.end);
      held = null;
    }
    lastPassed = now();
    refresh.call(debouncer, start, end, rowCount);
  };
  const release = () => {
    timer = null;
    if (held) pass(held.start, held.end, held.rowCount);
  };

  debouncer.refresh = function (start, end, rowCount) {
    const since = now() - lastPassed;
    if (!flooding || since >= interval) {
      pass(start, end, rowCount);
      return;
    }
    const s = start ?? 0;
    const e = end ?? rowCount - 1;
    held = held ? { start: Math.min(held.start, s), end: Math.max(held.end, e), rowCount } : { start: s, end: e, rowCount };
    timer ??= setTimeout(release, interval - since);
  };

  return {
    writing(size) {
      flooding = size >= floodWrite;
    },
    parsed() {
      flooding = false;
    },
    dispose() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      held = null;
      debouncer.refresh = refresh;
    },
  };
}
