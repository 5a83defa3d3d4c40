// An agent's routines: each one's schedule, when it runs next and what it
// missed-runs do; a routine is added, edited, switched, run by hand or
// deleted here.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Pencil, Play, Plus, Trash2 } from "lucide-react";
import { useState } from "react";
import { Button } from "../../ui/button";
import { Field } from "../../ui/field";
import { useToast } from "../../ui/toast";
import { staffApi, staffError, staffKeys, type Agent, type Routine, type RoutineInput } from "./api";
import { placeRefusal } from "./refusal";
import { ScheduleEditor } from "./ScheduleEditor";
import { describe, formOf, inZone, missedRules, scheduleOf, wire, type ScheduleForm } from "./schedule";

const select = "h-9 rounded-md border border-line bg-panel px-2 text-sm text-fg";

export interface RoutineDraft {
  name: string;
  instructions: string;
  schedule: ScheduleForm;
  missed: string;
  enabled: boolean;
}

export function draftOf(r?: Routine): RoutineDraft {
  return {
    name: r?.name ?? "",
    instructions: r?.instructions ?? "",
    schedule: formOf(r?.schedule),
    missed: r?.missed || "catch_up",
    enabled: r?.enabled ?? true,
  };
}

export function inputOf(d: RoutineDraft): RoutineInput {
  return {
    name: d.name,
    instructions: d.instructions,
    schedule: wire(scheduleOf(d.schedule)),
    missed: d.missed,
    enabled: d.enabled,
  };
}

export function MissedRule({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  return (
    <label className="flex flex-col gap-1 text-[13px] font-medium">
      When a run was missed
      <select className={select} value={value} onChange={(e) => onChange(e.target.value)} aria-label="When a run was missed">
        {missedRules.map((m) => (
          <option key={m.value} value={m.value}>
            {m.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function RoutineEditor({ agent, routine, onDone }: { agent: Agent; routine?: Routine; onDone: () => void }) {
  const qc = useQueryClient();
  const [draft, setDraft] = useState(() => draftOf(routine));
  const [refused, setRefused] = useState<{ schedule: string | null; form: string | null }>({ schedule: null, form: null });
  const ids = routine ? { routine_id: routine.id } : { agent_id: agent.id };
  const save = useMutation({
    mutationFn: () => (routine ? staffApi.updateRoutine(routine.id, inputOf(draft)) : staffApi.createRoutine(agent.id, inputOf(draft))),
    onMutate: () => setRefused({ schedule: null, form: null }),
    onSuccess: async () => {
      await qc.invalidateQueries({ queryKey: staffKeys.all });
      onDone();
    },
    onError: async (e) => setRefused(await placeRefusal(e, scheduleOf(draft.schedule), ids)),
  });
  return (
    <form
      aria-label={routine ? `Edit ${routine.name}` : "New routine"}
      className="flex flex-col gap-3 rounded-md border border-line bg-raised/40 p-3"
      onSubmit={(e) => {
        e.preventDefault();
        save.mutate();
      }}
    >
      <Field label="Routine name" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
      <label className="flex flex-col gap-1 text-[13px] font-medium">
        What to do
        <textarea
          aria-label="What to do"
          className="min-h-20 rounded-md border border-line bg-panel p-2 text-sm font-normal"
          value={draft.instructions}
          onChange={(e) => setDraft({ ...draft, instructions: e.target.value })}
        />
      </label>
      <ScheduleEditor form={draft.schedule} onChange={(schedule) => {
          setDraft({ ...draft, schedule });
          setRefused((r) => ({ ...r, schedule: null }));
        }} ids={ids} refusal={refused.schedule} />
      <div className="flex flex-wrap items-end gap-4">
        <MissedRule value={draft.missed} onChange={(missed) => setDraft({ ...draft, missed })} />
        <label className="flex items-center gap-2 text-[13px]">
          <input type="checkbox" checked={draft.enabled} onChange={(e) => setDraft({ ...draft, enabled: e.target.checked })} />
          Runs on its schedule
        </label>
      </div>
      {refused.form ? (
        <p role="alert" className="text-[13px] text-danger">
          {refused.form}
        </p>
      ) : null}
      <div className="flex gap-2">
        <Button type="submit" variant="primary" disabled={save.isPending}>
          {routine ? "Save routine" : "Add routine"}
        </Button>
        <Button onClick={onDone}>Cancel</Button>
      </div>
    </form>
  );
}

export function Routines({ agent }: { agent: Agent }) {
  const qc = useQueryClient();
  const toast = useToast();
  const [editing, setEditing] = useState<string | null>(null);
  const done = () => void qc.invalidateQueries({ queryKey: staffKeys.all });
  const fail = (title: string) => (e: unknown) => toast({ title, body: staffError(e), tone: "error" });
  const run = useMutation({
    mutationFn: (id: string) => staffApi.runRoutine(id),
    onSuccess: () => {
      toast({ title: "The routine started", tone: "ok" });
      done();
    },
    onError: fail("The routine could not start"),
  });
  const enable = useMutation({
    mutationFn: ({ id, on }: { id: string; on: boolean }) => staffApi.enableRoutine(id, on),
    onSuccess: done,
    onError: fail("The routine could not be switched"),
  });
  const remove = useMutation({
    mutationFn: (id: string) => staffApi.deleteRoutine(id),
    onSuccess: done,
    onError: fail("The routine could not be deleted"),
  });

  return (
    <section aria-label="Routines" className="flex flex-col gap-2">
      <ul className="flex flex-col gap-2">
        {agent.routines.map((r) =>
          editing === r.id ? (
            <li key={r.id}>
              <RoutineEditor agent={agent} routine={r} onDone={() => setEditing(null)} />
            </li>
          ) : (
            <li key={r.id} data-testid="routine" className="flex items-center gap-3 rounded-md border border-line px-3 py-2 text-[13px]">
              <div className="min-w-0 flex-1">
                <div className="font-medium">{r.name}</div>
                <div className="text-muted">
                  {describe(r.schedule)}
                  {r.next_at ? ` · next ${inZone(r.next_at, r.schedule.tz)}` : ""}
                  {` · writes ${r.report}`}
                </div>
              </div>
              <label className="flex items-center gap-1 text-[12px] text-muted">
                <input
                  type="checkbox"
                  aria-label={`${r.name} runs on its schedule`}
                  checked={r.enabled}
                  onChange={(e) => enable.mutate({ id: r.id, on: e.target.checked })}
                />
                on
              </label>
              <Button size="sm" onClick={() => run.mutate(r.id)} disabled={run.isPending} aria-label={`Run ${r.name} now`}>
                <Play aria-hidden className="h-3.5 w-3.5" />
                Run now
              </Button>
              <Button size="sm" variant="ghost" onClick={() => setEditing(r.id)} aria-label={`Edit the routine ${r.name}`}>
                <Pencil aria-hidden className="h-3.5 w-3.5" />
              </Button>
              <Button size="sm" variant="ghost" onClick={() => remove.mutate(r.id)} aria-label={`Delete the routine ${r.name}`}>
                <Trash2 aria-hidden className="h-3.5 w-3.5" />
              </Button>
            </li>
          ),
        )}
      </ul>
      {editing === "" ? (
        <RoutineEditor agent={agent} onDone={() => setEditing(null)} />
      ) : (
        <div>
          <Button size="sm" onClick={() => setEditing("")}>
            <Plus aria-hidden className="h-3.5 w-3.5" />
            New routine
          </Button>
        </div>
      )}
    </section>
  );
}
