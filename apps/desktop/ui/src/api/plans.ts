// The plan, team and capacity routes, as far as the team's screens read them.
import { request } from "./client";

const enc = encodeURIComponent;

export interface PlanTask {
  id: string;
  title?: string;
  goal?: string;
  assignee?: string;
  depends_on?: string[];
  acceptance?: string[];
  [member: string]: unknown;
}

export interface PlanDocument {
  summary?: string;
  kind?: string;
  size?: string;
  tasks?: PlanTask[];
  decisions_needed?: Array<{ id: string; question?: string; options?: string[]; [member: string]: unknown }>;
  assumptions?: string[];
  out_of_scope?: string[];
}

export interface TaskEvidence {
  blocked_reason?: string;
  detail?: string;
  waiting?: string;
  qa?: { verdict?: string; summary?: string; run_id?: string; screenshots?: string[]; [member: string]: unknown };
  checks?: unknown;
  [member: string]: unknown;
}

export interface TaskState {
  task_id: string;
  status: string;
  round: number;
  worker_id: string;
  commits: string[] | null;
  evidence: TaskEvidence;
  dev_report?: unknown;
  review?: unknown;
  qa?: unknown;
  status_at?: string;
}

export interface WorkDecision {
  task_id?: string;
  category?: string;
  detail?: string;
  options?: string[];
  provider?: string;
}

export interface PlanWork {
  status: string;
  branch: string;
  base_branch: string;
  commits: Array<{ sha: string; task_id: string; message: string }>;
  decision?: WorkDecision;
  merged?: { commit: string; at: string };
  merge?: { status?: string; reason?: string; files?: string[] };
  activity?: { step?: string; command?: string; waiting?: string };
  runs_used: number;
  tokens_used: number;
  closing?: { status?: string; text?: string };
  [member: string]: unknown;
}

export interface PlanMessage {
  id?: string;
  to?: string;
  text?: string;
  [member: string]: unknown;
}

export interface Plan {
  id: string;
  thread_id: string;
  project_id: string;
  request?: string;
  status: string;
  revision: number;
  pipeline: number;
  brief: unknown;
  plan: PlanDocument | null;
  validation: { reasons?: string[] } | null;
  team_snapshot: { workers?: Worker[] } | null;
  work: PlanWork | null;
  tasks: TaskState[] | null;
  messages: PlanMessage[] | null;
  automation: { auto_relay?: boolean | null; auto_approve?: boolean | null };
  lead_run_id?: string;
  error?: string;
  result?: string;
  talking?: boolean;
  created_at: string;
  updated_at: string;
}

export interface PlanPage {
  plans: Plan[];
  truncated: boolean;
  next_before?: string;
}

export interface MergeCheck {
  ok: boolean;
  reason?: string;
  detail?: { files?: string[] };
  branch?: string;
  [member: string]: unknown;
}

export interface Worker {
  id: string;
  role: string;
  name?: string;
  color?: string;
  provider?: string;
  model?: string;
  effort?: string;
  specialty?: string;
  copies?: number;
  paused?: boolean;
  [member: string]: unknown;
}

export interface Team {
  workers: Worker[];
  settings: Record<string, unknown>;
  [member: string]: unknown;
}

export interface TeamTemplate {
  id: string;
  name: string;
  [member: string]: unknown;
}

export interface CommitDetail {
  commit: { sha: string; subject: string };
  body: string;
  files: Array<{ path: string; [member: string]: unknown }>;
}

export interface Patch {
  text: string;
  truncated: boolean;
}

export interface FileText {
  path: string;
  text: string;
  binary: boolean;
  truncated: boolean;
}

export interface UsageRow {
  key: string;
  name?: string;
  runs?: number;
  input_tokens?: number;
  output_tokens?: number;
  cost_usd?: number;
  [member: string]: unknown;
}

export interface SuggestionEstimate {
  engine: { provider: string; model: string; effort: string };
  cost: { estimated_tokens?: { min: number; max: number } };
  fingerprint: string;
  requires_confirmation: boolean;
}

