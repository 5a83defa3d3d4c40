// The memory routes as the memory screen reads them: records, their history,
// links, use and graph, plan notes and recalls, captures, consolidation,
// settings, backups and the archive's export and import.
import { request } from "./client";

const enc = encodeURIComponent;

export const memoryKinds = ["rule", "decision", "fact", "preference", "procedure"] as const;
export const memoryStatuses = ["proposed", "auto", "verified", "superseded", "archived"] as const;
export type MemoryKind = (typeof memoryKinds)[number];
export type MemoryStatus = (typeof memoryStatuses)[number];

// The longest text the server keeps, in characters (code points).
export const maxMemoryText = 4000;
// An archive file the server takes, in bytes; the import body may be a little larger.
export const maxArchiveFile = 20_971_520;
export const memoryBudget = { min: 1000, max: 50_000 } as const;

export interface Memory {
  consolidation?: unknown;
  search_keys?: string;
  subject?: string;
  reviewed_at?: string | null;
  review_reason: string;
  source_kind?: string;
  id: string;
  scope: "global" | "project";
  project_id?: string | null;
  kind: MemoryKind;
  text: string;
  status: MemoryStatus;
  pinned: boolean;
  source_thread_id?: string | null;
  source_run_id?: string | null;
  created_at: string;
  updated_at: string;
  used_count: number;
  superseded_by?: string | null;
  last_used_at?: string | null;
  revision: number;
  quote?: string | null;
  stated_by?: string | null;
  origin: string;
  previous_status?: string | null;
  uses_7d: number;
  uses_total: number;
  role_uses: Record<string, number>;
  reinforced_count: number;
  last_seen_at?: string | null;
  shown_total: number;
  staff_agent_id?: string;
}

export interface MemoryRevision {
  revision: number;
  text: string;
  kind: string;
  status: string;
  changed_at: string;
}

export interface MemoryHistory {
  revisions: MemoryRevision[];
  current: MemoryRevision;
}

export interface Neighbour {
  thread_id?: string;
  id: string;
  text?: string;
  relation: string;
  origin: string;
  weight: number;
  direction: string;
}

export interface GraphNode {
  cluster?: number;
  degree?: number;
  thread_id?: string;
  id: string;
  type: string;
  ref: string;
  text?: string;
}

export interface GraphEdge {
  from: string;
  to: string;
  relation: string;
  origin: string;
  weight: number;
}

export interface MemoryGraph {
  total_memories?: number;
  components?: number;
  nodes: GraphNode[];
  edges: GraphEdge[];
  truncated: boolean;
}

export interface MemoryLinks {
  memories: Neighbour[];
  paths: Neighbour[];
  plans: Neighbour[];
  tasks: Neighbour[];
  commits: Neighbour[];
  notes: Neighbour[];
  roles: Record<string, number>;
  threads: Neighbour[];
  runs: Neighbour[];
  graph?: MemoryGraph;
}

export interface ActivityRow {
  id: string;
  text: string;
  kind: string;
  source: string;
  status: string;
  uses: number;
}

export interface ActivityCell {
  memory_id: string;
  run_id: string;
  task_id: string;
  role: string;
  at: string;
  exposed: boolean;
  cited: boolean;
  used: boolean;
  stale: boolean;
}

export interface ActivityPage {
  rows: ActivityRow[];
  cells: ActivityCell[];
  next_offset: number | null;
}

export interface Recall {
  memory_id: string;
  role: string;
  kind: string;
  at: string;
}

export interface RecallPage {
  recalls: Recall[];
  latest: string;
}

export interface PlanNote {
  id: number;
  plan_id: string;
  project_id: string;
  task_id: string;
  branch: string;
  base_branch: string;
  title: string;
  summary: string;
  review: string;
  commit_sha: string;
  created_at: string;
  merged_at: string | null;
  merged_at_commit: string | null;
  thread_id: string;
  changed_files: string[];
}

export interface Capture {
  id: string;
  kind: string;
  source_id: string;
  provider: string;
  attempts: number;
  parked: boolean;
  next_attempt_at: string;
}

export interface CapturePage {
  captures: Capture[];
  offset: number;
  limit: number;
  next_offset?: number;
}

// The last batch of a project's consolidation that changed something.
export interface ConsolidationBatch {
  id: string;
  merges: number;
  archives: number;
  supersedes: number;
  proposals: number;
  undone: boolean;
}

export interface MemorySettings {
  auto: boolean;
  budget_chars: number;
  suggest_provider: string;
  suggest_model: string;
}

export interface BackupSettings {
  folder: string;
  scope: string;
  time: string;
  daily: number;
  pre_migration: number;
}

export interface BackupStatus {
  copy: { last_copy: string | null; folder: string; scope: string; error?: string; running: boolean; stale: boolean };
  settings: BackupSettings;
  last_backup: string | null;
}

export interface ImportReport {
  imported: number;
  skipped: number;
}

// The conditions of the list as the screen offers them; empty means any.
export interface MemoryFilter {
  q: string;
  kind: string;
  scope: string;
  status: string;
  pinned: boolean;
  unused: boolean;
}

export const emptyFilter: MemoryFilter = { q: "", kind: "", scope: "", status: "", pinned: false, unused: false };

