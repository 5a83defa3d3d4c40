// A thread's runs folded from their envelopes: the history route's list and
// then the live stream, which may overlap it, repeat an envelope after a
// reconnect, or hand one on out of its run's order. Each run keeps its
// envelopes by event id in their run order (seq); an envelope that lands in
// order extends the view, one that lands before the end folds the run again.
import type { AttachmentRef, Envelope } from "../../api/types";

export type RunStatus = "accepted" | "running" | "completed" | "failed" | "cancelled" | "interrupted" | "unknown";

export const terminalStatus: Record<string, RunStatus> = {
  "run.completed": "completed",
  "run.failed": "failed",
  "run.cancelled": "cancelled",
  "run.interrupted": "interrupted",
  "run.unknown": "unknown",
};

export interface TextItem {
  kind: "text";
  id: string;
  messageId: string;
  text: string;
}

export interface ToolItem {
  kind: "tool";
  id: string;
  name: string;
  args: Record<string, unknown> | null;
  argsText: string;
  output: string;
  status: "running" | "ok" | "error";
  truncated: boolean;
  exitCode: number | null;
}

export interface PermissionItem {
  kind: "permission";
  id: string;
  summary: string;
  tool: string;
  detail: string;
  supported: boolean;
  toolCallId: string;
  decision: string | null;
  by: string | null;
}

export interface ReasoningItem {
  kind: "reasoning";
  id: string;
  active: boolean;
  tokens: number | null;
}

export type RunItem = TextItem | ToolItem | PermissionItem | ReasoningItem;

export interface Usage {
  costUsd: number | null;
  inputTokens: number | null;
  outputTokens: number | null;
}

export interface RunView {
  id: string;
  // Where the run sits in the thread: its first envelope's cursor.
  order: number;
  status: RunStatus;
  cancelRequested: boolean;
  text: string;
  provider: string;
  model: string;
  attachments: AttachmentRef[];
  items: RunItem[];
  usage: Usage | null;
  failure: { code: string; detail: string } | null;
  // The highest cursor folded in, for the thread's "seen" mark.
  cursor: number;
  // Where each item sits in `items`, by kind and id: a long run finds its
  // parts without a search.
  index: Map<string, number>;
}

interface RunLog {
  envelopes: Envelope[];
  ids: Set<string>;
  view: RunView;
}

export interface ThreadState {
  runs: Map<string, RunLog>;
  cursor: number;
}

export function emptyThread(): ThreadState {
  return { runs: new Map(), cursor: 0 };
}

const seqOf = (e: Envelope) => Number((e as { seq?: unknown }).seq ?? 0) || 0;
const cursorOf = (e: Envelope) => Number(e.server_cursor ?? 0) || 0;
const keyOf = (e: Envelope) => e.event_id || `${e.run_id}:${seqOf(e)}:${e.type}`;

