import { describe, expect, it } from "vitest";
import type { Envelope } from "../../api/types";
import { activeRun, addEnvelopes, emptyThread, rowsOf, runsInOrder, type TextItem, type ToolItem } from "./reducer";

let cursor = 0;
function env(run: string, seq: number, type: string, payload: unknown = {}, id?: string): Envelope {
  cursor += 1;
  return {
    event_id: id ?? `${run}:${seq}`,
    run_id: run,
    thread_id: "t1",
    server_cursor: cursor,
    seq,
    type,
    payload,
  } as Envelope;
}

// One run as the runner tells it: accepted, two deltas, a tool, a permission.
function script(run = "R1"): Envelope[] {
  return [
    env(run, 0, "run.accepted", { text: "read it", provider: "claude", attachments: [{ id: "a1", name: "x.txt", mime: "text/plain", size: 3, kind: "text" }] }, `srv:${run}:0`),
    env(run, 1, "run.started", { provider: "claude", model: "m1" }),
    env(run, 2, "message.started", { message_id: "m", role: "assistant" }),
    env(run, 3, "message.delta", { message_id: "m", part_id: "m:0", text: "Hello " }),
    env(run, 4, "message.delta", { message_id: "m", part_id: "m:0", text: "world" }),
    env(run, 5, "tool.started", { tool_call_id: "tu", message_id: "m", name: "Bash" }),
    env(run, 6, "tool.updated", { tool_call_id: "tu", args: { command: "ls" } }),
    env(run, 7, "permission.required", { request_id: "p1", summary: "Bash", supported: true, tool: "Bash", detail: "ls" }),
    env(run, 8, "permission.resolved", { request_id: "p1", decision: "allow", by: "user" }),
    env(run, 9, "tool.completed", { tool_call_id: "tu", status: "ok", output: "a\nb", shell: { command: "ls", exit_code: 0 } }),
    env(run, 10, "usage.updated", { cost_usd: 0.01, cumulative: true, input_tokens: 10, output_tokens: 2 }),
    env(run, 11, "run.completed"),
  ];
}

function text(state: ReturnType<typeof emptyThread>, run = "R1"): string {
  const v = runsInOrder(state).find((r) => r.id === run)!;
  return v.items.filter((i): i is TextItem => i.kind === "text").map((t) => t.text).join("|");
}

