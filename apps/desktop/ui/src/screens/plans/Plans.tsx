// The plans of the selected project, grouped by what they wait for.
import { Link } from "react-router-dom";
import { useCurrentProject } from "../../app/current";
import { EmptyState } from "../../app/empty";
import { errorText } from "../../api/errors";
import { groupPlans, statusLabel } from "./model";
import { usePlans } from "./live";

export default function Plans() {
  const project = useCurrentProject();
  const plans = usePlans(project?.id ?? null);
  if (!project) return <EmptyState title="Choose a project">Plans belong to a project: pick one in the sidebar.</EmptyState>;
  if (plans.isPending) return <p className="text-sm text-muted">Loading plans…</p>;
  if (plans.error) return <p role="alert" className="text-sm text-danger">{errorText(plans.error)}</p>;
  const groups = groupPlans(plans.data.plans);
  if (groups.length === 0) {
    return <EmptyState title="No plans yet">Hand a request to the team from a chat; its plan shows here.</EmptyState>;
  }
  return (
    <div className="flex flex-col gap-5">
      {groups.map(({ group, plans }) => (
        <section key={group.id} aria-labelledby={`plans-${group.id}`} className="flex flex-col gap-1.5">
          <h2 id={`plans-${group.id}`} className="text-[12px] font-medium uppercase tracking-wide text-muted">
            {group.title}
          </h2>
          <ul className="flex flex-col divide-y divide-line rounded-lg border border-line bg-panel">
            {plans.map((p) => (
              <li key={p.id}>
                <Link
                  to={`/team/plans/${encodeURIComponent(p.id)}`}
                  data-testid="plan-row"
                  className="flex items-center gap-3 px-4 py-2.5 hover:bg-raised"
                >
                  <span className="min-w-0 flex-1 truncate text-sm">{p.plan?.summary || p.request || p.id}</span>
                  <span data-testid="plan-status" className="text-[12px] text-muted">
                    {statusLabel(p.status)}
                  </span>
                  <span className="text-[12px] text-muted">{(p.plan?.tasks ?? []).length} tasks</span>
                </Link>
              </li>
            ))}
          </ul>
        </section>
      ))}
    </div>
  );
}
