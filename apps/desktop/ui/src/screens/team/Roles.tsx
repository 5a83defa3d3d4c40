// The project's team as a table of its workers: role, agent, model and
// effort edited in place and saved together; or the team of another
// project or a template taken over whole.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { errorText } from "../../api/errors";
import { planKeys, plansApi, type Team, type Worker } from "../../api/plans";
import { useProjects } from "../../app/current";
import { useEnvelopes } from "../../app/live";
import { Button } from "../../ui/button";
import { Suggestion } from "./Suggestion";

const editable = ["provider", "model", "effort"] as const;

export function Roles({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const key = planKeys.team(projectId);
  const team = useQuery({ queryKey: key, queryFn: () => plansApi.team(projectId) });
  const [draft, setDraft] = useState<Worker[] | null>(null);
  useEnvelopes(["team.updated", "project.updated"], () => void qc.invalidateQueries({ queryKey: key }));
  useEffect(() => setDraft(null), [projectId]);
  const workers = draft ?? team.data?.workers ?? [];
  const save = useMutation({
    mutationFn: () => plansApi.putTeam(projectId, { workers, settings: team.data!.settings }),
    onSuccess: (t: Team) => {
      qc.setQueryData(key, t);
      setDraft(null);
    },
  });
  if (team.isPending) return <p className="text-sm text-muted">Loading the team…</p>;
  if (team.error) return <p role="alert" className="text-sm text-danger">{errorText(team.error)}</p>;
  const set = (i: number, field: string, value: string) =>
    setDraft(workers.map((w, k) => (k === i ? { ...w, [field]: value } : w)));
  return (
    <div className="flex flex-col gap-4">
      <table aria-label="Roles" className="w-full text-sm">
        <thead>
          <tr className="text-left text-[12px] uppercase tracking-wide text-muted">
            <th className="py-1.5 font-medium">Worker</th>
            <th className="py-1.5 font-medium">Role</th>
            <th className="py-1.5 font-medium">Agent</th>
            <th className="py-1.5 font-medium">Model</th>
            <th className="py-1.5 font-medium">Effort</th>
          </tr>
        </thead>
        <tbody className="divide-y divide-line">
          {workers.map((w, i) => (
            <tr key={w.id} data-testid="worker-row" data-worker={w.id}>
              <td className="py-1.5">{w.name || w.id}</td>
              <td className="py-1.5">{w.role}{w.copies && w.copies > 1 ? ` ×${w.copies}` : ""}</td>
              {editable.map((f) => (
                <td key={f} className="py-1.5 pr-2">
                  <input
                    aria-label={`${f[0]!.toUpperCase()}${f.slice(1)} of ${w.name || w.id}`}
                    value={String(w[f] ?? "")}
                    onChange={(e) => set(i, f, e.target.value)}
                    className="h-8 w-full rounded-md border border-line bg-bg px-2 text-sm"
                  />
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      <div className="flex items-center gap-2">
        <Button variant="primary" disabled={!draft || save.isPending} onClick={() => save.mutate()}>
          Save team
        </Button>
        {draft ? <Button variant="ghost" onClick={() => setDraft(null)}>Discard changes</Button> : null}
        {save.isSuccess && !draft ? <span role="status" className="text-[13px] text-muted">Saved.</span> : null}
      </div>
      {save.error ? <p role="alert" className="text-[13px] text-danger">{errorText(save.error)}</p> : null}
      <TakeOver projectId={projectId} />
      <Suggestion projectId={projectId} />
    </div>
  );
}

function TakeOver({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const { data: projects } = useProjects();
  const templates = useQuery({ queryKey: planKeys.templates, queryFn: plansApi.templates });
  const [from, setFrom] = useState("");
  const others = (projects ?? []).filter((p) => p.id !== projectId && p.kind !== "drafts");
  const take = useMutation({
    mutationFn: async () => {
      if (from.startsWith("template:")) return plansApi.copyTemplate(projectId, from.slice("template:".length));
      const other = await plansApi.team(from);
      return plansApi.putTeam(projectId, other);
    },
    onSuccess: (t: Team) => qc.setQueryData(planKeys.team(projectId), t),
  });
  return (
    <form aria-label="Take over a team" className="flex flex-wrap items-end gap-2" onSubmit={(e) => { e.preventDefault(); if (from) take.mutate(); }}>
      <label className="flex flex-col gap-1 text-[13px] font-medium">
        Take the team of
        <select value={from} onChange={(e) => setFrom(e.target.value)} className="h-8 w-64 rounded-md border border-line bg-bg px-2 text-sm font-normal">
          <option value="">Choose…</option>
          {others.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
          {(templates.data?.templates ?? []).map((t) => <option key={t.id} value={`template:${t.id}`}>Template: {t.name}</option>)}
        </select>
      </label>
      <Button type="submit" size="sm" disabled={!from || take.isPending}>Replace this team</Button>
      {take.error ? <p role="alert" className="text-[13px] text-danger">{errorText(take.error)}</p> : null}
    </form>
  );
}
