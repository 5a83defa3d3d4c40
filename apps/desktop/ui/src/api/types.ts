// The records the server answers, as far as these screens read them.

export interface GitState {
  branch: string;
  dirty: number;
}

export interface Project {
  id: string;
  name: string;
  path: string;
  kind: string;
  hue?: number;
  position?: number;
  provider?: string;
  model?: string;
  effort?: string;
  setup_command_auto: string;
  gate_command_auto: string;
  setup_command_auto_source: string;
  gate_command_auto_source: string;
  missing: boolean;
  git: GitState | null;
  [member: string]: unknown;
}

export interface ProjectList {
  projects: Project[];
}

export interface Inspection {
  path: string;
  name: string;
  exists: boolean;
  readable: boolean;
  git: GitState | null;
  project_id: string | null;
}

export interface RecentFolder {
  path: string;
  [member: string]: unknown;
}

export interface BranchList {
  current: string;
  local: string[];
  remote: string[];
}

export interface ProviderStatus {
  code: string;
  at: string;
  detail?: string;
}

export interface Provider {
  id: string;
  binary_path?: string;
  models?: unknown;
  auth?: unknown;
  status?: ProviderStatus;
  [member: string]: unknown;
}

export interface ProviderList {
  providers: Provider[];
}

export interface UpdateState {
  required: boolean;
  draining: boolean;
  terminals: number;
  runs: number;
  work: number;
  busy: boolean;
}

export interface CapacityCount {
  used: number;
  limit: number;
}

export interface Capacity {
  observed_at: string;
  developers: CapacityCount;
  total: CapacityCount;
  active: unknown[];
  queued: unknown[];
}

export interface Health {
  status: string;
  instance: string;
  server: { version?: string; commit?: string } | null;
  runner: { version?: string; commit?: string } | null;
}

// One envelope of the event stream.
export interface Envelope {
  schema_version?: number;
  event_id?: string;
  run_id?: string;
  thread_id?: string;
  project_id?: string;
  occurred_at?: string;
  server_cursor?: number;
  type: string;
  payload: unknown;
}

// The desktop's `runtime_status`.
export interface RuntimeStatus {
  phase: string;
  error: string | null;
  notice: string | null;
  instance: unknown;
  app: { version: string; commit: string; pid?: number; managed?: boolean };
  updated: boolean;
  updated_from: string;
}

export interface Connection {
  addr: string;
  token: string;
}

// ---- chats ----

export interface Thread {
  id: string;
  project_id: string;
  kind: string;
  provider: string;
  model: string;
  effort: string;
  access: string;
  title: string;
  archived_at: string | null;
  seen_cursor: number;
  queue: unknown;
  created_at: string;
  updated_at: string;
  [member: string]: unknown;
}

export interface ThreadList {
  threads: Thread[];
}

export interface ThreadHistory {
  cursor: number;
  events: Envelope[];
}

export interface AttachmentRef {
  id: string;
  name: string;
  mime: string;
  size: number;
  kind: string;
}

export interface ModelEffort {
  id: string;
  description?: string;
}

export interface ProviderModel {
  id: string;
  name?: string;
  is_default?: boolean;
  efforts?: ModelEffort[];
  default_effort?: string;
}

export interface StartRun {
  client_request_id: string;
  thread_id: string;
  provider: string;
  model?: string;
  effort?: string;
  text: string;
  attachment_ids?: string[];
}

export interface ThreadPlan {
  id: string;
  thread_id: string;
  project_id: string;
  request?: string;
  status: string;
  revision: number;
  [member: string]: unknown;
}

export interface ActivityItem {
  kind?: string;
  ref?: string;
  title?: string;
  status?: string;
  [member: string]: unknown;
}

export interface ActivityList {
  items: ActivityItem[];
  project_count?: number;
}

export interface MemoryCitation {
  [member: string]: unknown;
}
