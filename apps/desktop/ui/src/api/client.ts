// The one client of the server's API. The connection (address and bearer
// token) comes from the desktop's `connection_info`, or in a browser from the
// development server through the bridge's stand-in; it is kept in memory only
// and read again after a failed request, since a restarted server has a new
// address and token. The token goes into the Authorization header and nowhere
// else.
import { invoke } from "../bridge/bridge";
import { toBridgeError } from "../bridge/errors";
import { ApiError } from "./errors";
import type {
  ActivityList,
  AttachmentRef,
  BranchList,
  MemoryCitation,
  StartRun,
  Thread,
  ThreadHistory,
  ThreadList,
  ThreadPlan,
  Capacity,
  Connection,
  Health,
  Inspection,
  Project,
  ProjectList,
  ProviderList,
  RecentFolder,
  UpdateState,
} from "./types";

type Listener = (up: boolean) => void;

// Whether the server answered the last attempt; the status bar follows it.
class Reachability {
  private up: boolean | null = null;
  private listeners = new Set<Listener>();

  get value(): boolean | null {
    return this.up;
  }

  set(up: boolean) {
    if (this.up === up) return;
    this.up = up;
    for (const fn of [...this.listeners]) fn(up);
  }

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}

export const reachability = new Reachability();

let current: Promise<Connection> | null = null;

export function connection(): Promise<Connection> {
  if (!current) {
    current = invoke<Connection>("connection_info").catch((e: unknown) => {
      current = null;
      const b = toBridgeError(e);
      reachability.set(false);
      throw new ApiError(b.code, 0, b.detail);
    });
  }
  return current;
}

// Drops the kept connection so the next request reads it afresh.
export function forgetConnection() {
  current = null;
}

export function baseURL(c: Connection): string {
  return `http://${c.addr}`;
}

export interface RequestOptions {
  body?: unknown;
  // A body sent as it is (a file), with its own content type.
  raw?: { data: Blob; type: string };
  signal?: AbortSignal;
  // The reply's body as the server wrote it, not parsed.
  text?: boolean;
}

async function replyError(res: Response): Promise<ApiError> {
  let code = res.status === 401 ? "unauthorized" : "request_failed";
  let detail: string | undefined;
  let body: unknown;
  try {
    const v = (await res.json()) as { code?: unknown; detail?: unknown; error?: unknown };
    body = v;
    if (typeof v.code === "string") code = v.code;
    else if (typeof v.error === "string") code = v.error;
    if (typeof v.detail === "string") detail = v.detail;
  } catch {
    // A reply without a JSON body keeps the status's code.
  }
  return new ApiError(code, res.status, detail, body);
}

export async function request<T>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  const c = await connection();
  const headers: Record<string, string> = { Authorization: `Bearer ${c.token}` };
  if (opts.body !== undefined) headers["Content-Type"] = "application/json";
  if (opts.raw) headers["Content-Type"] = opts.raw.type || "application/octet-stream";
  let res: Response;
  try {
    res = await fetch(baseURL(c) + path, {
      method,
      headers,
      body: opts.raw ? opts.raw.data : opts.body === undefined ? undefined : JSON.stringify(opts.body),
      signal: opts.signal,
      cache: "no-store",
    });
  } catch (e) {
    if (opts.signal?.aborted) throw e;
    forgetConnection();
    reachability.set(false);
    throw new ApiError("server_not_running", 0);
  }
  reachability.set(true);
  if (res.status === 401) forgetConnection();
  if (!res.ok) throw await replyError(res);
  if (res.status === 204) return undefined as T;
  const text = await res.text();
  if (opts.text) return text as T;
  return (text ? JSON.parse(text) : undefined) as T;
}

const enc = encodeURIComponent;

