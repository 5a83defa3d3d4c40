// Agents' terminal requests ("ui.terminal_run", "ui.terminal_read") carried
// out in the desktop's terminals. A request is acted on only while its event
// lives and only for the project open here. The server takes a claim
// ("starting") once; after it the page reports "running", then "exited" with
// the exit code and the output's tail. What was claimed and reported is kept
// in the window's session storage, so a page reloaded meanwhile neither runs
// a command twice nor reports twice: it finds its terminal again and reports
// what is still owed.
//
// A shell command runs between two marks of our own (an OSC sequence the
// terminal draws nothing for) that carry the request id and, at the end,
// the command's status: the tail is the output between them.

export interface RunPayload {
  project_id?: unknown;
  request_id?: unknown;
  expires_at?: unknown;
  command?: unknown;
  name?: unknown;
  cwd?: unknown;
  provider?: unknown;
  model?: unknown;
  effort?: unknown;
  prompt?: unknown;
}

export interface Report {
  project_id: string;
  status: "starting" | "running" | "exited" | "closed" | "failed";
  exit_code?: number;
  tail?: string;
}

// What one request has come to, as kept across reloads.
export interface RunRecord {
  project: string;
  phase: "claiming" | "running" | "reporting" | "done";
  terminal?: string;
  exit_code?: number;
  tail?: string;
}

export interface RunStore {
  get(id: string): RunRecord | undefined;
  set(id: string, r: RunRecord): void;
  all(): Array<[string, RunRecord]>;
}

export type RunEvent = { type: "output"; data: string } | { type: "exit"; code: number } | { type: string };

export interface RunDeps {
  now(): number;
  store: RunStore;
  // Rejects with an error whose `status` is the HTTP status.
  report(requestId: string, r: Report): Promise<void>;
  // A terminal for the request: a shell in cwd, or an agent CLI.
  open(p: { cwd: string; cli?: string; project_id: string }): Promise<string>;
  // Watches a terminal; its kept output comes first. Rejects when it is gone.
  watch(terminal: string, onEvent: (e: RunEvent) => void): Promise<() => void>;
  write(terminal: string, data: string): Promise<unknown>;
}

const kIdPattern = /^[A-Za-z0-9_-]{1,128}$/;
// Output kept for the tail; the server cuts it further.
const kKeep = 64 * 1024;

const ESC = "\x1b";
const BEL = "\x07";

export function startMark(id: string): string {
  return `${ESC}]6973;${id};start${BEL}`;
}

// The line typed into the shell: the command between its marks, the end
// mark carrying the command's status.
export function wrappedCommand(id: string, command: string): string {
  return (
    `printf '\\033]6973;%s;start\\007' '${id}'; { ${command}\n}; ` +
    `printf '\\033]6973;%s;end;%s\\007' '${id}' "$?"\r`
  );
}

