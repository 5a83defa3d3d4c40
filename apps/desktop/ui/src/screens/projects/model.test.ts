import { describe, expect, it } from "vitest";
import type { Inspection } from "../../api/types";
import { canAdd, detectedCommands, gitSummary, pathProblem, verdict } from "./model";

describe("pathProblem", () => {
  it.each([
    ["", "Type the folder's path."],
    ["   ", "Type the folder's path."],
    ["code/app", "Type a full path, starting with / or ~/."],
    ["./app", "Type a full path, starting with / or ~/."],
    ["~user/app", "Type a full path, starting with / or ~/."],
    ["/srv/app", null],
    ["  /srv/app  ", null],
    ["~", null],
    ["~/code/app", null],
  ])("%j", (text, want) => expect(pathProblem(text)).toBe(want));
});

describe("verdict", () => {
  const base: Inspection = { path: "/p", name: "p", exists: true, readable: true, git: null, project_id: null };
  it.each<[string, Partial<Inspection>, string, boolean, RegExp]>([
    ["missing", { exists: false, readable: false }, "missing", false, /no folder/],
    ["unreadable", { readable: false }, "unreadable", false, /cannot be read/],
    ["already a project", { project_id: "p1", git: { branch: "main", dirty: 0 } }, "existing", false, /already a project/],
    ["plain folder", {}, "folder", true, /Not a git repository/],
    ["clean repository", { git: { branch: "main", dirty: 0 } }, "repository", true, /^Git repository on branch main\.$/],
    ["dirty repository", { git: { branch: "dev", dirty: 1 } }, "repository", true, /1 uncommitted change\./],
    ["detached", { git: { branch: "HEAD", dirty: 3 } }, "repository", true, /detached checkout, 3 uncommitted changes/],
  ])("%s", (_n, over, kind, addable, text) => {
    const v = verdict({ ...base, ...over });
    expect(v.kind).toBe(kind);
    expect(canAdd(v)).toBe(addable);
    expect(v.text).toMatch(text);
  });
});

describe("project facts", () => {
  it("lists the detected commands with their marker files", () => {
    expect(
      detectedCommands({ setup_command_auto: "npm ci", setup_command_auto_source: "package.json", gate_command_auto: "", gate_command_auto_source: "" }),
    ).toEqual([{ label: "Setup", command: "npm ci", source: "package.json" }]);
  });
  it.each([
    [{ missing: true, git: { branch: "main", dirty: 0 } }, "folder missing"],
    [{ missing: false, git: null }, "not a repository"],
    [{ missing: false, git: { branch: "main", dirty: 2 } }, "main · 2 changed"],
    [{ missing: false, git: { branch: "HEAD", dirty: 0 } }, "detached"],
  ])("%j", (p, want) => expect(gitSummary(p)).toBe(want));
});
