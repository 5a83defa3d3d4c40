import { describe, expect, it } from "vitest";
import type { Commit, RepoStatus } from "../../api/repo";
import { fileTree, follow, formatSize, gitHint, joinPages, nextSkip, outcome, shownAs, tracking, visibleRows } from "./model";

const commit = (n: number): Commit => ({ sha: `c${n}`, subject: `s${n}`, author: "a", time: n });
const page = (from: number, count: number) => ({ commits: Array.from({ length: count }, (_, i) => commit(from + i)) });

const status = (over: Partial<RepoStatus>): RepoStatus => ({
  head: "abc",
  branch: "main",
  upstream: "origin/main",
  ahead: 0,
  behind: 0,
  staged: [],
  unstaged: [],
  ...over,
});
const change = (path: string) => ({ path, kind: "M", added: 1, deleted: 0 });

describe("history pages", () => {
  it.each([
    ["no page yet", [], undefined],
    ["one short page", [page(0, 3)], undefined],
    ["one full page", [page(0, 100)], 100],
    ["two full pages", [page(0, 100), page(100, 100)], 200],
    ["a full page after which the history ends", [page(0, 100), page(100, 0)], undefined],
  ])("%s", (_name, pages, want) => {
    expect(nextSkip(pages)).toBe(want);
  });

  it("lists a commit pushed onto the next page once", () => {
    // A commit made between two pages moves the first page's last commit down.
    const list = joinPages([page(0, 3), { commits: [commit(2), commit(3)] }]);
    expect(list.map((c) => c.sha)).toEqual(["c0", "c1", "c2", "c3"]);
  });
});

describe("file tree", () => {
  const tree = fileTree(["src/b.ts", "README.md", "src/a/x.ts", "a.txt", "src/a.ts", "src/a/x.ts"]);

  it("puts folders first, each level by name, and a path once", () => {
    const names = (nodes: typeof tree): unknown[] => nodes.map((n) => (n.children ? [n.name, names(n.children)] : n.name));
    expect(names(tree)).toEqual([["src", [["a", ["x.ts"]], "a.ts", "b.ts"]], "README.md", "a.txt"]);
    expect(tree[0]!.children![0]!.children![0]!.path).toBe("src/a/x.ts");
  });

  it("draws a folder's children only while it is open", () => {
    const rows = (open: string[]) => visibleRows(tree, new Set(open)).map((r) => `${r.depth}:${r.node.path}`);
    expect(rows([])).toEqual(["0:src", "0:README.md", "0:a.txt"]);
    expect(rows(["src"])).toEqual(["0:src", "1:src/a", "1:src/a.ts", "1:src/b.ts", "0:README.md", "0:a.txt"]);
    // An open folder inside a closed one stays hidden.
    expect(rows(["src/a"])).toEqual(["0:src", "0:README.md", "0:a.txt"]);
    expect(rows(["src", "src/a"])).toContain("2:src/a/x.ts");
  });
});

describe("the viewer", () => {
  const file = (path: string, over: object = {}) => ({ path, size: 10, binary: false, text: "x", truncated: false, ...over });
  it.each([
    ["a text file", file("a.ts"), { as: "text", cut: false }],
    ["a file larger than the read", file("big.log", { size: 50 << 20, truncated: true }), { as: "text", cut: true }],
    ["an image, by its extension", file("logo.PNG", { binary: true }), { as: "image", tooBig: false }],
    ["an image too large to draw", file("huge.jpg", { binary: true, size: 50 << 20 }), { as: "image", tooBig: true }],
    ["other binary content", file("app.bin", { binary: true }), { as: "binary" }],
    ["a dot file is no extension", file(".png"), { as: "text", cut: false }],
  ])("shows %s", (_name, f, want) => {
    expect(shownAs(f)).toEqual(want);
  });
});

describe("the selected change", () => {
  it.each([
    ["stays where it is", { path: "a", staged: false }, status({ unstaged: [change("a")] }), { path: "a", staged: false }],
    ["follows a file just staged", { path: "a", staged: false }, status({ staged: [change("a")], unstaged: [change("b")] }), { path: "a", staged: true }],
    ["follows a file just unstaged", { path: "a", staged: true }, status({ unstaged: [change("a")] }), { path: "a", staged: false }],
    ["falls to the first change when its file was committed", { path: "a", staged: true }, status({ unstaged: [change("b")] }), { path: "b", staged: false }],
    ["falls to the staged list when nothing else changed", null, status({ staged: [change("c")] }), { path: "c", staged: true }],
    ["is none on a clean tree", { path: "a", staged: true }, status({}), null],
  ])("%s", (_name, sel, s, want) => {
    expect(follow(sel, s)).toEqual(want);
  });
});

describe("sentences", () => {
  it.each([
    [status({}), "main, up to date with origin/main"],
    [status({ ahead: 2, behind: 1 }), "main, 2 ahead and 1 behind of origin/main"],
    [status({ upstream: "" }), "main, not pushed yet"],
    [status({ branch: "" }), "Detached at abc"],
    [status({ branch: "", head: "" }), "No commits yet"],
  ])("tracking %#", (s, want) => {
    expect(tracking(s)).toBe(want);
  });

  it("says what a pull or push left", () => {
    expect(outcome("push", status({}))).toBe("Pushed to origin/main.");
    expect(outcome("pull", status({ behind: 3 }))).toBe("Pulled; 3 commits still behind origin/main.");
  });
});

describe("sizes", () => {
  it.each([
    [512, "512 B"],
    [1024 * 1024, "1 MB"],
    [1536, "1.5 KB"],
    [(50 << 20) + 70, "50 MB"],
  ])("%d bytes", (n, want) => {
    expect(formatSize(n)).toBe(want);
  });
});

describe("git's refusals", () => {
  it.each([
    ["push", " ! [rejected]        main -> main (fetch first)\nerror: failed to push some refs", /pull them first/],
    ["push", " ! [rejected]        main -> main (non-fast-forward)", /pull them first/],
    ["pull", "fatal: Not possible to fast-forward, aborting.", /only a fast-forward pull/],
    ["push", "fatal: 'origin' does not appear to be a git repository", null],
    ["pull", undefined, null],
  ] as const)("%s: %s", (action, detail, want) => {
    const got = gitHint(action, detail);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatch(want);
  });
});
