// The desktop's terminal commands, typed. Each view of a terminal (the page's
// own through spawn or attach, a named viewer through view) gets its events on
// a channel the page opens for it; closing the view closes the channel.
import { channel, closeChannel, invoke } from "../../bridge/bridge";

export interface TermInfo {
  id: string;
  pid: number;
  cwd: string;
  cols: number;
  rows: number;
  running: boolean;
}

export interface TermScript {
  name: string;
  command: string;
  source: string;
}

export type TermEvent =
  // plain: the desktop found the data printable text, tabs, CR and LF only.
  | { type: "output"; id: string; seq: number; data: string; plain?: boolean }
  | { type: "exit"; id: string; code: number }
  | { type: "state"; id: string; cwd: string; busy: boolean };

export interface SpawnOptions {
  cwd: string;
  cols?: number;
  rows?: number;
  // An agent CLI of the product's table, working for project_id.
  cli?: string;
  project_id?: string;
}

// A live view: its terminal's info as the command answered, and the channel
// to close when the view goes.
export interface Opened {
  info: TermInfo;
  close: () => void;
}

// A view's handler. The desktop holds the terminal's output while a view
// has much of it still to take: an event counts as taken when the handler
// returns, or when the promise it returned settles (xterm.js has drawn it).
export type TermHandler = (e: TermEvent) => void | Promise<unknown>;

async function withChannel(onEvent: TermHandler, call: (ch: number) => Promise<TermInfo>): Promise<Opened> {
  const ch = channel((p) => onEvent(p as TermEvent));
  try {
    const info = await call(ch);
    return { info, close: () => closeChannel(ch) };
  } catch (e) {
    closeChannel(ch);
    throw e;
  }
}

export const term = {
  spawn: (o: SpawnOptions, onEvent: TermHandler) =>
    withChannel(onEvent, (onEventCh) => invoke<TermInfo>("term_spawn", { ...o, onEvent: onEventCh })),
  attach: (id: string, onEvent: TermHandler) =>
    withChannel(onEvent, (onEventCh) => invoke<TermInfo>("term_attach", { id, onEvent: onEventCh })),
  view: (id: string, viewer: string, onEvent: TermHandler) =>
    withChannel(onEvent, (onEventCh) => invoke<TermInfo>("term_view", { id, viewer, onEvent: onEventCh })),
  write: (id: string, data: string) => invoke<null>("term_write", { id, data }),
  resize: (id: string, cols: number, rows: number, viewer?: string) =>
    invoke<null>("term_resize", viewer ? { id, cols, rows, viewer } : { id, cols, rows }),
  kill: (id: string) => invoke<null>("term_kill", { id }),
  list: () => invoke<TermInfo[]>("term_list"),
  forget: (id: string) => invoke<null>("term_forget", { id }),
  restore: (id: string) => invoke<null>("term_restore", { id }),
  scripts: (cwd: string) => invoke<TermScript[]>("term_scripts", { cwd }),
  unview: (id: string, viewer: string) => invoke<null>("term_unview", { id, viewer }),
  fit: (id: string, viewer: string) => invoke<null>("term_fit", { id, viewer }),
  release: (id: string, viewer: string) => invoke<null>("term_release", { id, viewer }),
};

// Terminals hidden with forget, so the screen can offer them back after a
// reload: list no longer names them. Kept for the window's session only.
const FORGOTTEN = "morvalix.terminals.forgotten";

export function forgottenTerminals(): string[] {
  try {
    const v = JSON.parse(sessionStorage.getItem(FORGOTTEN) ?? "[]") as unknown;
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export function setForgottenTerminals(ids: string[]) {
  try {
    sessionStorage.setItem(FORGOTTEN, JSON.stringify(ids));
  } catch {
    // Without storage the list lasts for this page only.
  }
}
