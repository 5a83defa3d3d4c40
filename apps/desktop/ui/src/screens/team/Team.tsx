// The team screen of the selected project: its plans, the team itself
// (roles, their agents and models, templates, a copy from another project),
// what runs and what waits, and the team's memory.
import { lazy, Suspense } from "react";
import { useSearchParams } from "react-router-dom";
import { Page } from "../../app/empty";
import { useCurrentProject } from "../../app/current";
import { Tabs } from "../../ui/tabs";
import Plans from "../plans/Plans";
import { Capacity } from "./Capacity";
import { Roles } from "./Roles";

const Memory = lazy(() => import("../memory/Memory"));

export default function Team() {
  const project = useCurrentProject();
  const [params, setParams] = useSearchParams();
  const tab = params.get("tab") ?? "plans";
  return (
    <Page title={project ? `Team · ${project.name}` : "Team"}>
      <Tabs
        label="Team"
        value={tab}
        onValueChange={(v) => setParams(v === "plans" ? {} : { tab: v }, { replace: true })}
        tabs={[
          { value: "plans", label: "Plans", content: <Plans /> },
          { value: "roles", label: "Roles", content: project ? <Roles projectId={project.id} /> : <p className="text-sm text-muted">Choose a project in the sidebar.</p> },
          { value: "capacity", label: "Capacity", content: <Capacity /> },
          {
            value: "memory",
            label: "Memory",
            content: project ? (
              <Suspense fallback={<p className="text-sm text-muted">Loading…</p>}>
                <Memory key={project.id} projectId={project.id} />
              </Suspense>
            ) : (
              <p className="text-sm text-muted">Choose a project in the sidebar.</p>
            ),
          },
        ]}
      />
    </Page>
  );
}
