// One view of a desktop terminal drawn by xterm.js: typing goes to the
// terminal, its output comes on the view's channel (the kept output first,
// then live), and the pane's size follows its box. The page's own view
// resizes the terminal; a named viewer (a second view, the tray) records its
// own size, which the terminal takes only after term_fit.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef, useState } from "react";
import { toBridgeError } from "../../bridge/errors";
import { mark } from "../../bridge/trace";
import { OutputBatch } from "./batch";
import { dropScrolledOff } from "./scrolledoff";
import { syncScrollBarPerSlice } from "./scrollbar";
import { term, type TermEvent, type TermInfo } from "./termapi";

export interface PaneProps {
  id: string;
  // A named viewer beside the page's own view; absent: the page's view.
  viewer?: string;
  fontSize?: number;
  onEvent?: (e: TermEvent) => void;
  onOpened?: (info: TermInfo) => void;
  // The size this view asked for.
  onResized?: (cols: number, rows: number) => void;
  onError?: (code: string) => void;
  className?: string;
}

function cssVar(name: string, fallback: string): string {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

export function TerminalPane({ id, viewer, fontSize = 13, onEvent, onOpened, onResized, onError, className }: PaneProps) {
  const box = useRef<HTMLDivElement>(null);
  const handlers = useRef({ onEvent, onOpened, onResized, onError });
  handlers.current = { onEvent, onOpened, onResized, onError };
  const [exited, setExited] = useState<number | null>(null);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const xterm = new Terminal({
      fontFamily: '"JetBrains Mono", monospace',
      fontSize,
      cursorBlink: true,
      scrollback: 5000,
      allowProposedApi: false,
      theme: { background: cssVar("--color-term-bg", "#0f1115"), foreground: cssVar("--color-term-fg", "#e6e6e6") },
    });
    const fit = new FitAddon();
    xterm.loadAddon(fit);
    xterm.open(el);
    syncScrollBarPerSlice(xterm);
    // The frames drawn, for bench/terminal_render's trace.
    xterm.onRender((r) => mark("render", r.start, r.end));
    let closed = false;
    let close: (() => void) | null = null;
    let last = { cols: 0, rows: 0 };

    const report = (e: unknown) => {
      if (!closed) handlers.current.onError?.(toBridgeError(e).code);
    };
    const sendSize = () => {
      if (closed || !close) return;
      const { cols, rows } = xterm;
      if (cols === last.cols && rows === last.rows) return;
      last = { cols, rows };
      term.resize(id, cols, rows, viewer).then(() => {
        if (!closed) handlers.current.onResized?.(cols, rows);
      }, report);
    };
    const refit = () => {
      if (closed || el.clientWidth === 0 || el.clientHeight === 0) return;
      try {
        fit.fit();
      } catch {
        // A box without a measured cell yet: the next change fits it.
      }
      sendSize();
    };

    const onData = xterm.onData((data) => {
      term.write(id, data).catch(report);
    });
    // Output counts as taken once xterm.js has parsed it: the desktop holds
    // the terminal while a view has much still to take, so a `cat` of a
    // large file neither outruns the page nor loses a byte. The batch is the
    // only writer, one write at a time, so the lines a write would scroll
    // out of the buffer unseen can be left out of it.
    const output = new OutputBatch((pieces, done, plain) => {
      if (!closed) xterm.write(dropScrolledOff(xterm, pieces, plain), done);
    });
    const got = (e: TermEvent): void | Promise<void> => {
      if (closed) return;
      let parsed: Promise<void> | undefined;
      if (e.type === "output") parsed = output.add(e.data, e.plain === true);
      else if (e.type === "exit") setExited(e.code);
      handlers.current.onEvent?.(e);
      return parsed;
    };
    const opening = viewer ? term.view(id, viewer, got) : term.attach(id, got);
    opening.then(
      (o) => {
        if (closed) {
          o.close();
          if (viewer) void term.unview(id, viewer).catch(() => {});
          return;
        }
        close = o.close;
        handlers.current.onOpened?.(o.info);
        refit();
      },
      report,
    );
    // Layout settles over a few frames (a second view opening beside this
    // one): the shell is told the size it comes to, not every size between.
    let pending: ReturnType<typeof setTimeout> | null = null;
    const observer = new ResizeObserver(() => {
      if (pending) clearTimeout(pending);
      pending = setTimeout(() => {
        pending = null;
        refit();
      }, 60);
    });
    observer.observe(el);
    return () => {
      closed = true;
      if (pending) clearTimeout(pending);
      observer.disconnect();
      onData.dispose();
      close?.();
      if (close && viewer) void term.unview(id, viewer).catch(() => {});
      xterm.dispose();
    };
  }, [id, viewer, fontSize]);

  return (
    // min-w-0 and a zero basis: the drawn grid's width never feeds back into
    // the box it is fitted to.
    <div className={className ?? "relative flex min-h-0 min-w-0 flex-1 basis-0 flex-col"}>
      <div
        ref={box}
        data-terminal-pane={id}
        data-viewer={viewer ?? "page"}
        className="min-h-0 flex-1 overflow-hidden rounded-md bg-[#0f1115] p-1.5"
      />
      {exited !== null ? (
        <div role="status" className="absolute right-3 top-2 rounded bg-raised px-2 py-0.5 text-[12px] text-muted">
          exited with code {exited}
        </div>
      ) : null}
    </div>
  );
}
