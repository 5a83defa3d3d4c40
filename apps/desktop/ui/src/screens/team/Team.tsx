// The team screen of the selected project: its plans, the team itself
// (roles, their agents and models, templates, a copy from another project)
// and what runs and what waits.
import { useSearchParams } from "react-router-dom";
import { Page } from "../../app/empty";
import { useCurrentProject } from "../../app/current";
import { Tabs } from "../../ui/tabs";
import Plans from "../plans/Plans";
import { Capacity } from "./Capacity";
import { Roles } from "./Roles";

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
        ]}
      />
    </Page>
  );
}