// The query of GET /v1/memories for a filter in one project. Pinned is not a
// condition the route knows: the screen keeps it on the answer.
export function listQuery(projectId: string, f: MemoryFilter): string {
  const p = new URLSearchParams();
  p.set("project_id", projectId);
  const q = f.q.trim();
  if (q) p.set("q", q);
  if (f.kind) p.set("kind", f.kind);
  if (f.scope) p.set("scope", f.scope);
  if (f.status) p.set("status", f.status);
  if (f.unused) p.set("unused", "true");
  if (f.status === "superseded" || f.status === "archived") p.set("limit", "100");
  return p.toString();
}

export interface NewMemory {
  scope: "global" | "project";
  project_id?: string;
  kind: string;
  text: string;
  pinned: boolean;
}

export interface MemoryPatch {
  confirm?: boolean;
  text?: string;
  kind?: string;
  status?: string;
  superseded_by?: string;
  pinned?: boolean;
}

export const memoryApi = {
  list: (projectId: string, f: MemoryFilter, signal?: AbortSignal) =>
    request<{ memories: Memory[] }>("GET", `/v1/memories?${listQuery(projectId, f)}`, { signal }),
  get: (id: string) => request<Memory>("GET", `/v1/memories/${enc(id)}`),
  create: (m: NewMemory) => request<Memory>("POST", "/v1/memories", { body: m }),
  patch: (id: string, p: MemoryPatch) => request<Memory>("PATCH", `/v1/memories/${enc(id)}`, { body: p }),
  remove: (id: string) => request<void>("DELETE", `/v1/memories/${enc(id)}`),
  supersede: (id: string, text: string) => request<Memory>("POST", `/v1/memories/${enc(id)}/supersede`, { body: { text } }),
  undoRun: (threadId: string, runId: string) =>
    request<void>("POST", "/v1/memories/undo", { body: { thread_id: threadId, run_id: runId } }),
  revisions: (id: string) => request<MemoryHistory>("GET", `/v1/memories/${enc(id)}/revisions`),
  links: (id: string, depth = 1) => request<MemoryLinks>("GET", `/v1/memories/${enc(id)}/links?depth=${depth}`),
  activity: (projectId: string, offset = 0) =>
    request<ActivityPage>("GET", `/v1/memory-activity?project_id=${enc(projectId)}&limit=100&offset=${offset}`),
  graph: (projectId: string) => request<MemoryGraph>("GET", `/v1/projects/${enc(projectId)}/memory-graph`),
  planNotes: (projectId: string, merged = "") =>
    request<{ notes: PlanNote[] }>("GET", `/v1/projects/${enc(projectId)}/plan-notes${merged ? `?merged=${enc(merged)}` : ""}`),
  recalls: (projectId: string) => request<RecallPage>("GET", `/v1/projects/${enc(projectId)}/memory-recalls?limit=50`),
  captures: (projectId: string, offset = 0) =>
    request<CapturePage>("GET", `/v1/memory/captures?project_id=${enc(projectId)}&offset=${offset}`),
  retryCapture: (projectId: string, id: string) =>
    request<void>("POST", `/v1/memory/captures/${enc(id)}/retry?project_id=${enc(projectId)}`),
  // No batch yet answers 204, read as null.
  consolidation: async (projectId: string) =>
    (await request<ConsolidationBatch | undefined>("GET", `/v1/projects/${enc(projectId)}/memory-consolidation`)) ?? null,
  undoConsolidation: (projectId: string, batch: string) =>
    request<void>("POST", `/v1/projects/${enc(projectId)}/memory-consolidation/${enc(batch)}/undo`),
  settings: () => request<MemorySettings>("GET", "/v1/settings/memory"),
  putSettings: (s: MemorySettings) => request<MemorySettings>("PUT", "/v1/settings/memory", { body: s }),
  backups: () => request<BackupStatus>("GET", "/v1/backups"),
  putBackups: (s: BackupSettings) => request<BackupStatus>("PUT", "/v1/settings/backups", { body: s }),
  copyBackup: () => request<BackupStatus>("POST", "/v1/backups/copy"),
  // The archive as the server wrote it, kept as text so its bytes travel unchanged.
  exportArchive: (projectId: string) =>
    request<string>("GET", `/v1/memory/export?project_id=${enc(projectId)}`, { text: true }),
  importArchive: (archiveText: string, projects: Record<string, string>) =>
    request<ImportReport>("POST", "/v1/memory/import", {
      // The archive goes as written: numbers keep their written form.
      raw: { data: new Blob([`{"archive":${archiveText},"projects":${JSON.stringify(projects)}}`]), type: "application/json" },
    }),
};

export const memoryKeys = {
  all: ["memories"] as const,
  list: (projectId: string, f: MemoryFilter) => ["memories", "list", projectId, listQuery(projectId, f)] as const,
  one: (id: string) => ["memories", "one", id] as const,
  revisions: (id: string) => ["memories", "one", id, "revisions"] as const,
  links: (id: string) => ["memories", "one", id, "links"] as const,
  activity: (projectId: string) => ["memories", "activity", projectId] as const,
  graph: (projectId: string) => ["memories", "graph", projectId] as const,
  recalls: (projectId: string) => ["memories", "recalls", projectId] as const,
  captures: (projectId: string) => ["memories", "captures", projectId] as const,
  consolidation: (projectId: string) => ["memories", "consolidation", projectId] as const,
  planNotes: (projectId: string) => ["plan-notes", projectId] as const,
  settings: ["settings", "memory"] as const,
  backups: ["backups"] as const,
};
