// What runs and what waits: the slots in use, the work holding them, the
// queue and why each waits, and the agents' quotas.
import { useQuery } from "@tanstack/react-query";
import { api, keys } from "../../api/client";
import { errorText } from "../../api/errors";
import { planKeys, plansApi } from "../../api/plans";

// A row of either list: a role at work, or work waiting for a slot.
interface Row {
  plan_id?: string;
  plan_title?: string;
  task_id?: string;
  task_title?: string;
  worker_name?: string;
  role?: string;
  model?: string;
  step?: string;
  reason?: string;
  detail?: string;
  by_plan_title?: string;
  [member: string]: unknown;
}

function describe(r: Row): string {
  const what = [r.plan_title || r.plan_id, r.task_title || r.task_id].filter(Boolean).join(" · ") || "work";
  const who = r.worker_name || r.role;
  const parts = [what];
  if (who) parts.push(r.model ? `${who} on ${r.model}` : who);
  if (r.step) parts.push(r.step);
  if (r.reason) parts.push(`waits: ${r.reason.replace(/_/g, " ")}${r.by_plan_title ? ` (${r.by_plan_title})` : ""}`);
  return parts.join(" — ");
}

export function Capacity() {
  const cap = useQuery({ queryKey: keys.capacity, queryFn: api.capacity });
  const quota = useQuery({ queryKey: planKeys.quota, queryFn: plansApi.quota });
  const usage = useQuery({ queryKey: planKeys.usage, queryFn: () => plansApi.usage("project") });
  if (cap.error) return <p role="alert" className="text-sm text-danger">{errorText(cap.error)}</p>;
  if (!cap.data) return <p className="text-sm text-muted">Counting…</p>;
  const active = cap.data.active as Row[];
  const queued = cap.data.queued as Row[];
  return (
    <div className="flex flex-col gap-4 text-sm">
      <p data-testid="capacity">
        Developers {cap.data.developers.used}/{cap.data.developers.limit} · all agents {cap.data.total.used}/{cap.data.total.limit}
      </p>
      <section aria-label="Running" className="flex flex-col gap-1">
        <h2 className="text-[12px] font-medium uppercase tracking-wide text-muted">Running</h2>
        {active.length ? <ul className="list-disc pl-5">{active.map((r, i) => <li key={i}>{describe(r)}</li>)}</ul> : <p className="text-muted">Nothing runs.</p>}
      </section>
      <section aria-label="Waiting" className="flex flex-col gap-1">
        <h2 className="text-[12px] font-medium uppercase tracking-wide text-muted">Waiting</h2>
        {queued.length ? <ul className="list-disc pl-5">{queued.map((r, i) => <li key={i}>{describe(r)}</li>)}</ul> : <p className="text-muted">Nothing waits.</p>}
      </section>
      <section aria-label="Usage" className="flex flex-col gap-1">
        <h2 className="text-[12px] font-medium uppercase tracking-wide text-muted">Usage by project</h2>
        {usage.data?.rows.length ? (
          <table className="w-full text-[13px]">
            <thead>
              <tr className="text-left text-muted">
                <th className="font-medium">Project</th>
                <th className="font-medium">Runs</th>
                <th className="font-medium">Tokens in</th>
                <th className="font-medium">Tokens out</th>
              </tr>
            </thead>
            <tbody>
              {usage.data.rows.map((r) => (
                <tr key={r.key}>
                  <td>{r.name || r.key}</td>
                  <td>{r.runs ?? 0}</td>
                  <td>{r.input_tokens ?? 0}</td>
                  <td>{r.output_tokens ?? 0}</td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : (
          <p className="text-muted">{usage.error ? errorText(usage.error) : "No runs counted yet."}</p>
        )}
      </section>
      <section aria-label="Quotas" className="flex flex-col gap-1">
        <h2 className="text-[12px] font-medium uppercase tracking-wide text-muted">Quotas</h2>
        {quota.data?.providers.length ? (
          <ul className="list-disc pl-5">{quota.data.providers.map((p, i) => <li key={i} className="font-mono text-[12px]">{JSON.stringify(p)}</li>)}</ul>
        ) : (
          <p className="text-muted">No agent has reported a quota.</p>
        )}
      </section>
    </div>
  );
}
