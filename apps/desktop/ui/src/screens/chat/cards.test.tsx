import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "../../api/client";
import type { Provider } from "../../api/types";
import { blocks, isAlwaysAllowed, PermissionCard } from "./cards";
import { addEnvelopes, emptyThread, runsInOrder, type PermissionItem, type RunView } from "./reducer";

function runWith(requestId: string, detail: unknown, tool = "Bash"): RunView {
  const s = addEnvelopes(emptyThread(), [
    { event_id: "a", run_id: "R", server_cursor: 1, seq: 0, type: "run.accepted", payload: { text: "x", provider: "claude" } },
    { event_id: "b", run_id: "R", server_cursor: 2, seq: 1, type: "run.started", payload: { provider: "claude" } },
    { event_id: "c", run_id: "R", server_cursor: 3, seq: 2, type: "permission.required", payload: { request_id: requestId, summary: tool, supported: true, tool, detail } },
  ] as never);
  return runsInOrder(s)[0]!;
}

const providers = [
  { id: "claude", binary_path: "/bin/claude", auth: { logged_in: true }, models: [{ id: "m1", efforts: [] }] },
  { id: "codex", binary_path: "/bin/codex", auth: { logged_in: true }, models: [{ id: "gpt-5", is_default: true, efforts: [{ id: "low" }, { id: "high" }] }] },
] as Provider[];

function show(run: RunView) {
  const item = run.items.find((i): i is PermissionItem => i.kind === "permission")!;
  render(
    <QueryClientProvider client={new QueryClient()}>
      <PermissionCard run={run} item={item} providers={providers} />
    </QueryClientProvider>,
  );
}

afterEach(() => vi.restoreAllMocks());

describe("permission and approval cards", () => {
  it.each([
    ["a tool's request, once", "ask-1", "Allow once", "allow"],
    ["a tool's request, denied", "ask-2", "Deny", "deny"],
    ["a tool's request, for the run", "ask-3", "Always for this run", "allow"],
    ["an approval, for the run", "browser:0b7c", "Always for this run", "allow_origin"],
  ])("answers %s", async (_name, id, button, decision) => {
    const answer = vi.spyOn(api, "answerPermission").mockResolvedValue(undefined);
    show(runWith(id, "ls"));
    await userEvent.click(screen.getByRole("button", { name: button }));
    expect(answer).toHaveBeenCalledWith("R", id, decision, undefined);
  });

  it("remembers a tool allowed for the run, and only for that run and tool", async () => {
    vi.spyOn(api, "answerPermission").mockResolvedValue(undefined);
    show(runWith("ask-9", "ls", "Edit"));
    await userEvent.click(screen.getByRole("button", { name: "Always for this run" }));
    expect(isAlwaysAllowed("R", "Edit")).toBe(true);
    expect(isAlwaysAllowed("R", "Write")).toBe(false);
    expect(isAlwaysAllowed("R2", "Edit")).toBe(false);
  });

  it("lets the user change the agent of a terminal hand-off and sends only a change", async () => {
    const answer = vi.spyOn(api, "answerPermission").mockResolvedValue(undefined);
    const detail = { kind: "terminal.agent", provider: "claude", model: "m1", effort: "", prompt: "fix the tests", cwd: ".", name: "" };
    show(runWith("browser:1", detail, "terminal_run"));
    expect(screen.getByText("Start an agent in a terminal?")).toBeInTheDocument();
    expect(screen.getByText("fix the tests")).toBeInTheDocument();
    await userEvent.selectOptions(screen.getByLabelText("Agent"), "codex");
    await userEvent.selectOptions(screen.getByLabelText("Model"), "gpt-5");
    await userEvent.selectOptions(screen.getByLabelText("Effort"), "high");
    await userEvent.click(screen.getByRole("button", { name: "Allow once" }));
    expect(answer).toHaveBeenCalledWith("R", "browser:1", "allow", { provider: "codex", model: "gpt-5", effort: "high" });
  });

  it("shows an answered request's outcome and offers no answer", () => {
    const run = runWith("ask-5", "ls");
    const done = addEnvelopes(emptyThread(), [
      { event_id: "a", run_id: "R", server_cursor: 1, seq: 0, type: "run.accepted", payload: { text: "x" } },
      { event_id: "c", run_id: "R", server_cursor: 3, seq: 2, type: "permission.required", payload: { request_id: "ask-5", summary: "Bash", supported: true, tool: "Bash" } },
      { event_id: "d", run_id: "R", server_cursor: 4, seq: 3, type: "permission.resolved", payload: { request_id: "ask-5", decision: "deny", by: "cancel" } },
    ] as never);
    expect(run.status).toBe("running");
    show(runsInOrder(done)[0]!);
    expect(screen.getByTestId("permission-outcome")).toHaveTextContent("Denied (the run ended).");
    expect(screen.queryByRole("button", { name: "Allow once" })).toBeNull();
  });
});

describe("streaming text's blocks", () => {
  it.each([
    ["one paragraph", "a b c", ["a b c"]],
    ["two paragraphs", "a\n\nb", ["a\n\n", "b"]],
    ["a fence with a blank line", "```\nx\n\ny\n```\n\nz", ["```\nx\n\ny\n```\n\n", "z"]],
    ["a list with loose items", "- a\n\n- b", ["- a\n\n- b"]],
    ["a trailing blank line", "a\n\n", ["a\n\n"]],
  ])("splits %s", (_name, text, want) => {
    expect(blocks(text)).toEqual(want);
    expect(blocks(text).join("")).toBe(text);
  });
});
