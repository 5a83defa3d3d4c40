// What runs and what waits: the slots in use, the work holding them, the
// queue and why each waits, and the agents' quotas.
import { useQuery } from "@tanstack/react-query";
import { api, keys } from "../../api/client";
import { errorText } from "../../api/errors";
import { planKeys, plansApi } from "../../api/plans";

interface Row {
  plan_id?: string;
  task_id?: string;
  reason?: string;
  worker_id?: string;
  role?: string;
  since?: string;
  [member: string]: unknown;
}

function describe(r: Row): string {
  const what = [r.plan_id, r.task_id].filter(Boolean).join(" · ") || r.worker_id || "work";
  return r.reason ? `${what} — ${r.reason.replace(/_/g, " ")}` : what;
}

export function Capacity() {
  const cap = useQuery({ queryKey: keys.capacity, queryFn: api.capacity });
  const quota = useQuery({ queryKey: planKeys.quota, queryFn: plansApi.quota });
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
