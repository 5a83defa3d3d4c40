// The staff routes as the staff screen reads them: the records, one function
// per route and one query key per route.
import { request } from "../../api/client";
import { ApiError, sentenceFor } from "../../api/errors";

export interface Schedule {
  kind: string;
  every?: number;
  at?: string;
  days?: number[];
  day?: number;
  once?: string;
  tz?: string;
}

export interface Routine {
  id: string;
  agent_id: string;
  name: string;
  instructions: string;
  schedule: Schedule;
  missed: string;
  enabled: boolean;
  position: number;
  next_at?: string | null;
  report: string;
  created_at: string;
  updated_at: string;
}

export interface Agent {
  id: string;
  project_id: string;
  name: string;
  avatar: string;
  instructions: string;
  provider: string;
  model: string;
  effort: string;
  permission: string;
  tools: unknown;
  plugins: unknown;
  api_templates: string[];
  outputs: unknown[];
  own_skills: unknown[];
  schedule: Schedule;
  missed: string;
  max_runs_per_day: number;
  max_minutes: number;
  enabled: boolean;
  next_at?: string | null;
  routines: Routine[];
  created_at: string;
  updated_at: string;
}

export interface AgentInput {
  name: string;
  instructions?: string;
  provider: string;
  model?: string;
  effort?: string;
  permission?: string;
  schedule: Schedule;
  missed?: string;
  max_runs_per_day?: number;
  max_minutes?: number;
  enabled?: boolean;
  routines?: RoutineInput[];
  tools?: unknown;
  plugins?: unknown;
  outputs?: unknown;
  own_skills?: unknown;
  api_templates?: string[];
}

export interface RoutineInput {
  name: string;
  instructions: string;
  schedule: Schedule;
  missed: string;
  enabled: boolean;
}

export interface StaffRun {
  id: string;
  agent_id: string;
  routine_id?: string | null;
  slot: string;
  trigger: string;
  status: string;
  reason: string;
  thread_id?: string | null;
  run_id?: string | null;
  created_at: string;
  ended_at?: string | null;
  seen_at?: string | null;
  agent_name: string;
  project_id: string;
  has_report: boolean;
  routine_name: string;
  summary: string;
}

export interface Notice {
  id: string;
  agent_id: string;
  run_id?: string | null;
  title: string;
  body: string;
  created_at: string;
  seen_at?: string | null;
  agent_name: string;
  project_id: string;
}

export interface FolderFile {
  name: string;
  size: number;
  modified: string;
  kind: string;
}

export interface Sheet {
  name: string;
  rows: string[][];
  total: number;
}

export interface FileContent extends FolderFile {
  text?: string;
  truncated?: boolean;
  sheets?: Sheet[];
}

export interface IntegrationField {
  key: string;
  type: string;
  required: boolean;
  options?: string[];
}

export interface IntegrationStatus {
  connected: boolean;
  account?: string;
  next?: string;
  url?: string;
}

export interface Integration {
  id: string;
  kind: string;
  agent: IntegrationField[];
  account: IntegrationField[];
  status?: IntegrationStatus;
}

export interface RoutineProposal {
  draft: RoutineInput;
  report: string;
  writes?: string[];
  suggested?: string[];
  others: string[];
}

const enc = encodeURIComponent;
const query = (q: Record<string, string | undefined>) => {
  const p = new URLSearchParams();
  for (const [k, v] of Object.entries(q)) if (v) p.set(k, v);
  const s = p.toString();
  return s ? `?${s}` : "";
};
// A file's name keeps its folders: each part is encoded, the slashes stay.
const filePath = (name: string) => name.split("/").map(enc).join("/");