export interface SuggestionChange {
  worker_id: string;
  field: string;
  before: unknown;
  after: unknown;
  selected: boolean;
}

export interface SuggestionOption {
  size: string;
  reason?: string;
  confidence?: string;
  tokens_per_plan: number | null;
  history_plans: number;
  members?: Array<{ worker: Worker; reason?: string }>;
  changes: SuggestionChange[];
  [member: string]: unknown;
}

// The review of the project's suggestion: the job's members at the top.
export interface SuggestionView {
  job_id?: string;
  status?: string;
  progress?: string[];
  fingerprint?: string;
  error?: string;
  applied_at?: string | null;
  options: SuggestionOption[];
  dismissed: boolean;
  suggestion_available: boolean;
  current_fingerprint: string;
  [member: string]: unknown;
}

export interface SuggestionSelection {
  worker_id: string;
  fields: string[];
  sections: string[];
  remove: boolean;
}

export interface ApplyRequest {
  job_id: string;
  fingerprint: string;
  size: string;
  selections: SuggestionSelection[];
  template_name?: string;
}

const post = <T>(path: string, body?: unknown) => request<T>("POST", path, body === undefined ? {} : { body });

export const plansApi = {
  // A project's plans: the open ones (the route gives every project's) and
  // the last page of its finished ones, newest first.
  plans: async (projectId: string): Promise<PlanPage> => {
    const before = new Date(Date.now() + 60_000).toISOString();
    const [open, done] = await Promise.all([
      request<PlanPage>("GET", "/v1/plans?open=true"),
      request<PlanPage>("GET", `/v1/plans?project_id=${enc(projectId)}&before=${enc(before)}&limit=100`),
    ]);
    const seen = new Set<string>();
    const plans = [...open.plans.filter((p) => p.project_id === projectId), ...done.plans].filter((p) =>
      seen.has(p.id) ? false : (seen.add(p.id), true),
    );
    return { plans, truncated: done.truncated, next_before: done.next_before };
  },
  threadPlans: (threadId: string) => request<{ plans: Plan[] }>("GET", `/v1/threads/${enc(threadId)}/plans`),
  sendToAgent: (chatId: string, req: string) =>
    post<{ thread: { id: string }; plan: Plan }>(`/v1/threads/${enc(chatId)}/agent`, { request: req }),
  // A new plan in an agent thread: what a merged plan's follow-up becomes.
  createPlan: (threadId: string, req: string) => post<Plan>(`/v1/threads/${enc(threadId)}/plans`, { request: req }),
  editBrief: (id: string, brief: unknown) => request<Plan>("PATCH", `/v1/plans/${enc(id)}/brief`, { body: { brief } }),
  explore: (id: string) => post<Plan>(`/v1/plans/${enc(id)}/explore`),
  start: (id: string) => post<Plan>(`/v1/plans/${enc(id)}/start`),
  dequeue: (id: string) => post<Plan>(`/v1/plans/${enc(id)}/dequeue`),
  cancel: (id: string) => post<Plan>(`/v1/plans/${enc(id)}/cancel`),
  revise: (id: string, note: string) => post<Plan>(`/v1/plans/${enc(id)}/revise`, { note }),
  lead: (id: string, provider: string, model: string, effort: string) =>
    request<Plan>("PATCH", `/v1/plans/${enc(id)}/lead`, { body: { provider, model, effort } }),
  automation: (id: string, patch: { auto_relay?: boolean | null; auto_approve?: boolean | null }) =>
    request<Plan>("PATCH", `/v1/plans/${enc(id)}/automation`, { body: patch }),
  decide: (id: string, option: string, answer?: string) =>
    post<Plan>(`/v1/plans/${enc(id)}/decide`, answer === undefined ? { option } : { option, answer }),
  decisions: (id: string, answers: Array<{ id: string; answer: string }>) =>
    post<Plan>(`/v1/plans/${enc(id)}/decisions`, { answers }),
  message: (id: string, text: string) =>
    post<{ message: PlanMessage }>(`/v1/plans/${enc(id)}/messages`, { to: "lead", text }),
  followup: (id: string, note: string) => post<Plan>(`/v1/plans/${enc(id)}/followup`, { note, to: "lead" }),
  mergeCheck: (id: string) => request<MergeCheck>("GET", `/v1/plans/${enc(id)}/merge-check`),
  merge: (id: string) => post<{ plan: Plan; cleanup?: string[] }>(`/v1/plans/${enc(id)}/merge`),

  commit: (projectId: string, sha: string) =>
    request<CommitDetail>("GET", `/v1/projects/${enc(projectId)}/git/commits/${enc(sha)}`),
  commitPatch: (projectId: string, sha: string, path: string) =>
    request<Patch>("GET", `/v1/projects/${enc(projectId)}/git/diff?commit=${enc(sha)}&path=${enc(path)}`),

  team: (projectId: string) => request<Team>("GET", `/v1/projects/${enc(projectId)}/team`),
  putTeam: (projectId: string, team: Pick<Team, "workers" | "settings">) =>
    request<Team>("PUT", `/v1/projects/${enc(projectId)}/team`, { body: { workers: team.workers, settings: team.settings } }),
  copyTemplate: (projectId: string, templateId: string) =>
    post<Team>(`/v1/projects/${enc(projectId)}/team/copy`, { template_id: templateId }),
  templates: () => request<{ templates: TeamTemplate[] }>("GET", "/v1/team-templates"),

  suggestionEstimate: (projectId: string) =>
    request<SuggestionEstimate>("GET", `/v1/projects/${enc(projectId)}/team/suggestion/estimate`),
  suggest: (projectId: string, fingerprint: string) =>
    post<SuggestionView>(`/v1/projects/${enc(projectId)}/team/suggest`, { confirm_cost: true, fingerprint }),
  stopSuggestion: (projectId: string, job: string) => post<unknown>(`/v1/projects/${enc(projectId)}/team/suggestion/${enc(job)}/stop`),
  suggestion: (projectId: string) => request<SuggestionView>("GET", `/v1/projects/${enc(projectId)}/team/suggestion`),
  applySuggestion: (projectId: string, req: ApplyRequest) =>
    post<unknown>(`/v1/projects/${enc(projectId)}/team/suggestion/apply`, req),
  suggestionTemplate: (projectId: string, req: ApplyRequest) =>
    post<{ template_id: string }>(`/v1/projects/${enc(projectId)}/team/suggestion/template`, req),
  undoSuggestion: (projectId: string, job: string) =>
    post<unknown>(`/v1/projects/${enc(projectId)}/team/suggestion/${enc(job)}/undo`),
  dismissSuggestion: (projectId: string, fingerprint: string) =>
    post<void>(`/v1/projects/${enc(projectId)}/team/suggestion/dismiss`, { fingerprint }),
  snoozeSuggestion: (projectId: string, fingerprint: string) =>
    post<void>(`/v1/projects/${enc(projectId)}/team/suggestion/snooze`, { fingerprint }),

  quota: () => request<{ providers: unknown[] }>("GET", "/v1/quota"),
  usage: (group = "project") => request<{ rows: UsageRow[] }>("GET", `/v1/usage?group=${enc(group)}`),
};

export const planKeys = {
  plans: (projectId: string) => ["plans", projectId] as const,
  commit: (projectId: string, sha: string) => ["projects", projectId, "commits", sha] as const,
  patch: (projectId: string, sha: string, path: string) => ["projects", projectId, "commits", sha, path] as const,
  // A check saves a claim on the plan, which announces itself: the check
  // is keyed by the plan's state, not read again on every plan event.
  mergeCheck: (planId: string, state = "") => ["plans", "merge-check", planId, state] as const,
  team: (projectId: string) => ["projects", projectId, "team"] as const,
  templates: ["team-templates"] as const,
  suggestion: (projectId: string) => ["projects", projectId, "team", "suggestion"] as const,
  quota: ["quota"] as const,
  usage: ["usage"] as const,
};
