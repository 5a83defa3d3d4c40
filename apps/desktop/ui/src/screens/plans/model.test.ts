import type { Plan } from "../../api/plans";
import { actionsFor, applyTaskUpdate, board, groupPlans, reviewNote } from "./model";
import { applyUpdates } from "./live";
import { fileLines, patchSides } from "../../ui/patch";

function plan(over: Partial<Plan>): Plan {
  return {
    id: "p1",
    thread_id: "a1",
    project_id: "pr",
    status: "ready",
    revision: 1,
    pipeline: 2,
    brief: null,
    plan: null,
    validation: null,
    team_snapshot: null,
    work: null,
    tasks: null,
    messages: null,
    automation: {},
    created_at: "2026-01-01T00:00:00Z",
    updated_at: "2026-01-01T00:00:00Z",
    ...over,
  };
}

describe("plan groups", () => {
  it("orders groups and puts an unknown status with the plans in work", () => {
    const groups = groupPlans([
      plan({ id: "v", status: "verified" }),
      plan({ id: "w", status: "working", updated_at: "2026-01-02T00:00:00Z" }),
      plan({ id: "x", status: "some_new_state", updated_at: "2026-01-03T00:00:00Z" }),
      plan({ id: "r", status: "ready" }),
    ]);
    expect(groups.map((g) => [g.group.id, g.plans.map((p) => p.id)])).toEqual([
      ["attention", ["r"]],
      ["work", ["x", "w"]],
      ["verified", ["v"]],
    ]);
  });
});

describe("actions", () => {
  const cases: Array<[string, Partial<Plan>, string[], string[]]> = [
    ["brief ready", { status: "brief_ready" }, ["edit_brief", "explore", "cancel"], ["start", "merge"]],
    ["ready", { status: "ready" }, ["start", "revise", "lead", "cancel"], ["dequeue", "decide"]],
    ["queued", { status: "queued" }, ["dequeue", "cancel"], ["start"]],
    ["blocked with options", { status: "blocked", work: { decision: { options: ["retry", "stop"] } } as Plan["work"] }, ["decide", "message"], ["start"]],
    ["blocked without options", { status: "blocked" }, ["message"], ["decide"]],
    ["verified", { status: "verified" }, ["merge", "followup"], ["cancel", "message"]],
    ["verified and merged", { status: "verified", work: { merged: { commit: "c", at: "t" } } as Plan["work"] }, ["followup"], ["merge"]],
    ["cancelled", { status: "cancelled" }, [], ["cancel", "start", "followup"]],
  ];
  it.each(cases)("%s", (_, over, has, hasNot) => {
    const a = actionsFor(plan(over));
    for (const x of has) expect(a.has(x as never), x).toBe(true);
    for (const x of hasNot) expect(a.has(x as never), x).toBe(false);
  });
});

describe("board", () => {
  const p = plan({
    plan: { tasks: [{ id: "T1" }, { id: "T2" }, { id: "T3" }, { id: "T4" }] },
    tasks: [
      { task_id: "T1", status: "developing", round: 0, worker_id: "w2", commits: [], evidence: {} },
      { task_id: "T2", status: "checking", round: 0, worker_id: "w2", commits: [], evidence: {} },
      { task_id: "T3", status: "done", round: 1, worker_id: "w2", commits: ["abc"], evidence: {} },
    ],
  });

  it("lays tasks out by their work state, a task without one waiting", () => {
    const b = board(p);
    const ids = (c: string) => b.get(c)!.map((x) => x.task.id);
    expect(ids("developer")).toEqual(["T1"]);
    expect(ids("checks")).toEqual(["T2"]);
    expect(ids("integrated")).toEqual(["T3"]);
    expect(ids("waiting")).toEqual(["T4"]);
  });

  it("folds a task update into its plan, keeping commits, and leaves a repeat alone", () => {
    const moved = applyTaskUpdate(p, { plan_id: "p1", task_id: "T1", status: "reviewing", round: 0, worker_id: "w2", evidence: {} });
    expect(board(moved).get("review")!.map((x) => x.task.id)).toEqual(["T1"]);
    expect(applyTaskUpdate(moved, { plan_id: "p1", task_id: "T1", status: "reviewing", round: 0, worker_id: "w2", evidence: {} })).toBe(moved);
    const done = applyTaskUpdate(p, { plan_id: "p1", task_id: "T3", status: "done", round: 2 });
    expect(done.tasks!.find((t) => t.task_id === "T3")!.commits).toEqual(["abc"]);
    const fresh = applyTaskUpdate(p, { plan_id: "p1", task_id: "T4", status: "developing" });
    expect(board(fresh).get("developer")!.map((x) => x.task.id)).toEqual(["T1", "T4"]);
    expect(applyTaskUpdate(p, { plan_id: "other", task_id: "T1", status: "done" })).toBe(p);
  });
});

describe("a frame's task moves", () => {
  it("applies them in order and keeps the page when none changes it", () => {
    const p = plan({ plan: { tasks: [{ id: "T1" }, { id: "T2" }] }, tasks: [] });
    const page = { plans: [p, plan({ id: "p2" })], truncated: false };
    const next = applyUpdates(page, [
      { plan_id: "p1", task_id: "T1", status: "developing" },
      { plan_id: "p1", task_id: "T2", status: "checking" },
      { plan_id: "p1", task_id: "T1", status: "reviewing" },
    ]);
    expect(next.plans[0]!.tasks!.map((t) => [t.task_id, t.status])).toEqual([["T1", "reviewing"], ["T2", "checking"]]);
    // The plan no update names is the same record, so its view does not draw.
    expect(next.plans[1]).toBe(page.plans[1]);
    expect(applyUpdates(page, [{ plan_id: "elsewhere", task_id: "T1", status: "done" }])).toBe(page);
  });
});

describe("diff comments", () => {
  const patch = [
    "diff --git a/README.md b/README.md",
    "--- a/README.md",
    "+++ b/README.md",
    "@@ -1,2 +1,3 @@",
    " # tool",
    "-old",
    "+new",
    "+more",
    "@@ -10,1 +11,2 @@",
    " ten",
    "+eleven",
    "\\ No newline at end of file",
    "",
  ].join("\n");

  it("splits a patch into its sides with the file's line numbers", () => {
    const s = patchSides(patch);
    expect(s.original).toBe("# tool\nold\nten\n");
    expect(s.modified).toBe("# tool\nnew\nmore\nten\neleven\n");
    expect(s.newLines).toEqual([1, 2, 3, 11, 12]);
    expect(fileLines(s, 5, 2)).toEqual({ from: 2, to: 12, code: "new\nmore\nten\neleven" });
    expect(fileLines(s, 4, 4)).toEqual({ from: 11, to: 11, code: "ten" });
    // The empty line after the last one counts as the last one.
    expect(fileLines(s, 6, 6)).toEqual({ from: 12, to: 12, code: "eleven" });
  });

  it("names the file, the lines and the code in the note to the lead", () => {
    expect(reviewNote({ file: "a.ts", from: 3, to: 3, code: "x()\n", text: " why? ", lane: "T1" })).toBe(
      "Review comment on a.ts, line 3 (task T1):\n```\nx()\n```\nwhy?",
    );
    // Code that holds a fence itself is fenced with a longer one.
    expect(reviewNote({ file: "r.md", from: 1, to: 2, code: "```js\n```", text: "t" })).toBe(
      "Review comment on r.md, lines 1-2:\n````\n```js\n```\n````\nt",
    );
  });
});
