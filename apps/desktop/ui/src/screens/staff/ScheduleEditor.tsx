// The schedule of a routine (or of a new agent's first routine): its kind
// and times, and beside them the next run times the server computes, read
// as wall-clock times of the schedule's own zone. A schedule the server
// refuses shows its code right here.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { Field } from "../../ui/field";
import { errorCode, staffApi, staffError } from "./api";
import { dayNames, inZone, kinds, scheduleOf, wire, type ScheduleForm } from "./schedule";

const select = "h-9 rounded-md border border-line bg-panel px-2 text-sm text-fg";

function useDebounced<T>(value: T, ms: number): T {
  const [v, setV] = useState(value);
  useEffect(() => {
    const t = setTimeout(() => setV(value), ms);
    return () => clearTimeout(t);
  }, [value, ms]);
  return v;
}

export function ScheduleEditor({ form, onChange, ids, refusal }: {
  form: ScheduleForm;
  onChange: (f: ScheduleForm) => void;
  ids: { routine_id?: string; agent_id?: string };
  // A save's refusal that the preview put down to the schedule.
  refusal?: string | null;
}) {
  const set = (patch: Partial<ScheduleForm>) => onChange({ ...form, ...patch });
  const schedule = useMemo(() => scheduleOf(form), [form]);
  const current = JSON.stringify(wire(schedule));
  const body = useDebounced(current, 250);
  const preview = useQuery({
    queryKey: ["staff", "preview", body, ids.routine_id ?? "", ids.agent_id ?? ""],
    queryFn: () => staffApi.preview(JSON.parse(body), ids),
    retry: false,
    staleTime: 60_000,
  });
  const code = errorCode(preview.error);
  const problem = preview.error ? `${staffError(preview.error)} (${code ?? "request_failed"})` : refusal;
  // Times of another schedule than the one on screen are none of its own:
  // while the typing settles, or once the schedule is refused, they go.
  const next = !problem && body === current ? preview.data?.next : undefined;
  const zone = (JSON.parse(body) as { tz?: string }).tz;
  const timed = form.kind !== "manual";
  const clock = form.kind !== "manual" && form.kind !== "once" && form.kind !== "interval";

  return (
    <fieldset className="flex flex-col gap-3 rounded-md border border-line p-3" aria-label="Schedule">
      <legend className="px-1 text-[13px] font-medium">Schedule</legend>
      <div className="flex flex-wrap items-end gap-3">
        <label className="flex flex-col gap-1 text-[13px] font-medium">
          When
          <select className={select} value={form.kind} onChange={(e) => set({ kind: e.target.value })} aria-label="When">
            {kinds.map((k) => (
              <option key={k.value} value={k.value}>
                {k.label}
              </option>
            ))}
          </select>
        </label>
        {form.kind === "interval" ? (
          <Field label="Every (minutes)" value={form.every} onChange={(e) => set({ every: e.target.value })} inputMode="numeric" className="w-36" />
        ) : null}
        {clock ? <Field label="At" value={form.at} onChange={(e) => set({ at: e.target.value })} placeholder="HH:MM" className="w-28" /> : null}
        {form.kind === "monthly" ? (
          <Field label="Day of the month" value={form.day} onChange={(e) => set({ day: e.target.value })} inputMode="numeric" className="w-36" />
        ) : null}
        {form.kind === "once" ? (
          <Field label="On" type="datetime-local" value={form.once} onChange={(e) => set({ once: e.target.value })} className="w-56" />
        ) : null}
        {timed ? <Field label="Time zone" value={form.tz} onChange={(e) => set({ tz: e.target.value })} placeholder="Europe/Berlin" className="w-52" /> : null}
      </div>
      {form.kind === "weekly" ? (
        <div role="group" aria-label="Days" className="flex flex-wrap gap-2 text-[13px]">
          {dayNames.map((d, i) => (
            <label key={d} className="flex items-center gap-1">
              <input
                type="checkbox"
                checked={form.days.includes(i)}
                onChange={(e) => set({ days: e.target.checked ? [...form.days, i] : form.days.filter((x) => x !== i) })}
              />
              {d}
            </label>
          ))}
        </div>
      ) : null}
      {problem ? (
        <p role="alert" data-testid="schedule-error" className="text-[13px] text-danger">
          {problem}
        </p>
      ) : null}
      <div data-testid="schedule-preview" aria-live="polite" className="text-[13px] text-muted">
        {next ? (
          next.length ? (
            <>
              <span className="font-medium text-fg">Next runs</span>
              <ol className="mt-1 flex flex-col gap-0.5">
                {next.map((t) => (
                  <li key={t} data-testid="next-run" className="font-mono text-[12px]">
                    {inZone(t, zone)}
                  </li>
                ))}
              </ol>
            </>
          ) : (
            "It runs only when started by hand."
          )
        ) : problem ? (
          "No next runs until the schedule is put right."
        ) : preview.isPending || body !== current ? (
          "Working out the next runs…"
        ) : null}
      </div>
    </fieldset>
  );
}
