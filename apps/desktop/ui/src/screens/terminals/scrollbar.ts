// xterm.js 6 brings its scroll bar up to date on every line that scrolls:
// its viewport listens to the buffer's scroll event and sets the bar's size
// and position each time, about a fifth of its parse time in a flood of
// output (a `cat` of a large file). The bar is only seen once a frame, so
// the pane brings it up to date once per slice of parsed output (before the
// page's next task, where a wheel or a key could read it) or, for a scroll
// outside a write, at the next frame. This reaches into xterm.js's private
// viewport; a release that renames it leaves the pane with xterm.js's own
// behaviour (and the test beside this says so).
import type { Terminal } from "@xterm/xterm";

interface Viewport {
  // Without an argument: the buffer's scroll event; with one: xterm.js's own
  // sync queued for a frame.
  _sync(ydisp?: number): void;
}

interface Core {
  _viewport?: Viewport;
  _renderService?: { addRefreshCallback(callback: FrameRequestCallback): number };
}

// Returns false when xterm.js's viewport is not where this expects it.
export function syncScrollBarPerSlice(xterm: Terminal): boolean {
  const core = (xterm as unknown as { _core?: Core })._core;
  const viewport = core?._viewport;
  const render = core?._renderService;
  if (typeof viewport?._sync !== "function" || typeof render?.addRefreshCallback !== "function") return false;
  const sync = viewport._sync;
  let due = false;
  const flush = () => {
    if (!due) return;
    due = false;
    sync.call(viewport);
  };
  viewport._sync = function (this: Viewport, ...args: [ydisp?: number]) {
    if (args.length > 0) {
      sync.apply(this, args);
      return;
    }
    if (due) return;
    due = true;
    render.addRefreshCallback(flush);
  };
  xterm.onWriteParsed(flush);
  return true;
}
