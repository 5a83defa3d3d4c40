import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { memoryApi, memoryKeys, type Memory } from "../../api/memory";
import { Detail } from "./Detail";
import { memory } from "./fixture";
import type { Change } from "./model";

afterEach(() => vi.restoreAllMocks());

// The record read again on its change event can reach the screen before the
// change's own answer: the undo must still restore the record as it was sent.
describe("a change's undo on a record read again before the answer", () => {
  it.each([
    {
      action: "Supersede",
      text: "The build uses Ninja and mold.",
      answer: memory({ status: "superseded", superseded_by: "m2", revision: 2 }),
      send: "supersede" as const,
    },
    {
      action: "Edit",
      text: "The build uses mold.",
      answer: memory({ text: "The build uses mold.", revision: 2 }),
      send: "patch" as const,
    },
  ])("$action keeps what the record was", async ({ action, text, answer, send }) => {
    vi.spyOn(memoryApi, "get").mockResolvedValue(memory());
    vi.spyOn(memoryApi, "revisions").mockResolvedValue({ revisions: [] } as never);
    vi.spyOn(memoryApi, "links").mockResolvedValue({ links: [] } as never);
    vi.spyOn(memoryApi, "activity").mockResolvedValue({ activity: [], total: 0 } as never);
    let answerNow: (m: Memory) => void = () => {};
    vi.spyOn(memoryApi, send).mockImplementation(() => new Promise<Memory>((done) => (answerNow = done)));
    const changes: Change[] = [];
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    render(
      <QueryClientProvider client={qc}>
        <Detail id="m1" projectId="p1" onSelect={() => {}} onChanged={(c) => changes.push(c)} />
      </QueryClientProvider>,
    );
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: action }));
    const field = screen.getByRole("textbox");
    await user.clear(field);
    await user.type(field, text);
    await user.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(memoryApi[send]).toHaveBeenCalled());
    // The change event's read lands first.
    qc.setQueryData(memoryKeys.one("m1"), answer);
    await screen.findByText(answer.status === "superseded" ? /^superseded/ : answer.text);
    answerNow(answer);
    await waitFor(() => expect(changes).toHaveLength(1));
    const change = changes[0]!;
    expect(change.type).toBe(action === "Edit" ? "edit" : "supersede");
    expect("before" in change && change.before).toMatchObject({ status: "verified", text: "The build uses Ninja.", revision: 1 });
  });
});
