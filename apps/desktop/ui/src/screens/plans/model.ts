// What the plan screens derive from a plan record: its group in the list,
// the actions its state allows, the board's columns and the note a diff
// comment becomes.
import type { Plan, PlanTask, TaskState } from "../../api/plans";

export interface PlanGroup {
  id: string;
  title: string;
  statuses: string[];
}

export const planGroups: PlanGroup[] = [
  { id: "attention", title: "Waiting for you", statuses: ["brief_ready", "ready", "blocked", "invalid"] },
  { id: "shaping", title: "Being shaped", statuses: ["briefing", "exploring", "validating", "triaging"] },
  { id: "work", title: "In work", statuses: ["queued", "working", "integrating"] },
  { id: "verified", title: "Verified", statuses: ["verified"] },
  { id: "closed", title: "Closed", statuses: ["failed", "cancelled"] },
];

// Plans by group, in the groups' order, each group newest first; a status
// no group names goes with the plans in work rather than out of sight.
export function groupPlans(plans: Plan[]): Array<{ group: PlanGroup; plans: Plan[] }> {
  const out = planGroups.map((group) => ({ group, plans: [] as Plan[] }));
  const work = out.find((g) => g.group.id === "work")!;
  for (const p of plans) {
    const g = out.find((x) => x.group.statuses.includes(p.status)) ?? work;
    g.plans.push(p);
  }
  for (const g of out) g.plans.sort((a, b) => b.updated_at.localeCompare(a.updated_at));
  return out.filter((g) => g.plans.length > 0);
}

export const statusLabels: Record<string, string> = {
  briefing: "Writing the brief",
  brief_ready: "Brief ready",
  exploring: "Lead exploring",
  validating: "Validating",
  triaging: "Lead triaging",
  invalid: "Plan refused",
  ready: "Ready",
  queued: "Queued",
  working: "Working",
  integrating: "Integrating",
  blocked: "Needs a decision",
  verified: "Verified",
  failed: "Failed",
  cancelled: "Cancelled",
};

export function statusLabel(s: string): string {
  return statusLabels[s] ?? s.replace(/_/g, " ");
}

export type PlanAction =
  | "edit_brief"
  | "explore"
  | "start"
  | "dequeue"
  | "cancel"
  | "revise"
  | "lead"
  | "automation"
  | "message"
  | "decide"
  | "merge"
  | "followup";

const finished = new Set(["verified", "failed", "cancelled"]);

export function actionsFor(p: Pick<Plan, "status" | "work">): Set<PlanAction> {
  const a = new Set<PlanAction>();
  const s = p.status;
  if (s === "brief_ready") a.add("edit_brief").add("explore");
  if (s === "ready" || s === "invalid") a.add("start").add("revise");
  if (s === "ready" || s === "invalid" || s === "brief_ready" || s === "exploring") a.add("lead");
  if (s === "invalid") a.delete("start");
  if (s === "queued") a.add("dequeue").add("revise");
  if (!finished.has(s)) a.add("cancel").add("automation").add("message");
  if (s === "blocked" && p.work?.decision?.options?.length) a.add("decide");
  if (s === "verified") {
    a.add("followup");
    if (!p.work?.merged) a.add("merge");
  }
  return a;
}

export interface Column {
  id: string;
  title: string;
  statuses: string[];
}

export const columns: Column[] = [
  { id: "waiting", title: "Waiting", statuses: ["pending", "queued"] },
  { id: "developer", title: "Developer", statuses: ["developing"] },
  { id: "checks", title: "Checks", statuses: ["checking"] },
  { id: "review", title: "Review or QA", statuses: ["reviewing", "unverified"] },
  { id: "integrated", title: "Integrated", statuses: ["done"] },
  { id: "blocked", title: "Blocked", statuses: ["blocked"] },
];

export interface Card {
  task: PlanTask;
  state: TaskState | undefined;
}

// The plan's tasks laid out by their work state; a task without a state yet
// waits. Cards keep the plan's task order within a column.
export function board(p: Pick<Plan, "plan" | "tasks">): Map<string, Card[]> {
  const out = new Map<string, Card[]>(columns.map((c) => [c.id, []]));
  const states = new Map((p.tasks ?? []).map((t) => [t.task_id, t]));
  for (const task of p.plan?.tasks ?? []) {
    const state = states.get(task.id);
    const status = state?.status || "pending";
    const col = columns.find((c) => c.statuses.includes(status)) ?? columns[1]!;
    out.get(col.id)!.push({ task, state });
  }
  return out;
}

// A "task.updated" envelope's payload folded into the plan it names; the
// same plan back when nothing changes, so a screen does not draw again.
export interface TaskUpdate {
  plan_id: string;
  task_id: string;
  status: string;
  round?: number;
  worker_id?: string;
  evidence?: TaskState["evidence"];
}

export function applyTaskUpdate(p: Plan, u: TaskUpdate): Plan {
  if (p.id !== u.plan_id) return p;
  const tasks = p.tasks ?? [];
  const i = tasks.findIndex((t) => t.task_id === u.task_id);
  const prev = i >= 0 ? tasks[i]! : undefined;
  const next: TaskState = {
    task_id: u.task_id,
    commits: prev?.commits ?? [],
    ...prev,
    status: u.status,
    round: u.round ?? prev?.round ?? 0,
    worker_id: u.worker_id ?? prev?.worker_id ?? "",
    evidence: u.evidence ?? prev?.evidence ?? {},
  };
  if (prev && prev.status === next.status && prev.round === next.round && prev.worker_id === next.worker_id &&
    JSON.stringify(prev.evidence) === JSON.stringify(next.evidence)) {
    return p;
  }
  const list = i >= 0 ? tasks.map((t, k) => (k === i ? next : t)) : [...tasks, next];
  return { ...p, tasks: list };
}

// A diff comment as the note the lead reads: where, which lines, the code
// they hold and what the user said.
export function reviewNote(c: { file: string; from: number; to: number; code: string; text: string; lane?: string }): string {
  const lines = c.from === c.to ? `line ${c.from}` : `lines ${c.from}-${c.to}`;
  const where = c.lane ? `${c.file}, ${lines} (task ${c.lane})` : `${c.file}, ${lines}`;
  const code = c.code.replace(/\n+$/, "");
  const longest = Math.max(0, ...[...code.matchAll(/`+/g)].map((m) => m[0].length));
  const fence = "`".repeat(Math.max(3, longest + 1));
  return `Review comment on ${where}:\n${fence}\n${code}\n${fence}\n${c.text.trim()}`;
}
