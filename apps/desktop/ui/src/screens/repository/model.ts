// What the repository screen works out from the routes' answers: where the
// next history page starts, the file list as a tree, how a file is shown,
// and the sentences for a change and for a pull's or push's outcome.
import type { Commit, FileText, RepoStatus } from "../../api/repo";

// The log route answers at most this many commits a page.
export const logPage = 100;

// The skip of the page after these, or undefined when the last page was not
// full and the history has no more.
export function nextSkip(pages: ReadonlyArray<{ commits: Commit[] }>): number | undefined {
  const last = pages[pages.length - 1];
  if (!last || last.commits.length < logPage) return undefined;
  return pages.reduce((n, p) => n + p.commits.length, 0);
}

// The pages as one list; a commit that a new commit pushed onto the next
// page is listed once.
export function joinPages(pages: ReadonlyArray<{ commits: Commit[] }>): Commit[] {
  const seen = new Set<string>();
  const out: Commit[] = [];
  for (const p of pages) {
    for (const c of p.commits) {
      if (seen.has(c.sha)) continue;
      seen.add(c.sha);
      out.push(c);
    }
  }
  return out;
}

export interface TreeNode {
  name: string;
  // The path from the project's folder; a folder's has no trailing slash.
  path: string;
  children?: TreeNode[];
}

// The paths as folders and files, folders first, each level by name.
export function fileTree(paths: readonly string[]): TreeNode[] {
  interface Dir {
    dirs: Map<string, Dir>;
    files: string[];
  }
  const root: Dir = { dirs: new Map(), files: [] };
  for (const p of paths) {
    const parts = p.split("/").filter(Boolean);
    if (parts.length === 0) continue;
    let at = root;
    for (const part of parts.slice(0, -1)) {
      let next = at.dirs.get(part);
      if (!next) {
        next = { dirs: new Map(), files: [] };
        at.dirs.set(part, next);
      }
      at = next;
    }
    at.files.push(parts[parts.length - 1]!);
  }
  const byName = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  const build = (d: Dir, prefix: string): TreeNode[] => [
    ...[...d.dirs.keys()].sort(byName).map((name) => ({
      name,
      path: prefix + name,
      children: build(d.dirs.get(name)!, `${prefix}${name}/`),
    })),
    ...[...new Set(d.files)].sort(byName).map((name) => ({ name, path: prefix + name })),
  ];
  return build(root, "");
}

const imageTypes = new Set(["png", "jpg", "jpeg", "gif", "webp", "bmp", "ico", "avif", "svg"]);

// The server reads at most this much of a file for the viewer.
export const fileRead = 1024 * 1024;

// Images larger than this are not fetched for the viewer.
export const imageLimit = 20 * 1024 * 1024;

export function extension(path: string): string {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export type Shown =
  | { as: "image"; tooBig: boolean }
  | { as: "binary" }
  | { as: "text"; cut: boolean };

export function shownAs(f: FileText): Shown {
  if (imageTypes.has(extension(f.path))) return { as: "image", tooBig: f.size > imageLimit };
  if (f.binary) return { as: "binary" };
  return { as: "text", cut: f.truncated };
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v >= 10 ? Math.round(v) : v.toFixed(1).replace(/\.0$/, "")} ${units[i]}`;
}

const kinds: Record<string, string> = {
  M: "modified",
  A: "added",
  D: "deleted",
  R: "renamed",
  C: "copied",
  T: "type changed",
  U: "conflict",
};

export function kindLabel(kind: string): string {
  return kinds[kind] ?? kind;
}

// Where the branch stands against its upstream, as a sentence.
export function tracking(s: RepoStatus): string {
  if (!s.branch) return s.head ? `Detached at ${s.head.slice(0, 8)}` : "No commits yet";
  if (!s.upstream) return `${s.branch}, not pushed yet`;
  if (s.ahead === 0 && s.behind === 0) return `${s.branch}, up to date with ${s.upstream}`;
  const parts: string[] = [];
  if (s.ahead) parts.push(`${s.ahead} ahead`);
  if (s.behind) parts.push(`${s.behind} behind`);
  return `${s.branch}, ${parts.join(" and ")} of ${s.upstream}`;
}

export function outcome(action: "pull" | "push", s: RepoStatus): string {
  const where = s.upstream || "the remote";
  if (action === "push") return s.ahead === 0 ? `Pushed to ${where}.` : `Pushed; ${s.ahead} commits still ahead of ${where}.`;
  return s.behind === 0 ? `Pulled from ${where}; up to date.` : `Pulled; ${s.behind} commits still behind ${where}.`;
}

export interface Selected {
  path: string;
  staged: boolean;
}

// The change to show after the status moved on: the same side of the same
// file when it is still there, else its other side (it was just staged or
// unstaged), else the first change listed.
export function follow(sel: Selected | null, s: RepoStatus): Selected | null {
  const has = (staged: boolean, path: string) => (staged ? s.staged : s.unstaged).some((c) => c.path === path);
  if (sel) {
    if (has(sel.staged, sel.path)) return sel;
    if (has(!sel.staged, sel.path)) return { path: sel.path, staged: !sel.staged };
  }
  const first = s.unstaged[0] ?? s.staged[0];
  if (!first) return null;
  return { path: first.path, staged: s.unstaged.length === 0 };
}

export interface Row {
  node: TreeNode;
  depth: number;
}

// The tree's rows as drawn: a folder's children follow it while it is open.
export function visibleRows(tree: readonly TreeNode[], open: ReadonlySet<string>): Row[] {
  const out: Row[] = [];
  const walk = (nodes: readonly TreeNode[], depth: number) => {
    for (const node of nodes) {
      out.push({ node, depth });
      if (node.children && open.has(node.path)) walk(node.children, depth + 1);
    }
  };
  walk(tree, 0);
  return out;
}

// What to do next about a refusal git explained on its standard error.
export function gitHint(action: "pull" | "push", detail: string | undefined): string | null {
  if (!detail) return null;
  if (action === "push" && /\[rejected\]|non-fast-forward|fetch first/.test(detail)) {
    return "The remote has commits this branch lacks: pull them first, then push again.";
  }
  if (action === "pull" && /Not possible to fast-forward|diverging|have diverged/i.test(detail)) {
    return "This branch and its upstream have both moved on: only a fast-forward pull is made here, so merge or rebase them first.";
  }
  return null;
}
