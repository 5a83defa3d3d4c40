import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AgentForm } from "./AgentForm";
import type { Agent } from "./api";
import { formOf } from "./schedule";
import { ScheduleEditor } from "./ScheduleEditor";

// The staff routes in memory: the server's integrations and templates, a
// preview that refuses a seven-minute interval, and a save that refuses
// what the server's rules refuse.
const server = vi.hoisted(() => ({ puts: [] as unknown[], previews: 0 }));
vi.mock("../../api/client", async () => {
  const { ApiError } = await vi.importActual<typeof import("../../api/errors")>("../../api/errors");
  return {
    request: async (method: string, path: string, opts?: { body?: Record<string, unknown> }) => {
      const body = opts?.body ?? {};
      if (method === "GET" && path === "/v1/staff/integrations")
        return [
          { id: "app", kind: "channel", agent: [], account: [] },
          { id: "xlsx", kind: "dataset", agent: [{ key: "file", type: "text", required: true }], account: [] },
          { id: "vault", kind: "channel", agent: [{ key: "token", type: "secret", required: true }], account: [] },
        ];
      if (method === "GET" && path === "/v1/projects/p1/staff/templates") return [{ id: "t1", name: "prices", params: [] }];
      if (method === "POST" && path === "/v1/staff/schedule/preview") {
        server.previews++;
        const s = body.schedule as { kind: string; every?: number };
        if (s.kind === "interval" && s.every === 7) throw new ApiError("invalid_request", 400);
        return { next: s.kind === "interval" ? ["2027-01-05T10:00:00Z", "2027-01-05T10:30:00Z"] : ["2027-01-05T08:30:00Z"] };
      }
      if (method === "PUT" && path === "/v1/staff/agents/a1") {
        server.puts.push(body);
        if ((body.outputs as Array<{ integration: string; settings?: Record<string, string> }>).some((o) => o.integration === "xlsx" && !o.settings?.file?.trim()))
          throw new ApiError("invalid_request", 400);
        return { ...agent, ...body };
      }
      throw new Error(`unexpected ${method} ${path}`);
    },
  };
});

const agent: Agent = {
  id: "a1",
  project_id: "p1",
  name: "Keeper",
  avatar: "owl",
  instructions: "Keep the numbers.",
  provider: "claude",
  model: "m1",
  effort: "",
  permission: "edits",
  tools: { builtin: ["repo_read"], mcp: "all", skills: ["pdf"] },
  plugins: "all",
  api_templates: [],
  outputs: [
    { name: "Sheet", integration: "xlsx", settings: { file: "keywords.xlsx" } },
    { name: "Vault", integration: "vault", settings: { token: "s3cret-value" } },
  ],
  own_skills: [],
  schedule: { kind: "daily", at: "08:30", tz: "Asia/Tokyo" },
  missed: "catch_up",
  max_runs_per_day: 24,
  max_minutes: 20,
  enabled: true,
  routines: [],
  created_at: "2026-12-29T10:00:00Z",
  updated_at: "2026-12-29T10:00:00Z",
};

function show(ui: React.ReactNode) {
  const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrap = (x: React.ReactNode) => <QueryClientProvider client={qc}>{x}</QueryClientProvider>;
  const r = render(wrap(ui));
  return { ...r, rerender: (x: React.ReactNode) => r.rerender(wrap(x)) };
}

beforeEach(() => {
  server.puts = [];
  server.previews = 0;
});

describe("the agent form's outputs, tools and skills", () => {
  it("never shows a stored secret, places a refusal beside the output's field and keeps everything typed", async () => {
    const user = userEvent.setup();
    const done = vi.fn();
    show(<AgentForm projectId="p1" agent={agent} onDone={done} />);
    const vault = await screen.findByRole("group", { name: "Output 2" });
    const token = await within(vault).findByLabelText("Token");
    expect(token).toHaveAttribute("type", "password");
    expect(token).toHaveValue("");
    expect(document.body.innerHTML).not.toContain("s3cret-value");

    const sheet = screen.getByRole("group", { name: "Output 1" });
    await user.clear(within(sheet).getByLabelText("File"));
    await user.click(await screen.findByRole("checkbox", { name: "prices" }));
    await user.click(screen.getByRole("checkbox", { name: "Run commands" }));
    await user.click(screen.getByRole("button", { name: "Skill" }));
    const skill = screen.getByRole("group", { name: "Skill 1" });
    await user.type(within(skill).getByLabelText("Skill name"), "pricing");
    await user.type(within(skill).getByLabelText("When to use it"), "when prices are asked");
    await user.click(screen.getByRole("button", { name: "Save agent" }));

    await waitFor(() => expect(within(sheet).getByRole("alert")).toHaveTextContent("(invalid_request)"));
    expect(screen.getAllByRole("alert")).toHaveLength(1);
    expect(done).not.toHaveBeenCalled();
    expect(within(skill).getByLabelText("Skill name")).toHaveValue("pricing");
    expect(screen.getByRole("checkbox", { name: "prices" })).toBeChecked();

    // Put right, the save carries every part, the kept secret unchanged.
    await user.type(within(sheet).getByLabelText("File"), "numbers.xlsx");
    expect(within(sheet).queryByRole("alert")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Save agent" }));
    await waitFor(() => expect(done).toHaveBeenCalled());
    expect(server.puts.at(-1)).toMatchObject({
      tools: { builtin: ["repo_read", "bash"], mcp: "all", skills: ["pdf"] },
      plugins: "all",
      api_templates: ["t1"],
      outputs: [
        { name: "Sheet", integration: "xlsx", settings: { file: "numbers.xlsx" } },
        { name: "Vault", integration: "vault", settings: { token: "s3cret-value" } },
      ],
      own_skills: [{ name: "pricing", description: "when prices are asked", body: "" }],
      model: "m1",
    });
  });
});

describe("the schedule's next runs", () => {
  it("go once the schedule changes, and stay away while it is refused", async () => {
    const { rerender } = show(<ScheduleEditor form={formOf({ kind: "interval", every: 30, tz: "UTC" })} onChange={() => {}} ids={{}} />);
    expect(await screen.findAllByTestId("next-run")).toHaveLength(2);
    rerender(<ScheduleEditor form={formOf({ kind: "interval", every: 7, tz: "UTC" })} onChange={() => {}} ids={{}} />);
    // Before the refusal comes back, the times of the schedule that was are gone.
    expect(screen.queryAllByTestId("next-run")).toHaveLength(0);
    await waitFor(() => expect(screen.getByTestId("schedule-error")).toHaveTextContent("(invalid_request)"));
    expect(screen.queryAllByTestId("next-run")).toHaveLength(0);
    expect(screen.getByTestId("schedule-preview")).toHaveTextContent("No next runs until the schedule is put right.");
  });

  it("are marked when a save's refusal is put down to the schedule", async () => {
    show(<ScheduleEditor form={formOf({ kind: "interval", every: 30, tz: "UTC" })} onChange={() => {}} ids={{}} refusal="The server refused this: a field is not valid. (invalid_request)" />);
    await waitFor(() => expect(server.previews).toBe(1));
    expect(screen.getByTestId("schedule-error")).toHaveTextContent("(invalid_request)");
    expect(screen.queryAllByTestId("next-run")).toHaveLength(0);
  });
});
