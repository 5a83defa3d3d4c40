import { describe, expect, it } from "vitest";
import type { ToolItem } from "../chat/reducer";
import { proposalOf } from "./proposal";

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
    ["an answer that is no card", { output: '{"draft":{"name":5}}' }],
    ["text that is no JSON", { output: "done" }],
  ])("shows no card for %s", (_name, patch) => {
    expect(proposalOf(item(patch))).toBeNull();
  });
});
