// The repository routes of a project: its git status, diffs, history and
// files, and the five actions on them. Every action answers the status read
// after it, so the screen sets it without asking again.
import { baseURL, connection, forgetConnection, reachability, request } from "./client";
import { ApiError } from "./errors";

export interface Change {
  path: string;
  from?: string;
  kind: string;
  added: number;
  deleted: number;
  binary?: boolean;
}

export interface RepoStatus {
  head: string;
  branch: string;
  upstream: string;
  ahead: number;
  behind: number;
  staged: Change[];
  unstaged: Change[];
}

export interface Commit {
  sha: string;
  subject: string;
  author: string;
  time: number;
  plan?: string;
  task?: string;
}

export interface CommitDetail extends Commit {
  body: string;
  files: Change[];
}

export interface RepoPatch {
  text: string;
  truncated: boolean;
}

export interface FileList {
  paths: string[];
  truncated: boolean;
}

export interface FileText {
  path: string;
  size: number;
  binary: boolean;
  text: string;
  truncated: boolean;
}

// Which side of a file's change a diff shows: the index, the working tree,
// or the change one commit made.
export type DiffSide = { staged: boolean } | { commit: string };

const enc = encodeURIComponent;
const base = (id: string) => `/v1/projects/${enc(id)}`;

function diffQuery(path: string, side: DiffSide): string {
  const q = new URLSearchParams({ path });
  if ("commit" in side) q.set("commit", side.commit);
  else if (side.staged) q.set("staged", "1");
  return q.toString();
}

export const repoApi = {
  status: (id: string) => request<RepoStatus>("GET", `${base(id)}/git/status`),
  diff: (id: string, path: string, side: DiffSide) =>
    request<RepoPatch>("GET", `${base(id)}/git/diff?${diffQuery(path, side)}`),
  log: (id: string, skip: number) => request<{ commits: Commit[] }>("GET", `${base(id)}/git/log?skip=${skip}`),
  commit: (id: string, sha: string) => request<CommitDetail>("GET", `${base(id)}/git/commits/${enc(sha)}`),
  stage: (id: string, paths: string[], all = false) =>
    request<RepoStatus>("POST", `${base(id)}/git/stage`, { body: all ? { all: true } : { paths } }),
  unstage: (id: string, paths: string[], all = false) =>
    request<RepoStatus>("POST", `${base(id)}/git/unstage`, { body: all ? { all: true } : { paths } }),
  commitStaged: (id: string, message: string) => request<RepoStatus>("POST", `${base(id)}/git/commit`, { body: { message } }),
  pull: (id: string) => request<RepoStatus>("POST", `${base(id)}/git/pull`),
  push: (id: string) => request<RepoStatus>("POST", `${base(id)}/git/push`),
  files: (id: string) => request<FileList>("GET", `${base(id)}/files`),
  file: (id: string, path: string) => request<FileText>("GET", `${base(id)}/file?path=${enc(path)}`),
  // A file's bytes as a blob: fetched with the bearer in its header, since
  // an image's address would otherwise have to carry the token.
  raw: async (id: string, path: string, signal?: AbortSignal): Promise<Blob> => {
    const c = await connection();
    let res: Response;
    try {
      res = await fetch(`${baseURL(c)}${base(id)}/raw?path=${enc(path)}`, {
        headers: { Authorization: `Bearer ${c.token}` },
        signal,
        cache: "no-store",
      });
    } catch (e) {
      if (signal?.aborted) throw e;
      forgetConnection();
      reachability.set(false);
      throw new ApiError("server_not_running", 0);
    }
    if (!res.ok) {
      const body = (await res.json().catch(() => ({}))) as { code?: unknown };
      throw new ApiError(typeof body.code === "string" ? body.code : "request_failed", res.status);
    }
    return res.blob();
  },
};

export const repoKeys = {
  all: (id: string) => ["projects", id, "repo"] as const,
  status: (id: string) => ["projects", id, "repo", "status"] as const,
  diff: (id: string, path: string, side: DiffSide) => ["projects", id, "repo", "diff", path, side] as const,
  log: (id: string) => ["projects", id, "repo", "log"] as const,
  commit: (id: string, sha: string) => ["projects", id, "repo", "commit", sha] as const,
  files: (id: string) => ["projects", id, "repo", "files"] as const,
  file: (id: string, path: string) => ["projects", id, "repo", "file", path] as const,
};