export const api = {
  health: () => request<Health>("GET", "/v1/health"),
  projects: () => request<ProjectList>("GET", "/v1/projects"),
  project: (id: string) => request<Project>("GET", `/v1/projects/${enc(id)}`),
  inspect: (path: string) => request<Inspection>("POST", "/v1/projects/inspect", { body: { path } }),
  addProject: (path: string, name?: string) =>
    request<Project>("POST", "/v1/projects", { body: name ? { path, name } : { path } }),
  renameProject: (id: string, name: string) =>
    request<Project>("PATCH", `/v1/projects/${enc(id)}`, { body: { name } }),
  removeProject: (id: string) => request<void>("DELETE", `/v1/projects/${enc(id)}`),
  recentFolders: () => request<{ folders: RecentFolder[] }>("GET", "/v1/recent-folders"),
  branches: (id: string, fetchFirst = false) =>
    request<BranchList>("GET", `/v1/projects/${enc(id)}/branches${fetchFirst ? "?fetch=1" : ""}`),
  switchBranch: (id: string, name: string, remote: boolean) =>
    request<Project>("POST", `/v1/projects/${enc(id)}/branch`, { body: { name, remote } }),
  providers: () => request<ProviderList>("GET", "/v1/providers"),
  refreshProviders: () => request<ProviderList>("POST", "/v1/providers/refresh"),
  updateState: () => request<UpdateState>("GET", "/v1/update/state"),
  capacity: () => request<Capacity>("GET", "/v1/capacity"),

  threads: () => request<ThreadList>("GET", "/v1/threads"),
  thread: (id: string) => request<Thread>("GET", `/v1/threads/${enc(id)}`),
  putThread: (id: string, body: { project_id: string; provider: string; model?: string; effort?: string; title?: string; access?: string }) =>
    request<Thread>("PUT", `/v1/threads/${enc(id)}`, { body }),
  patchThread: (id: string, body: Partial<Pick<Thread, "title" | "provider" | "model" | "effort" | "access">>) =>
    request<Thread>("PATCH", `/v1/threads/${enc(id)}`, { body }),
  archiveThread: (id: string) => request<void>("POST", `/v1/threads/${enc(id)}/archive`),
  unarchiveThread: (id: string) => request<void>("POST", `/v1/threads/${enc(id)}/unarchive`),
  seen: (id: string, cursor: number) => request<void>("PUT", `/v1/threads/${enc(id)}/seen`, { body: { cursor } }),
  putQueue: (id: string, queue: unknown) => request<void>("PUT", `/v1/threads/${enc(id)}/queue`, { body: queue }),
  history: (id: string) => request<ThreadHistory>("GET", `/v1/threads/${enc(id)}/history`),
  upload: (threadId: string, file: File) =>
    request<AttachmentRef>("POST", `/v1/threads/${enc(threadId)}/attachments?name=${enc(file.name)}`, {
      raw: { data: file, type: file.type },
    }),
  startRun: (body: StartRun) => request<{ run_id: string }>("POST", "/v1/runs", { body }),
  cancelRun: (runId: string) => request<void>("POST", `/v1/runs/${enc(runId)}/cancel`),
  answerPermission: (runId: string, requestId: string, decision: string, values?: Record<string, unknown>) =>
    request<void>("POST", `/v1/runs/${enc(runId)}/permissions/${enc(requestId)}`, {
      body: values ? { decision, values } : { decision },
    }),
  toolOutput: (runId: string, toolCallId: string) =>
    request<{ output: string }>("GET", `/v1/runs/${enc(runId)}/tools/${enc(toolCallId)}/output`),
  threadPlans: (id: string) => request<{ plans: ThreadPlan[] }>("GET", `/v1/threads/${enc(id)}/plans`),
  activity: (id: string) => request<ActivityList>("GET", `/v1/threads/${enc(id)}/activity`),
  clearActivity: (id: string) => request<void>("POST", `/v1/threads/${enc(id)}/activity/clear`),
  runMemory: (runId: string) => request<{ citations: MemoryCitation[] }>("GET", `/v1/runs/${enc(runId)}/memory`),
  suggestMemories: (id: string) => request<{ task_id: string }>("POST", `/v1/threads/${enc(id)}/memory/suggest`),
  sttSettings: () => request<{ configured: boolean; model?: string }>("GET", "/v1/settings/stt"),
  transcribe: (data: string, format: string) =>
    request<{ text: string }>("POST", "/v1/stt/transcriptions", { body: { data, format } }),
};

// One query key per route; the event stream invalidates by these.
export const keys = {
  health: ["health"] as const,
  projects: ["projects"] as const,
  project: (id: string) => ["projects", id] as const,
  branches: (id: string) => ["projects", id, "branches"] as const,
  recentFolders: ["recent-folders"] as const,
  providers: ["providers"] as const,
  updateState: ["update-state"] as const,
  capacity: ["capacity"] as const,
  runtime: ["runtime-status"] as const,
  threads: ["threads"] as const,
  history: (id: string) => ["threads", id, "history"] as const,
  threadPlans: (id: string) => ["threads", id, "plans"] as const,
  activity: (id: string) => ["threads", id, "activity"] as const,
  runMemory: (runId: string) => ["runs", runId, "memory"] as const,
  stt: ["settings", "stt"] as const,
};
