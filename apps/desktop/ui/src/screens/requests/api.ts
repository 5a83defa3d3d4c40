// The request tool's routes and the records they answer. Every text in them
// comes from the server already masked: private environment values arrive as
// the mask and nothing here asks for them in the clear.
import { request } from "../../api/client";

export interface Header {
  name: string;
  value: string;
}

export interface Last {
  state: string;
  status?: number;
  ms?: number;
  env: string;
  at: string;
}

export interface Summary {
  id: string;
  file: string;
  index: number;
  title: string;
  name?: string;
  method: string;
  url: string;
  line: number;
  end: number;
  expects: number;
  last?: Last;
}

export interface RequestRecord extends Summary {
  headers: Header[];
  body: string;
  expectLines: string[];
  vars: string[];
}

export interface Env {
  name: string;
  baseUrl?: string;
  remote: boolean;
}

export interface Failure {
  file: string;
  line: number;
  code: string;
}

export interface RequestList {
  files: { file: string; requests: Summary[] }[];
  envs: Env[];
  failures: Failure[];
}

export interface Input {
  method: string;
  url: string;
  headers: Header[];
  body: string;
  expectLines: string[];
  title?: string;
  line?: number;
  end?: number;
}

export interface Check {
  expr: string;
  pass: boolean;
  expected: string;
  got: string;
}

export interface RunResult {
  id: string;
  env: string;
  state: string;
  code?: string;
  detail?: string;
  method: string;
  url: string;
  status?: number;
  statusText?: string;
  ms?: number;
  size?: number;
  headers: Header[];
  body: string;
  bodyTruncated: boolean;
  contentType?: string;
  expects: Check[];
}

export interface Batch {
  env: string;
  results: RunResult[];
  passed: number;
  failed: number;
  skipped: number;
  errors: number;
  ms: number;
}

export interface Run {
  run_id: string;
  project_id: string;
  key: string;
  request_id: string;
  file: string;
  title: string;
  name?: string;
  method: string;
  env: string;
  state: string;
  status?: number;
  ms?: number;
  code?: string;
  passed: number;
  total: number;
  started_at: string;
  initiator: { kind: string; thread_id?: string };
  result?: RunResult;
}

export interface Test {
  id: string;
  key: string;
  file: string;
  index: number;
  title: string;
  name?: string;
  method: string;
  url: string;
  line: number;
  expects: number;
  latest: Run[];
}

export interface TestList {
  tests: Test[];
  envs: Env[];
  failures: Failure[];
}

export interface RunPage {
  runs: Run[];
  offset: number;
  limit: number;
  has_more: boolean;
}

const enc = encodeURIComponent;
const base = (project: string) => `/v1/projects/${enc(project)}/api`;

export const requestsApi = {
  list: (project: string) => request<RequestList>("GET", base(project)),
  get: (project: string, id: string) => request<RequestRecord>("GET", `${base(project)}/request?id=${enc(id)}`),
  update: (project: string, id: string, input: Input) =>
    request<RequestRecord>("PUT", `${base(project)}/request?id=${enc(id)}`, { body: input }),
  create: (project: string, body: { file?: string; curl?: string; request?: Input }) =>
    request<RequestRecord>("POST", `${base(project)}/request`, { body }),
  run: (project: string, id: string, env: string) =>
    request<RunResult>("POST", `${base(project)}/run`, { body: { id, env } }),
  runAll: (project: string, env: string, file?: string) =>
    request<Batch>("POST", `${base(project)}/run-all`, { body: file ? { env, file } : { env } }),
  tests: (project: string) => request<TestList>("GET", `${base(project)}/tests`),
  runs: (project: string, key: string, env?: string, offset = 0, limit = 20) => {
    const q = new URLSearchParams({ key, offset: String(offset), limit: String(limit) });
    if (env) q.set("env", env);
    return request<RunPage>("GET", `${base(project)}/runs?${q.toString()}`);
  },
  getRun: (project: string, runId: string) => request<Run>("GET", `${base(project)}/runs/${enc(runId)}`),
};

export const requestKeys = {
  all: (project: string) => ["projects", project, "api"] as const,
  list: (project: string) => ["projects", project, "api", "list"] as const,
  request: (project: string, id: string) => ["projects", project, "api", "request", id] as const,
  tests: (project: string) => ["projects", project, "api", "tests"] as const,
  runs: (project: string, key: string, env: string) => ["projects", project, "api", "runs", key, env] as const,
  run: (project: string, runId: string) => ["projects", project, "api", "run", runId] as const,
};

// The server's codes of this screen, as sentences.
export const requestSentences: Record<string, string> = {
  api_file_not_found: "That request file does not exist.",
  api_request_not_found: "That request is no longer in its file; it may have been edited elsewhere.",
  api_env_not_found: "That environment does not exist.",
  api_parse_failed: "The request file could not be read as requests.",
  api_var_missing: "A variable the request uses has no value in this environment.",
  api_invalid_url: "The request's address is not a valid URL.",
  api_write_remote: "Requests that change data are not sent to remote hosts.",
  api_write_not_allowed: "This request changes data and was not allowed to run.",
  api_secret_remote: "A private value would go to a remote host.",
  api_unreachable: "The host could not be reached.",
  api_timeout: "The host did not answer in time.",
  api_curl_invalid: "That curl command could not be read.",
  api_save_failed: "The request file could not be saved.",
  api_run_not_found: "That run is no longer in the history.",
  api_internal: "The request tool failed.",
};
