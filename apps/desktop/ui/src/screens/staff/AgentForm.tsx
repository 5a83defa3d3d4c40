// A staff agent's definition: who it is, which agent tool runs it, what it
// may do, its daily cap and, for a new agent, the schedule of its first
// routine. A refusal keeps everything typed.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { Button } from "../../ui/button";
import { Field } from "../../ui/field";
import { staffApi, staffKeys, type Agent, type AgentInput } from "./api";
import { placeRefusal } from "./refusal";
import { MissedRule } from "./Routines";
import { ScheduleEditor } from "./ScheduleEditor";
import { formOf, scheduleOf, wire, type ScheduleForm } from "./schedule";

const select = "h-9 rounded-md border border-line bg-panel px-2 text-sm text-fg";
const permissions = [
  { value: "read_only", label: "Read only" },
  { value: "ask", label: "Ask before each change" },
  { value: "edits", label: "Edit files" },
  { value: "approve", label: "Edit, approve commands" },
  { value: "full", label: "Full access" },
];

interface AgentDraft {
  name: string;
  provider: string;
  instructions: string;
  permission: string;
  maxRuns: string;
  maxMinutes: string;
  missed: string;
  enabled: boolean;
  schedule: ScheduleForm;
}

// What the form keeps as it was: a stored agent, or a builder card's draft.
type Source = Partial<Agent> | AgentInput;

function draftOf(a?: Source): AgentDraft {
  return {
    name: a?.name ?? "",
    provider: a?.provider ?? "claude",
    instructions: a?.instructions ?? "",
    permission: a?.permission ?? "edits",
    maxRuns: String(a?.max_runs_per_day ?? 24),
    maxMinutes: String(a?.max_minutes ?? 20),
    missed: a?.missed ?? "catch_up",
    enabled: a?.enabled ?? true,
    schedule: formOf(a?.schedule),
  };
}

// A count the user typed; text that is no whole number goes as it is and
// the server refuses it.
function count(text: string): number | string {
  return /^\d+$/.test(text.trim()) ? Number(text.trim()) : text;
}

function inputOf(d: AgentDraft, a?: Source): AgentInput {
  const body: AgentInput = {
    name: d.name,
    provider: d.provider,
    instructions: d.instructions,
    permission: d.permission,
    max_runs_per_day: count(d.maxRuns) as number,
    max_minutes: count(d.maxMinutes) as number,
    missed: d.missed,
    enabled: d.enabled,
    schedule: wire(scheduleOf(d.schedule)),
  };
  // What this form does not show stays as it was.
  if (a) {
    Object.assign(body, {
      model: a.model,
      effort: a.effort,
      tools: a.tools,
      plugins: a.plugins,
      outputs: a.outputs,
      own_skills: a.own_skills,
      api_templates: a.api_templates,
      ...("project_id" in a && a.project_id !== undefined ? { project_id: a.project_id } : {}),
    });
  }
  return body;
}

export function AgentForm({ projectId, agent, from, create, onDone }: {
  projectId: string;
  agent?: Agent;
  // A builder card's draft, edited before its own route creates it.
  from?: AgentInput;
  create?: (body: AgentInput) => Promise<Agent>;
  onDone: (saved?: Agent) => void;
}) {
  const qc = useQueryClient();
  const [d, setD] = useState(() => draftOf(agent ?? from));
  const [refused, setRefused] = useState<{ schedule: string | null; form: string | null }>({ schedule: null, form: null });
  const ids = agent ? { agent_id: agent.id } : {};
  const save = useMutation({
    mutationFn: () =>
      agent
        ? staffApi.updateAgent(agent.id, inputOf(d, agent))
        : create
          ? create(inputOf(d, from))
          : staffApi.createAgent(projectId, inputOf(d, from)),
    onMutate: () => setRefused({ schedule: null, form: null }),
    onSuccess: async (saved) => {
      await qc.invalidateQueries({ queryKey: staffKeys.all });
      onDone(saved);
    },
    onError: async (e) => setRefused(await placeRefusal(e, scheduleOf(d.schedule), ids)),
  });
  return (
    <form
      aria-label={agent ? `Edit ${agent.name}` : "New staff agent"}
      className="flex flex-col gap-3"
      onSubmit={(e) => {
        e.preventDefault();
        save.mutate();
      }}
    >
      <div className="flex flex-wrap gap-3">
        <Field label="Name" value={d.name} onChange={(e) => setD({ ...d, name: e.target.value })} className="min-w-56 flex-1" />
        <label className="flex flex-col gap-1 text-[13px] font-medium">
          Agent
          <select className={select} aria-label="Agent tool" value={d.provider} onChange={(e) => setD({ ...d, provider: e.target.value })}>
            <option value="claude">Claude</option>
            <option value="codex">Codex</option>
          </select>
        </label>
        <label className="flex flex-col gap-1 text-[13px] font-medium">
          May
          <select className={select} aria-label="Permission" value={d.permission} onChange={(e) => setD({ ...d, permission: e.target.value })}>
            {permissions.map((p) => (
              <option key={p.value} value={p.value}>
                {p.label}
              </option>
            ))}
          </select>
        </label>
      </div>
      <label className="flex flex-col gap-1 text-[13px] font-medium">
        Instructions
        <textarea
          aria-label="Instructions"
          className="min-h-24 rounded-md border border-line bg-panel p-2 text-sm font-normal"
          value={d.instructions}
          onChange={(e) => setD({ ...d, instructions: e.target.value })}
        />
      </label>
      <ScheduleEditor form={d.schedule} onChange={(schedule) => {
          setD({ ...d, schedule });
          setRefused((r) => ({ ...r, schedule: null }));
        }} ids={ids} refusal={refused.schedule} />
      <div className="flex flex-wrap items-end gap-3">
        <MissedRule value={d.missed} onChange={(missed) => setD({ ...d, missed })} />
        <Field label="Runs a day at most" value={d.maxRuns} onChange={(e) => setD({ ...d, maxRuns: e.target.value })} inputMode="numeric" className="w-40" />
        <Field label="Minutes a run at most" value={d.maxMinutes} onChange={(e) => setD({ ...d, maxMinutes: e.target.value })} inputMode="numeric" className="w-44" />
        <label className="flex items-center gap-2 pb-2 text-[13px]">
          <input type="checkbox" checked={d.enabled} onChange={(e) => setD({ ...d, enabled: e.target.checked })} />
          Enabled
        </label>
      </div>
      {refused.form ? (
        <p role="alert" className="text-[13px] text-danger">
          {refused.form}
        </p>
      ) : null}
      <div className="flex gap-2">
        <Button type="submit" variant="primary" disabled={save.isPending}>
          {agent ? "Save agent" : "Create agent"}
        </Button>
        <Button onClick={() => onDone()}>Cancel</Button>
      </div>
    </form>
  );
}
