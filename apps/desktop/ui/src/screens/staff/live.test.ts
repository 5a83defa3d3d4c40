import { describe, expect, it } from "vitest";
import type { Notice } from "./api";
import { MessageCalls, NoticeTracker, osNotice } from "./live";

const notice = (id: string, seen = false): Notice => ({
  id,
  agent_id: "a1",
  title: `t${id}`,
  body: "b",
  created_at: "2026-12-29T10:00:00Z",
  seen_at: seen ? "2026-12-29T10:01:00Z" : null,
  agent_name: "Scout",
  project_id: "p1",
});

describe("staff notices announced", () => {
  it("announces only what came after the first read, once, and never a seen one", () => {
    const t = new NoticeTracker();
    expect(t.fresh([notice("1")])).toEqual([]);
    expect(t.fresh([notice("2"), notice("1")]).map((n) => n.id)).toEqual(["2"]);
    expect(t.fresh([notice("2"), notice("1")])).toEqual([]);
    expect(t.fresh([notice("3", true), notice("2")])).toEqual([]);
  });

  it("groups a system notification by agent", () => {
    expect(osNotice(notice("9"))).toMatchObject({ id: "staff:9", title: "t9", subtitle: "Scout", group: "staff:a1" });
  });
});

describe("a message an agent sends mid-run", () => {
  const env = (type: string, payload: unknown, run_id = "r1") => ({ type, payload, run_id });

  it("is told by the end of its send_message call, whatever the tool's prefix, and only once", () => {
    const calls = new MessageCalls();
    expect(calls.sent(env("tool.started", { tool_call_id: "c1", name: "mcp__morvalix__send_message" }))).toBe(false);
    expect(calls.sent(env("tool.started", { tool_call_id: "c2", name: "Bash" }))).toBe(false);
    expect(calls.sent(env("tool.started", { tool_call_id: "c3", name: "send_message" }))).toBe(false);
    expect(calls.sent(env("tool.completed", { tool_call_id: "c2", status: "ok" }))).toBe(false);
    expect(calls.sent(env("tool.completed", { tool_call_id: "c1", status: "ok" }))).toBe(true);
    expect(calls.sent(env("tool.completed", { tool_call_id: "c1", status: "ok" }))).toBe(false);
    // The same call id in another run is another call.
    expect(calls.sent(env("tool.completed", { tool_call_id: "c3" }, "r2"))).toBe(false);
    expect(calls.sent(env("tool.completed", { tool_call_id: "c3" }))).toBe(true);
  });

  it("is not taken from a tool whose name only contains the words", () => {
    const calls = new MessageCalls();
    calls.sent(env("tool.started", { tool_call_id: "c1", name: "mcp__x__send_message_draft" }));
    calls.sent(env("tool.started", { tool_call_id: "c2", name: "resend_message" }));
    expect(calls.sent(env("tool.completed", { tool_call_id: "c1" }))).toBe(false);
    expect(calls.sent(env("tool.completed", { tool_call_id: "c2" }))).toBe(false);
  });
});