export const staffApi = {
  agents: (projectId?: string) => request<Agent[]>("GET", `/v1/staff/agents${query({ project_id: projectId })}`),
  createAgent: (projectId: string, body: AgentInput) =>
    request<Agent>("POST", `/v1/projects/${enc(projectId)}/staff`, { body }),
  updateAgent: (id: string, body: AgentInput) => request<Agent>("PUT", `/v1/staff/agents/${enc(id)}`, { body }),
  enableAgent: (id: string, enabled: boolean) =>
    request<void>("PUT", `/v1/staff/agents/${enc(id)}/enabled`, { body: { enabled } }),
  deleteAgent: (id: string) => request<void>("DELETE", `/v1/staff/agents/${enc(id)}`),
  moveAgent: (id: string, projectId: string) =>
    request<void>("PUT", `/v1/staff/agents/${enc(id)}/project`, { body: { project_id: projectId } }),
  runAgent: (id: string) => request<StaffRun>("POST", `/v1/staff/agents/${enc(id)}/run`),

  createRoutine: (agentId: string, body: RoutineInput) =>
    request<Routine>("POST", `/v1/staff/agents/${enc(agentId)}/routines`, { body }),
  addCard: (agentId: string, call: string, body: RoutineInput) =>
    request<Routine>("POST", `/v1/staff/agents/${enc(agentId)}/routines/cards/${enc(call)}`, { body }),
  updateRoutine: (id: string, body: RoutineInput) => request<Routine>("PUT", `/v1/staff/routines/${enc(id)}`, { body }),
  enableRoutine: (id: string, enabled: boolean) =>
    request<void>("PUT", `/v1/staff/routines/${enc(id)}/enabled`, { body: { enabled } }),
  deleteRoutine: (id: string) => request<void>("DELETE", `/v1/staff/routines/${enc(id)}`),
  runRoutine: (id: string) => request<StaffRun>("POST", `/v1/staff/routines/${enc(id)}/run`),
  preview: (schedule: Schedule, ids: { routine_id?: string; agent_id?: string }) =>
    request<{ next: string[] }>("POST", "/v1/staff/schedule/preview", { body: { schedule, ...ids } }),

  runs: (projectId?: string) => request<StaffRun[]>("GET", `/v1/staff/runs${query({ project_id: projectId, limit: "200" })}`),
  stopRun: (id: string) => request<void>("POST", `/v1/staff/runs/${enc(id)}/stop`),
  report: (id: string) => request<{ report: string }>("GET", `/v1/staff/runs/${enc(id)}/report`),
  seeRuns: (ids: string[]) => request<void>("POST", "/v1/staff/runs/seen", { body: { ids } }),
  notices: (projectId?: string) => request<Notice[]>("GET", `/v1/staff/notices${query({ project_id: projectId })}`),
  seeNotices: (ids: string[]) => request<void>("POST", "/v1/staff/notices/seen", { body: { ids } }),
  paused: () => request<{ paused: boolean }>("GET", "/v1/staff/paused"),
  setPaused: (paused: boolean) => request<void>("PUT", "/v1/staff/paused", { body: { paused } }),

  chatThread: (agentId: string) => request<{ thread_id: string }>("GET", `/v1/staff/agents/${enc(agentId)}/chat`),
  chat: (agentId: string, text: string) =>
    request<{ thread_id: string; run_id: string }>("POST", `/v1/staff/agents/${enc(agentId)}/chat`, { body: { text } }),

  files: (agentId: string) => request<{ path: string; files: FolderFile[] }>("GET", `/v1/staff/agents/${enc(agentId)}/files`),
  file: (agentId: string, name: string) =>
    request<FileContent>("GET", `/v1/staff/agents/${enc(agentId)}/files/${filePath(name)}`),
  imagePath: (agentId: string, name: string) => `/v1/staff/agents/${enc(agentId)}/images/${filePath(name)}`,

  integrations: () => request<Integration[]>("GET", "/v1/staff/integrations"),
  connect: (id: string, fields: Record<string, string>) =>
    request<IntegrationStatus>("PUT", `/v1/staff/integrations/${enc(id)}`, { body: { fields } }),
  check: (id: string) => request<IntegrationStatus>("POST", `/v1/staff/integrations/${enc(id)}/check`),
  disconnect: (id: string) => request<void>("DELETE", `/v1/staff/integrations/${enc(id)}`),
};

export const staffKeys = {
  all: ["staff"] as const,
  agents: (projectId: string) => ["staff", "agents", projectId] as const,
  runs: (projectId: string) => ["staff", "runs", projectId] as const,
  report: (runId: string) => ["staff", "report", runId] as const,
  notices: (projectId: string) => ["staff", "notices", projectId] as const,
  paused: ["staff", "paused"] as const,
  chat: (agentId: string) => ["staff", "chat", agentId] as const,
  files: (agentId: string) => ["staff", "files", agentId] as const,
  file: (agentId: string, name: string) => ["staff", "files", agentId, name] as const,
  integrations: ["staff", "integrations"] as const,
};

// The staff codes as sentences; the shared ones come from the client's table.
const sentences: Record<string, string> = {
  invalid_request: "The server refused this: a field is not valid.",
  staff_not_found: "That staff agent, routine or run no longer exists.",
  staff_busy: "The agent is busy with another run.",
  staff_template_exists: "A template with that name exists.",
  staff_secret_unavailable: "The secret could not be read from the system keychain.",
  integration_not_connected: "That integration is not connected.",
  telegram_unreachable: "Telegram could not be reached.",
  telegram_rejected: "Telegram refused the token.",
};

export function staffError(err: unknown): string {
  if (err instanceof ApiError) {
    const s = sentences[err.code] ?? sentenceFor(err.code);
    return err.detail ? `${s} ${err.detail}` : s;
  }
  return sentenceFor("request_failed");
}

export function errorCode(err: unknown): string | null {
  return err instanceof ApiError ? err.code : null;
}