// Run order: the runner's seq; the server's own envelopes of a run (its
// acceptance at seq 0, an interruption it records) keep the cursor's order.
function before(a: Envelope, b: Envelope): boolean {
  const sa = seqOf(a);
  const sb = seqOf(b);
  if (sa !== sb) return sa < sb;
  return cursorOf(a) < cursorOf(b);
}

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function num(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

function freshView(id: string, order: number): RunView {
  return {
    id,
    order,
    status: "accepted",
    cancelRequested: false,
    text: "",
    provider: "",
    model: "",
    attachments: [],
    items: [],
    usage: null,
    failure: null,
    cursor: 0,
    index: new Map(),
  };
}

function find<K extends RunItem["kind"]>(v: RunView, kind: K, id: string): Extract<RunItem, { kind: K }> | undefined {
  const at = v.index.get(`${kind}:${id}`);
  return at === undefined ? undefined : (v.items[at] as Extract<RunItem, { kind: K }>);
}

function push(v: RunView, item: RunItem) {
  v.index.set(`${item.kind}:${item.id}`, v.items.length);
  v.items.push(item);
}

function tool(v: RunView, id: string): ToolItem {
  let t = find(v, "tool", id);
  if (!t) {
    t = { kind: "tool", id, name: "tool", args: null, argsText: "", output: "", status: "running", truncated: false, exitCode: null };
    push(v, t);
  }
  return t;
}

function textPart(v: RunView, id: string, messageId: string): TextItem {
  let t = find(v, "text", id);
  if (!t) {
    t = { kind: "text", id, messageId, text: "" };
    push(v, t);
  }
  return t;
}

// Folds one envelope into a run's view. Items are replaced, not changed in
// place, so a memoised row sees its own item change.
function apply(v: RunView, e: Envelope) {
  const p = (e.payload && typeof e.payload === "object" ? e.payload : {}) as Record<string, unknown>;
  v.cursor = Math.max(v.cursor, cursorOf(e));
  // A run the server found cut off by a restart takes nothing more.
  if (v.status === "interrupted") return;
  const ended = v.status in { completed: 1, failed: 1, cancelled: 1, unknown: 1 };
  const replace = <T extends RunItem>(item: T, fn: (c: T) => void) => {
    const copy = { ...item };
    fn(copy);
    v.items[v.index.get(`${item.kind}:${item.id}`)!] = copy;
  };
  switch (e.type) {
    case "run.accepted": {
      v.text = str(p.text);
      v.provider = str(p.provider) || v.provider;
      v.model = str(p.model) || v.model;
      v.attachments = Array.isArray(p.attachments) ? (p.attachments as AttachmentRef[]) : [];
      return;
    }
    case "run.started":
      if (!ended) v.status = "running";
      v.provider = str(p.provider) || v.provider;
      v.model = str(p.model) || v.model;
      return;
    case "message.delta": {
      const t = textPart(v, str(p.part_id), str(p.message_id));
      replace(t, (c) => (c.text += str(p.text)));
      return;
    }
    case "message.snapshot": {
      // A snapshot holds the part's whole text up to its seq; later deltas add to it.
      const t = textPart(v, str(p.part_id), str(p.message_id));
      replace(t, (c) => (c.text = str(p.text)));
      return;
    }
    case "tool.started": {
      const t = tool(v, str(p.tool_call_id));
      replace(t, (c) => (c.name = str(p.name) || c.name));
      return;
    }
    case "tool.updated": {
      const t = tool(v, str(p.tool_call_id));
      replace(t, (c) => {
        if (p.args && typeof p.args === "object") c.args = p.args as Record<string, unknown>;
        c.argsText += str(p.args_text_delta);
        c.output += str(p.output_delta);
      });
      return;
    }
    case "tool.completed": {
      const t = tool(v, str(p.tool_call_id));
      replace(t, (c) => {
        c.status = p.status === "error" ? "error" : "ok";
        if (typeof p.output === "string") c.output = p.output;
        c.truncated = p.truncated === true;
        const shell = p.shell as { exit_code?: unknown } | undefined;
        c.exitCode = num(shell?.exit_code);
      });
      return;
    }
    case "permission.required": {
      const id = str(p.request_id);
      if (find(v, "permission", id)) return;
      push(v, {
        kind: "permission",
        id,
        summary: str(p.summary),
        tool: str(p.tool),
        detail: typeof p.detail === "string" ? p.detail : p.detail === undefined ? "" : JSON.stringify(p.detail),
        supported: p.supported === true,
        toolCallId: str(p.tool_call_id),
        decision: null,
        by: null,
      });
      return;
    }
    case "permission.resolved": {
      const item = find(v, "permission", str(p.request_id));
      if (item) replace(item, (c) => ((c.decision = str(p.decision)), (c.by = str(p.by))));
      return;
    }
    case "reasoning.updated": {
      const active = p.active === true;
      let last: ReasoningItem | undefined;
      for (let i = v.items.length - 1; i >= 0 && !last; i--) {
        const it = v.items[i]!;
        if (it.kind === "reasoning") last = it;
      }
      if (last && last.active) replace(last, (c) => ((c.active = active), (c.tokens = num(p.estimated_tokens) ?? c.tokens)));
      else if (active) push(v, { kind: "reasoning", id: `r${v.items.length}`, active, tokens: num(p.estimated_tokens) });
      return;
    }
    case "usage.updated": {
      const prev = v.usage;
      const cumulative = p.cumulative === true || !prev;
      const add = (a: number | null, b: number | null) => (cumulative ? (b ?? a) : a === null && b === null ? null : (a ?? 0) + (b ?? 0));
      v.usage = {
        costUsd: add(prev?.costUsd ?? null, num(p.cost_usd)),
        inputTokens: add(prev?.inputTokens ?? null, num(p.input_tokens)),
        outputTokens: add(prev?.outputTokens ?? null, num(p.output_tokens)),
      };
      return;
    }
    case "run.cancel_requested":
      v.cancelRequested = true;
      return;
    default: {
      const end = terminalStatus[e.type];
      if (!end || ended) return;
      v.status = end;
      if (end === "failed" || end === "interrupted" || end === "unknown") {
        const code = str(p.code) || str(p.detail);
        if (code || str(p.detail)) v.failure = { code, detail: str(p.detail) };
      }
      // A request nobody answered ends with its run.
      v.items = v.items.map((i) => (i.kind === "permission" && i.decision === null ? { ...i, decision: "expired", by: "run" } : i));
    }
  }
}

function fold(log: RunLog) {
  const v = freshView(log.view.id, log.view.order);
  for (const e of log.envelopes) apply(v, e);
  log.view = v;
}

// Adds envelopes to the thread; the state is copied at the top, and each run
// touched gets a new view object, so React sees exactly what changed.
export function addEnvelopes(state: ThreadState, list: Envelope[]): ThreadState {
  let runs: Map<string, RunLog> | null = null;
  let cursor = state.cursor;
  const refold = new Set<string>();
  for (const e of list) {
    if (!e.run_id) continue;
    const key = keyOf(e);
    let log = (runs ?? state.runs).get(e.run_id);
    if (log?.ids.has(key)) continue;
    cursor = Math.max(cursor, cursorOf(e));
    runs ??= new Map(state.runs);
    if (!log) {
      log = { envelopes: [], ids: new Set(), view: freshView(e.run_id, cursorOf(e) || Number.MAX_SAFE_INTEGER) };
    } else if (log === state.runs.get(e.run_id)) {
      log = {
        envelopes: [...log.envelopes],
        ids: new Set(log.ids),
        view: { ...log.view, items: [...log.view.items], index: new Map(log.view.index) },
      };
    }
    runs.set(e.run_id, log);
    log.ids.add(key);
    const last = log.envelopes[log.envelopes.length - 1];
    if (!last || before(last, e)) {
      log.envelopes.push(e);
      if (!refold.has(e.run_id)) apply(log.view, e);
    } else {
      let at = log.envelopes.length;
      while (at > 0 && before(e, log.envelopes[at - 1]!)) at--;
      log.envelopes.splice(at, 0, e);
      refold.add(e.run_id);
    }
    const c = cursorOf(e);
    if (c > 0 && c < log.view.order) log.view.order = c;
  }
  if (!runs) return cursor === state.cursor ? state : { ...state, cursor };
  for (const id of refold) fold(runs.get(id)!);
  return { runs, cursor };
}

export function runsInOrder(state: ThreadState): RunView[] {
  return [...state.runs.values()].map((l) => l.view).sort((a, b) => a.order - b.order);
}

export function isTerminal(s: RunStatus): boolean {
  return s !== "accepted" && s !== "running";
}

export function activeRun(state: ThreadState): RunView | undefined {
  return runsInOrder(state).find((r) => !isTerminal(r.status));
}

// The rows the thread view draws: one per message, item and run footer.
export type Row =
  | { key: string; kind: "user"; run: RunView }
  | { key: string; kind: "item"; run: RunView; item: RunItem }
  | { key: string; kind: "footer"; run: RunView };

export function rowsOf(runs: RunView[]): Row[] {
  const rows: Row[] = [];
  for (const r of runs) {
    rows.push({ key: `${r.id}:user`, kind: "user", run: r });
    for (const item of r.items) rows.push({ key: `${r.id}:${item.kind}:${item.id}`, kind: "item", run: r, item });
    rows.push({ key: `${r.id}:footer`, kind: "footer", run: r });
  }
  return rows;
}
