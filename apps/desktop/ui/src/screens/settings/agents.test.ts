import { describe, expect, it } from "vitest";
import { agentRow, agentRows } from "./agents";

describe("agentRow", () => {
  it("reads an installed, signed-in agent", () => {
    const r = agentRow({
      id: "claude",
      binary_path: "/usr/bin/claude",
      auth: { logged_in: true, method: "oauth" },
      models: [{ id: "sonnet", version: "claude-sonnet-4", is_default: true }, { id: "opus" }],
    });
    expect(r).toMatchObject({ title: "Claude Code", installed: true, signedIn: true, hint: null, version: "claude-sonnet-4" });
  });
  it("gives the sign-in hint when signed out, also from JSON text", () => {
    const r = agentRow({ id: "codex", binary_path: "/bin/codex", auth: '{"logged_in":false}' });
    expect(r.signedIn).toBe(false);
    expect(r.hint).toContain("codex login");
  });
  it("treats a run refused for sign-in as signed out, with its detail", () => {
    const r = agentRow({
      id: "claude",
      binary_path: "/bin/claude",
      auth: { logged_in: true },
      status: { code: "auth_required", at: "2026-01-01T00:00:00Z", detail: "token expired" },
    });
    expect(r.signedIn).toBe(false);
    expect(r.hint).toMatch(/claude auth login.*token expired/);
  });
  it("lists the expected agents the runner did not find", () => {
    const rows = agentRows([{ id: "claude", binary_path: "/bin/claude" }]);
    expect(rows.map((r) => [r.id, r.installed])).toEqual([
      ["claude", true],
      ["codex", false],
    ]);
  });
});
