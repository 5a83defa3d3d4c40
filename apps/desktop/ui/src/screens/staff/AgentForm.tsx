// A staff agent's definition: who it is, which agent tool runs it, what it
// may do and use, where it delivers, its own skills, its daily cap and, for
// a new agent, the schedule of its first routine. A refusal keeps
// everything typed and stands beside the field it concerns.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { Button } from "../../ui/button";
import { Field } from "../../ui/field";
import { staffApi, staffKeys, type Agent, type AgentInput, type IntegrationField } from "./api";
import { equipmentFault, equipmentOf, equipmentWire, headFault, type Equipment } from "./agentdraft";
import { OutputsPart, SkillsPart, ToolsPart, useIntegrations } from "./Equipment";
import { placeAgentRefusal } from "./refusal";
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
  equipment: Equipment;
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
    equipment: equipmentOf(a),
  };
}

// A count the user typed; text that is no whole number goes as it is and
// the server refuses it.
function count(text: string): number | string {
  return /^\d+$/.test(text.trim()) ? Number(text.trim()) : text;
}

function inputOf(d: AgentDraft, specs: Map<string, IntegrationField[]>, a?: Source): AgentInput {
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
    ...equipmentWire(d.equipment, specs),
  };
  // What this form does not show stays as it was.
  if (a) {
    Object.assign(body, {
      model: a.model,
      effort: a.effort,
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
  const [refused, setRefused] = useState<{ field: string; text: string } | null>(null);
  const integrations = useIntegrations();
  const specs = new Map((integrations.data ?? []).map((i) => [i.id, i.agent]));
  const ids = agent ? { agent_id: agent.id } : {};
  const at = (field: string) => (refused?.field === field ? refused.text : null);
  // Typing into a field takes its refusal away; the others stay until the next save.
  const edit = (patch: Partial<AgentDraft>, field?: string) => {
    setD({ ...d, ...patch });
    if (refused && (!field || refused.field.startsWith(field))) setRefused(null);
  };
  const save = useMutation({
    mutationFn: () =>
      agent
        ? staffApi.updateAgent(agent.id, inputOf(d, specs, agent))
        : create
          ? create(inputOf(d, specs, from))
          : staffApi.createAgent(projectId, inputOf(d, specs, from)),
    onMutate: () => setRefused(null),
    onSuccess: async (saved) => {
      await qc.invalidateQueries({ queryKey: staffKeys.all });
      onDone(saved);
    },
    onError: async (e) =>
      setRefused(await placeAgentRefusal(e, () => headFault(d), scheduleOf(d.schedule), ids, () => equipmentFault(d.equipment, specs))),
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
        <Field label="Name" value={d.name} onChange={(e) => edit({ name: e.target.value }, "name")} error={at("name")} className="min-w-56 flex-1" />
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
          onChange={(e) => edit({ instructions: e.target.value }, "instructions")}
        />
        {at("instructions") ? (
          <span role="alert" className="font-normal text-danger">
            {at("instructions")}
          </span>
        ) : null}
      </label>
      <ScheduleEditor form={d.schedule} onChange={(schedule) => edit({ schedule }, "schedule")} ids={ids} refusal={at("schedule")} />
      <div className="flex flex-wrap items-end gap-3">
        <MissedRule value={d.missed} onChange={(missed) => setD({ ...d, missed })} />
        <Field label="Runs a day at most" value={d.maxRuns} onChange={(e) => edit({ maxRuns: e.target.value }, "maxRuns")} error={at("maxRuns")} inputMode="numeric" className="w-40" />
        <Field label="Minutes a run at most" value={d.maxMinutes} onChange={(e) => edit({ maxMinutes: e.target.value }, "maxMinutes")} error={at("maxMinutes")} inputMode="numeric" className="w-44" />
        <label className="flex items-center gap-2 pb-2 text-[13px]">
          <input type="checkbox" checked={d.enabled} onChange={(e) => setD({ ...d, enabled: e.target.checked })} />
          Enabled
        </label>
      </div>
      <ToolsPart projectId={agent?.project_id ?? projectId} value={d.equipment} onChange={(equipment) => edit({ equipment }, "tools")} />
      <OutputsPart value={d.equipment} onChange={(equipment) => edit({ equipment }, "output")} at={at} />
      <SkillsPart value={d.equipment} onChange={(equipment) => edit({ equipment }, "skill")} at={at} />
      {at("form") ? (
        <p role="alert" className="text-[13px] text-danger">
          {at("form")}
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