describe("thread reducer", () => {
  it("folds a run told in order", () => {
    const s = addEnvelopes(emptyThread(), script());
    const [run] = runsInOrder(s);
    expect(run!.status).toBe("completed");
    expect(run!.text).toBe("read it");
    expect(run!.attachments.map((a) => a.name)).toEqual(["x.txt"]);
    expect(text(s)).toBe("Hello world");
    const t = run!.items.find((i): i is ToolItem => i.kind === "tool")!;
    expect(t).toMatchObject({ name: "Bash", args: { command: "ls" }, output: "a\nb", status: "ok", exitCode: 0 });
    expect(run!.items.find((i) => i.kind === "permission")).toMatchObject({ decision: "allow", by: "user" });
    expect(run!.usage).toEqual({ costUsd: 0.01, inputTokens: 10, outputTokens: 2 });
    expect(rowsOf([run!]).map((r) => r.kind)).toEqual(["user", "item", "item", "item", "footer"]);
  });

  it.each([
    ["shuffled", (l: Envelope[]) => [l[0]!, l[4]!, l[1]!, l[3]!, l[2]!, ...l.slice(5)]],
    ["reversed", (l: Envelope[]) => [...l].reverse()],
    ["each twice", (l: Envelope[]) => l.flatMap((e) => [e, { ...e }])],
    ["history then an overlapping replay", (l: Envelope[]) => [...l.slice(0, 8), ...l.slice(3)]],
  ])("gives the same view when the envelopes come %s", (_name, order) => {
    const list = script();
    const want = runsInOrder(addEnvelopes(emptyThread(), list))[0];
    const got = runsInOrder(addEnvelopes(emptyThread(), order(list)))[0];
    expect(got).toEqual(want);
  });

  it("gives the same view when each envelope comes in its own batch, out of order", () => {
    const list = script();
    let s = emptyThread();
    for (const e of [list[0]!, list[1]!, list[4]!, list[3]!, list[2]!, ...list.slice(5), list[3]!]) s = addEnvelopes(s, [e]);
    expect(text(s)).toBe("Hello world");
    expect(runsInOrder(s)[0]!.status).toBe("completed");
  });

  it("keeps earlier states unchanged (a memoised row sees only its own change)", () => {
    const list = script();
    const a = addEnvelopes(emptyThread(), list.slice(0, 4));
    const before = runsInOrder(a)[0]!;
    const firstText = before.items[0];
    const b = addEnvelopes(a, [list[4]!]);
    expect(text(a)).toBe("Hello ");
    expect(text(b)).toBe("Hello world");
    expect(before.items[0]).toBe(firstText);
    expect(addEnvelopes(b, [list[4]!])).toBe(b);
  });

  it("lets a snapshot replace the part's text and later deltas extend it", () => {
    const s = addEnvelopes(emptyThread(), [
      env("R", 1, "message.delta", { message_id: "m", part_id: "p", text: "Hel" }),
      env("R", 2, "message.snapshot", { message_id: "m", part_id: "p", text: "Hello", content_revision: 1, covers_seq: 1 }),
      env("R", 3, "message.delta", { message_id: "m", part_id: "p", text: "!" }),
    ]);
    expect(text(s, "R")).toBe("Hello!");
  });

  it("ends a run interrupted by a restart and takes nothing from it afterwards", () => {
    const list = script("R2").slice(0, 8);
    const interrupted = env("R2", 8, "run.interrupted", { code: "server_restarted" }, "srv:R2:recovery");
    const late = env("R2", 9, "message.delta", { message_id: "m", part_id: "m:0", text: " late" });
    const s = addEnvelopes(emptyThread(), [...list, interrupted, late]);
    const run = runsInOrder(s)[0]!;
    expect(run.status).toBe("interrupted");
    expect(run.failure).toEqual({ code: "server_restarted", detail: "" });
    expect(text(s, "R2")).toBe("Hello world");
    // The unanswered request ended with the run: no card offers an answer.
    expect(run.items.find((i) => i.kind === "permission")).toMatchObject({ decision: "expired" });
    expect(activeRun(s)).toBeUndefined();
  });

  it("keeps the terminal status once a run ended, whatever arrives late", () => {
    const list = script();
    const s = addEnvelopes(emptyThread(), [list[0]!, list[11]!, list[1]!]);
    expect(runsInOrder(s)[0]!.status).toBe("completed");
  });

  it("orders runs by their first envelope and finds the running one", () => {
    const b = script("B");
    const a = script("A").slice(0, 11);
    const s = addEnvelopes(emptyThread(), [...b, ...a]);
    expect(runsInOrder(s).map((r) => r.id)).toEqual(["B", "A"]);
    expect(activeRun(s)?.id).toBe("A");
  });

  it("folds a thinking block into one item that ends when the block does", () => {
    const s = addEnvelopes(emptyThread(), [
      env("T", 1, "reasoning.updated", { active: true, estimated_tokens: null }),
      env("T", 2, "reasoning.updated", { active: true, estimated_tokens: 40 }),
      env("T", 3, "reasoning.updated", { active: false, estimated_tokens: 40 }),
      env("T", 4, "message.delta", { message_id: "m", part_id: "p", text: "ok" }),
      env("T", 5, "reasoning.updated", { active: true, estimated_tokens: 5 }),
    ]);
    const items = runsInOrder(s)[0]!.items;
    expect(items.map((i) => i.kind)).toEqual(["reasoning", "text", "reasoning"]);
    expect(items[0]).toMatchObject({ active: false, tokens: 40 });
    expect(items[2]).toMatchObject({ active: true, tokens: 5 });
  });

  it("sums usage that is not cumulative", () => {
    const s = addEnvelopes(emptyThread(), [
      env("U", 1, "usage.updated", { cost_usd: 0.5, input_tokens: 3, output_tokens: null }),
      env("U", 2, "usage.updated", { cost_usd: 0.25, cumulative: false, input_tokens: 2, output_tokens: 4 }),
    ]);
    expect(runsInOrder(s)[0]!.usage).toEqual({ costUsd: 0.75, inputTokens: 5, outputTokens: 4 });
  });
});
