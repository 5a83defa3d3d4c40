import { describe, expect, it } from "vitest";
import { openDecision } from "./uiopen";

describe("following an agent's ui.open", () => {
  const now = Date.parse("2026-01-01T00:00:00Z");
  const live = "2026-01-01T00:00:09.5+00:00";
  it.each([
    ["the open project's screen", { project_id: "p1", screen: "team", expires_at: live }, "p1", { kind: "go", screen: "team", project: "p1" }],
    ["a draft thread while no project is open", { project_id: "drafts", screen: "chat", expires_at: live }, null, { kind: "go", screen: "chat", project: "drafts" }],
    ["another project", { project_id: "p2", screen: "db", expires_at: live }, "p1", { kind: "notice", screen: "db", project: "p2" }],
    ["a request past its life", { project_id: "p1", screen: "team", expires_at: "2025-12-31T23:59:59Z" }, "p1", null],
    ["a request without a life", { project_id: "p1", screen: "team" }, "p1", null],
    ["an unknown screen", { project_id: "p1", screen: "Settings", expires_at: live }, "p1", null],
  ])("%s", (_name, payload, current, want) => {
    expect(openDecision(payload, current, now)).toEqual(want);
  });

  it("follows a request made after the page opened, not one from before it", () => {
    const request = { project_id: "p1", screen: "team", expires_at: live };
    // Made at 23:59:59.5, ten seconds before it expires.
    expect(openDecision(request, "p1", now, Date.parse("2025-12-31T23:59:59Z"))).toEqual({ kind: "go", screen: "team", project: "p1" });
    expect(openDecision(request, "p1", now, Date.parse("2026-01-01T00:00:00Z"))).toBeNull();
  });
});