// What the output says of the request so far: the text after the start mark
// (to the end mark when it came) and the status the end mark carries.
export function scanRun(id: string, output: string): { started: boolean; tail: string; code: number | null } {
  const start = startMark(id);
  const at = output.indexOf(start);
  if (at < 0) return { started: false, tail: "", code: null };
  const rest = output.slice(at + start.length);
  const end = new RegExp(`${ESC}\\]6973;${id};end;(\\d+)${BEL}`).exec(rest);
  if (!end) return { started: true, tail: rest, code: null };
  return { started: true, tail: rest.slice(0, end.index), code: Number(end[1]) };
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function cleanTail(t: string): string {
  return t.replace(/\s+$/, "");
}

function statusOf(e: unknown): number {
  const s = (e as { status?: unknown } | null)?.status;
  return typeof s === "number" ? s : 0;
}

// A request this page may act on: its id is well formed, it is for the
// project open here, and its event still lives.
export function actionable(p: RunPayload, currentProject: string | null, now: number): string | null {
  const id = text(p.request_id);
  const expires = Date.parse(text(p.expires_at));
  if (!kIdPattern.test(id) || !(expires > now)) return null;
  if (text(p.project_id) !== (currentProject ?? "drafts")) return null;
  return id;
}

interface Live {
  terminal: string;
  output: string;
  close: (() => void) | null;
  finished: boolean;
}

export class TerminalRuns {
  private live = new Map<string, Live>();
  // Terminals whose run is over, by folder, for the next request there.
  private idle = new Map<string, string>();

  constructor(private deps: RunDeps) {}

  // A "ui.terminal_run" event.
  async run(p: RunPayload, currentProject: string | null): Promise<void> {
    const id = actionable(p, currentProject, this.deps.now());
    if (!id || this.deps.store.get(id)) return;
    const project = text(p.project_id);
    const { store } = this.deps;
    store.set(id, { project, phase: "claiming" });
    try {
      await this.deps.report(id, { project_id: project, status: "starting" });
    } catch {
      // Taken already (another window), or no longer known: not ours.
      store.set(id, { project, phase: "done" });
      return;
    }
    const provider = text(p.provider);
    const cwd = text(p.cwd);
    let terminal: string;
    try {
      const reuse = provider ? undefined : this.idle.get(cwd);
      if (reuse) this.idle.delete(cwd);
      terminal = reuse ?? (await this.deps.open(provider ? { cwd, cli: provider, project_id: project } : { cwd, project_id: project }));
    } catch {
      store.set(id, { project, phase: "done" });
      await this.deps.report(id, { project_id: project, status: "failed" }).catch(() => {});
      return;
    }
    store.set(id, { project, phase: "running", terminal });
    await this.follow(id, project, terminal, provider ? null : cwd);
    await this.deps.report(id, { project_id: project, status: "running" }).catch(() => {});
    if (!provider) await this.deps.write(terminal, wrappedCommand(id, text(p.command))).catch(() => {});
  }

  // A "ui.terminal_read" event: the terminal as it stands now.
  async read(p: RunPayload, currentProject: string | null): Promise<void> {
    const id = actionable(p, currentProject, this.deps.now());
    if (!id) return;
    const rec = this.deps.store.get(id);
    if (!rec || rec.phase === "claiming") return;
    if (rec.phase === "reporting") return this.finish(id);
    if (rec.phase !== "running") return;
    const l = this.live.get(id);
    const tail = l ? cleanTail(scanRun(id, l.output).tail) : "";
    await this.deps.report(id, { project_id: rec.project, status: "running", tail }).catch(() => {});
  }

  // After a reload: the runs this window still owes a report on.
  async resume(): Promise<void> {
    for (const [id, rec] of this.deps.store.all()) {
      if (rec.phase === "reporting") await this.finish(id);
      else if (rec.phase === "running" && rec.terminal && !this.live.has(id)) {
        await this.follow(id, rec.project, rec.terminal, null);
      }
    }
  }

  private async follow(id: string, project: string, terminal: string, cwd: string | null): Promise<void> {
    const l: Live = { terminal, output: "", close: null, finished: false };
    this.live.set(id, l);
    const done = (code: number, tail: string) => {
      if (l.finished) return;
      l.finished = true;
      l.close?.();
      this.live.delete(id);
      this.deps.store.set(id, { project, phase: "reporting", terminal, exit_code: code, tail: cleanTail(tail) });
      void this.finish(id).then(() => {
        if (cwd !== null) this.idle.set(cwd, terminal);
      });
    };
    try {
      l.close = await this.deps.watch(terminal, (e) => {
        if (l.finished) return;
        if (e.type === "output" && "data" in e) {
          l.output = (l.output + e.data).slice(-kKeep * 2);
          const s = scanRun(id, l.output);
          if (s.code !== null) done(s.code, s.tail);
        } else if (e.type === "exit" && "code" in e) {
          done(e.code, scanRun(id, l.output).tail || l.output);
        }
      });
      if (l.finished) l.close();
    } catch {
      // The terminal is gone (the desktop restarted, or it was killed).
      this.live.delete(id);
      this.deps.store.set(id, { project, phase: "done", terminal });
      await this.deps.report(id, { project_id: project, status: "closed" }).catch(() => {});
    }
  }

  // Sends the kept outcome; once the server has it (or says it has one)
  // the request is done.
  private async finish(id: string): Promise<void> {
    const rec = this.deps.store.get(id);
    if (!rec || rec.phase !== "reporting") return;
    try {
      await this.deps.report(id, {
        project_id: rec.project,
        status: "exited",
        exit_code: rec.exit_code ?? 0,
        tail: (rec.tail ?? "").slice(-kKeep),
      });
    } catch (e) {
      const s = statusOf(e);
      // Not reached: kept, for the next read or reload.
      if (s !== 409 && s !== 404) return;
    }
    // The output is not kept past its report: it may hold anything a command printed.
    this.deps.store.set(id, { project: rec.project, phase: "done", terminal: rec.terminal });
  }
}

// The store in the window's session storage.
export function sessionRunStore(key = "morvalix.terminal-runs"): RunStore {
  const load = (): Record<string, RunRecord> => {
    try {
      const v = JSON.parse(sessionStorage.getItem(key) ?? "{}") as unknown;
      return v && typeof v === "object" ? (v as Record<string, RunRecord>) : {};
    } catch {
      return {};
    }
  };
  return {
    get: (id) => load()[id],
    set: (id, r) => {
      const all = load();
      all[id] = r;
      try {
        sessionStorage.setItem(key, JSON.stringify(all));
      } catch {
        // Without storage the server's claim still keeps a run to one window.
      }
    },
    all: () => Object.entries(load()),
  };
}
