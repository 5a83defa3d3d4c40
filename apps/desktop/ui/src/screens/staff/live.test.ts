import { describe, expect, it } from "vitest";
import type { Notice } from "./api";
import { NoticeTracker, osNotice } from "./live";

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
