import { describe, expect, it } from "vitest";
import type { ToolItem } from "../chat/reducer";
import { agentProposalOf, proposalOf } from "./proposal";

const draft = { name: "Weekly digest", instructions: "", schedule: { kind: "weekly", days: [1], at: "08:00", tz: "Europe/Berlin" }, missed: "catch_up", enabled: true };
const cardText = JSON.stringify({ draft, report: "reports/weekly-digest.md", writes: ["reports/"], others: ["Prices"] });

function item(patch: Partial<ToolItem>): ToolItem {
  return { kind: "tool", id: "call_1", name: "mcp__morvalix__propose_routine", args: null, argsText: "", output: cardText, status: "ok", truncated: false, exitCode: null, ...patch };
}

describe("routine cards in a staff chat", () => {
  it("reads the card from the tool's answer", () => {
    expect(proposalOf(item({}))).toEqual({ draft, report: "reports/weekly-digest.md", writes: ["reports/"], suggested: [], others: ["Prices"] });
  });

  it("reads the card of a call whose name the stream left out", () => {
    expect(proposalOf(item({ name: "" }))?.report).toBe("reports/weekly-digest.md");
  });

  it("reads a card wrapped in the tool protocol's content list", () => {
    const wrapped = JSON.stringify([{ type: "text", text: cardText }]);
    expect(proposalOf(item({ output: wrapped }))?.draft.name).toBe("Weekly digest");
  });

  it.each([
    ["another tool", { name: "mcp__morvalix__send_message" }],
    ["a refused proposal", { status: "error" as const, output: "staff_invalid: routine draft: unknown member" }],
    ["a call still running", { status: "running" as const, output: "" }],
    ["an answer that is no card", { output: '{"draft":{"name":5},"others":[]}' }],
    ["a card without its other routines", { output: JSON.stringify({ draft, report: "r.md" }) }],
    ["text that is no JSON", { output: "done" }],
  ])("shows no card for %s", (_name, patch) => {
    expect(proposalOf(item(patch))).toBeNull();
  });
});

describe("agent cards in the builder", () => {
  const agentDraft = { name: "Shoes", provider: "claude", instructions: "Watch shoe prices.", schedule: { kind: "daily", at: "09:00", tz: "UTC" }, missed: "catch_up", max_runs_per_day: 24, max_minutes: 20, enabled: true, project_id: "p1" };
  const text = JSON.stringify({ draft: agentDraft, project: "shop", suggested: ["schedule"], missing: [{ kind: "integration", integration: "telegram" }], note: "" });

  it("reads the card with what is still missing", () => {
    const c = agentProposalOf(item({ name: "mcp__morvalix__propose_agent", output: text }));
    expect(c?.draft).toEqual(agentDraft);
    expect(c?.missing).toEqual([{ kind: "integration", integration: "telegram" }]);
  });

  it.each([
    ["a routine card", { name: "mcp__morvalix__propose_routine", output: text }],
    ["a draft without a provider", { name: "mcp__morvalix__propose_agent", output: JSON.stringify({ draft: { name: "x", schedule: {} } }) }],
  ])("shows no agent card for %s", (_name, patch) => {
    expect(agentProposalOf(item(patch))).toBeNull();
  });

  it("tells a routine card from an agent card when the call has no name", () => {
    expect(proposalOf(item({ name: "", output: text }))).toBeNull();
    expect(agentProposalOf(item({ name: "", output: text }))?.draft.name).toBe("Shoes");
    expect(agentProposalOf(item({ name: "", output: cardText }))).toBeNull();
  });
});
