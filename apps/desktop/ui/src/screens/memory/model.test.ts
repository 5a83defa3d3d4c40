import { describe, expect, it } from "vitest";
import { emptyFilter, listQuery, maxArchiveFile } from "../../api/memory";
import { memory } from "./fixture";
import { readArchive, settingsProblem, sizeProblem, textProblem, undoFor, visible } from "./model";

describe("the list's query", () => {
  it.each([
    [{}, "project_id=p1"],
    [{ q: "  ninja build " }, "project_id=p1&q=ninja+build"],
    [{ kind: "rule", scope: "global", unused: true }, "project_id=p1&kind=rule&scope=global&unused=true"],
    // Only the superseded and archived lists are paged; they ask for the largest page.
    [{ status: "superseded" }, "project_id=p1&status=superseded&limit=100"],
    [{ status: "auto" }, "project_id=p1&status=auto"],
    [{ pinned: true }, "project_id=p1"],
  ])("%j gives %s", (f, want) => {
    expect(listQuery("p1", { ...emptyFilter, ...f })).toBe(want);
  });

  it("keeps only pinned records when asked, since the route cannot", () => {
    const list = [memory({ id: "a", pinned: true }), memory({ id: "b" })];
    expect(visible(list, { ...emptyFilter, pinned: true }).map((m) => m.id)).toEqual(["a"]);
    expect(visible(list, emptyFilter)).toHaveLength(2);
  });
});

describe("drafts", () => {
  it.each([
    ["", true],
    ["   \n ", true],
    ["x".repeat(4000), false],
    ["x".repeat(4001), true],
    // Counted in code points as the server counts them: 4000 emoji are 8000 UTF-16 units.
    ["😀".repeat(4000), false],
  ])("text of %#", (text, refused) => {
    expect(textProblem(text) !== null).toBe(refused);
  });

  it.each([
    [999, true],
    [1000, false],
    [50_000, false],
    [50_001, true],
    [1500.5, true],
    [Number.NaN, true],
  ])("budget %d", (budget, refused) => {
    expect(settingsProblem({ auto: true, budget_chars: budget, suggest_provider: "", suggest_model: "" }) !== null).toBe(refused);
  });
});

describe("undo", () => {
  it.each([
    [{ type: "create" as const, created: memory({ id: "n" }) }, [{ op: "delete", id: "n" }]],
    [
      { type: "edit" as const, before: memory({ text: "old", kind: "rule" }) },
      [{ op: "patch", id: "m1", patch: { text: "old", kind: "rule" } }],
    ],
    [{ type: "pin" as const, before: memory({ pinned: true }) }, [{ op: "patch", id: "m1", patch: { pinned: true } }]],
    [{ type: "status" as const, before: memory({ status: "auto" }) }, [{ op: "patch", id: "m1", patch: { status: "auto" } }]],
    // The replacement is removed before the old record is restored and unlinked.
    [
      { type: "supersede" as const, before: memory(), replacement: "n" },
      [{ op: "delete", id: "n" }, { op: "patch", id: "m1", patch: { status: "verified", superseded_by: "" } }],
    ],
    [
      { type: "supersede" as const, before: memory({ status: "proposed" }) },
      [{ op: "patch", id: "m1", patch: { status: "proposed", superseded_by: "" } }],
    ],
  ])("of %j", (change, steps) => {
    expect(undoFor(change).steps).toEqual(steps);
  });
});

describe("archive files", () => {
  it("refuses a file over the limit by its size", () => {
    expect(sizeProblem(maxArchiveFile)).toBeNull();
    expect(sizeProblem(maxArchiveFile + 1)).toBe("memory_import_too_large");
  });

  it.each(["", "not json", "[1,2]", "null", '"text"', '{"a":1} {"b":2}', '{"a":1}, "projects": {"x": "y"}'])(
    "refuses %j, which could not be sent inside the import body as it stands",
    (text) => {
      expect(readArchive(text)).toEqual({ error: "memory_import_invalid" });
    },
  );

  it("finds the archive's projects and records and keeps its text as written", () => {
    const text = '{"schema_version":1,"projects":[{"id":"p-old","name":"Web"}],"records":[{"id":"a","weight":1.50}]}\n';
    const a = readArchive(text);
    expect(a).toEqual({ text: text.trim(), projects: [{ id: "p-old", name: "Web" }], records: 1 });
  });
});
