// A team suggested from the project's own evidence: its cost first, then
// the analysis as it goes, the options side by side with what each changes
// in today's team, and applying, saving, undoing, dismissing or snoozing.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { ApiError, errorText } from "../../api/errors";
import { planKeys, plansApi, type SuggestionOption, type SuggestionView } from "../../api/plans";
import { useEnvelopes } from "../../app/live";
import { Button } from "../../ui/button";
import { changeKey, selections, shown } from "./suggestion";

export function Suggestion({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const key = planKeys.suggestion(projectId);
  const view = useQuery({
    queryKey: key,
    queryFn: () => plansApi.suggestion(projectId),
    retry: false,
  });
  useEnvelopes(["team.suggestion."], () => void qc.invalidateQueries({ queryKey: key }));
  const estimate = useMutation({ mutationFn: () => plansApi.suggestionEstimate(projectId) });
  const ask = useMutation({
    mutationFn: (fp: string) => plansApi.suggest(projectId, fp),
    onSuccess: () => void qc.invalidateQueries({ queryKey: key }),
  });
  const v = view.data;
  const running = v?.status === "running";
  return (
    <section aria-label="Team suggestion" className="flex flex-col gap-3 rounded-lg border border-line bg-panel p-4">
      <h2 className="text-sm font-semibold">Suggested team</h2>
      {!running && !(v?.status === "ready" && v.options.length && !v.applied_at) ? (
        <div className="flex flex-col gap-2">
          <p className="text-[13px] text-muted">An agent reads the project (its files, commands and history) and proposes teams for it.</p>
          <div className="flex gap-2">
            <Button size="sm" onClick={() => estimate.mutate()} disabled={estimate.isPending}>Estimate a suggestion</Button>
          </div>
          {estimate.data ? (
            <div data-testid="suggestion-estimate" className="flex flex-wrap items-center gap-2 text-[13px]">
              <span>
                {estimate.data.engine.model} ({estimate.data.engine.provider}, {estimate.data.engine.effort}) would read about{" "}
                {estimate.data.cost.estimated_tokens ? `${estimate.data.cost.estimated_tokens.min.toLocaleString()}–${estimate.data.cost.estimated_tokens.max.toLocaleString()}` : "some"} tokens.
              </span>
              <Button size="sm" variant="primary" disabled={ask.isPending} onClick={() => ask.mutate(estimate.data!.fingerprint)}>Ask for a suggestion</Button>
            </div>
          ) : null}
          {estimate.error ? <p role="alert" className="text-[13px] text-danger">{errorText(estimate.error)}</p> : null}
          {ask.error ? <p role="alert" className="text-[13px] text-danger">{errorText(ask.error)}</p> : null}
        </div>
      ) : null}
      {v?.progress?.length ? (
        <p role="status" data-testid="suggestion-progress" className="text-[13px] text-muted">
          {v.status === "failed" ? `The suggestion failed: ${errorText(new ApiError(v.error || "failed", 0))}` : `Progress: ${v.progress.join(" → ")}`}
        </p>
      ) : null}
      {running && v.job_id ? <Stop projectId={projectId} job={v.job_id} /> : null}
      {v?.status === "ready" && v.options.length ? <Options projectId={projectId} view={v} /> : null}
    </section>
  );
}

function Stop({ projectId, job }: { projectId: string; job: string }) {
  const qc = useQueryClient();
  const stop = useMutation({
    mutationFn: () => plansApi.stopSuggestion(projectId, job),
    onSettled: () => void qc.invalidateQueries({ queryKey: planKeys.suggestion(projectId) }),
  });
  return <div><Button size="sm" onClick={() => stop.mutate()}>Stop</Button></div>;
}

function Options({ projectId, view }: { projectId: string; view: SuggestionView }) {
  const qc = useQueryClient();
  const [size, setSize] = useState(view.options[0]!.size);
  const option = view.options.find((o) => o.size === size) ?? view.options[0]!;
  const [picked, setPicked] = useState<Record<string, Set<string>>>({});
  const chosen = picked[option.size] ?? new Set(option.changes.filter((c) => c.selected).map(changeKey));
  const [name, setName] = useState("");
  const body = () => ({ job_id: view.job_id!, fingerprint: view.fingerprint!, size: option.size, selections: selections(option.changes, chosen) });
  const done = () => {
    void qc.invalidateQueries({ queryKey: planKeys.suggestion(projectId) });
    void qc.invalidateQueries({ queryKey: planKeys.team(projectId) });
  };
  const undo = useMutation({ mutationFn: () => plansApi.undoSuggestion(projectId, view.job_id!), onSuccess: done });
  const apply = useMutation({
    mutationFn: () => plansApi.applySuggestion(projectId, body()),
    onSuccess: () => {
      undo.reset();
      done();
    },
  });
  const save = useMutation({ mutationFn: () => plansApi.suggestionTemplate(projectId, { ...body(), template_name: name }), onSuccess: () => void qc.invalidateQueries({ queryKey: planKeys.templates }) });
  const dismiss = useMutation({ mutationFn: () => plansApi.dismissSuggestion(projectId, view.fingerprint!), onSuccess: done });
  const snooze = useMutation({ mutationFn: () => plansApi.snoozeSuggestion(projectId, view.fingerprint!), onSuccess: done });
  const applied = undo.isSuccess ? false : apply.isSuccess || !!view.applied_at;
  const err = apply.error ?? undo.error ?? save.error ?? dismiss.error ?? snooze.error;
  const toggle = (k: string) => {
    const next = new Set(chosen);
    if (next.has(k)) next.delete(k);
    else next.add(k);
    setPicked({ ...picked, [option.size]: next });
  };
  return (
    <div className="flex flex-col gap-3">
      <div role="radiogroup" aria-label="Options" className="grid gap-2" style={{ gridTemplateColumns: `repeat(${view.options.length}, minmax(0, 1fr))` }}>
        {view.options.map((o) => (
          <OptionCard key={o.size} option={o} active={o.size === option.size} onPick={() => setSize(o.size)} />
        ))}
      </div>
      <table aria-label={`Changes of ${option.size}`} className="w-full text-[13px]">
        <thead>
          <tr className="text-left text-muted"><th className="w-8" /><th className="font-medium">Worker</th><th className="font-medium">Field</th><th className="font-medium">Today</th><th className="font-medium">Suggested</th></tr>
        </thead>
        <tbody>
          {option.changes.map((c) => {
            const k = changeKey(c);
            return (
              <tr key={k} data-testid="suggestion-change">
                <td><input type="checkbox" aria-label={`Take ${c.field} of ${c.worker_id}`} checked={chosen.has(k)} onChange={() => toggle(k)} /></td>
                <td>{c.worker_id}</td>
                <td>{c.field === "*" ? "new worker" : c.field === "remove" ? "dropped" : c.field}</td>
                <td className="max-w-64 truncate font-mono text-[12px]" title={shown(c.before)}>{shown(c.before)}</td>
                <td className="max-w-64 truncate font-mono text-[12px]" title={shown(c.after)}>{shown(c.after)}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <div className="flex flex-wrap items-center gap-2">
        <Button variant="primary" size="sm" disabled={apply.isPending || chosen.size === 0 || applied} onClick={() => apply.mutate()}>Apply selection</Button>
        {applied ? <Button size="sm" onClick={() => undo.mutate()} disabled={undo.isPending}>Undo</Button> : null}
        <Button size="sm" variant="ghost" onClick={() => dismiss.mutate()}>Dismiss</Button>
        <Button size="sm" variant="ghost" onClick={() => snooze.mutate()}>Snooze</Button>
        <label className="ml-auto flex items-center gap-1.5 text-[13px]">
          Template name
          <input value={name} onChange={(e) => setName(e.target.value)} className="h-8 rounded-md border border-line bg-bg px-2 text-sm" />
        </label>
        <Button size="sm" disabled={!name.trim() || save.isPending || chosen.size === 0} onClick={() => save.mutate()}>Save as template</Button>
      </div>
      {applied ? <p role="status" className="text-[13px] text-muted">Applied to the team.</p> : null}
      {save.isSuccess ? <p className="text-[13px] text-muted">Saved as a template.</p> : null}
      {err ? <p role="alert" className="text-[13px] text-danger">{errorText(err)}</p> : null}
    </div>
  );
}

function OptionCard({ option, active, onPick }: { option: SuggestionOption; active: boolean; onPick: () => void }) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={active}
      onClick={onPick}
      data-testid="suggestion-option"
      className={`flex flex-col gap-1 rounded-md border p-3 text-left ${active ? "border-accent" : "border-line hover:border-muted"}`}
    >
      <span className="text-sm font-semibold capitalize">{option.size}</span>
      <span className="text-[12px] text-muted">{(option.members ?? []).map((m) => m.worker.role).join(", ")}</span>
      {option.reason ? <span className="text-[13px]">{option.reason}</span> : null}
      <span className="text-[12px] text-muted">
        {option.changes.length} changes{option.tokens_per_plan ? ` · about ${option.tokens_per_plan.toLocaleString()} tokens a plan` : ""}
      </span>
    </button>
  );
}
