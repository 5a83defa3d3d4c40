import { Link, useParams } from "react-router-dom";
import { EmptyState, Page } from "../../app/empty";
import { screenById } from "../../app/screens";
import { useCurrentProject } from "../../app/current";

// A screen whose subsystem is not in this build yet: it says what will come.
export default function Placeholder() {
  const { screen } = useParams();
  const info = screenById(screen);
  const project = useCurrentProject();
  if (!info) {
    return (
      <Page title="Not found">
        <EmptyState title="There is no such screen.">
          <Link className="text-accent underline" to="/projects">
            Back to projects
          </Link>
        </EmptyState>
      </Page>
    );
  }
  return (
    <Page title={project ? `${info.title} · ${project.name}` : info.title}>
      <EmptyState icon={info.icon} title={`${info.title} is not in this version yet`}>
        {info.coming}
      </EmptyState>
    </Page>
  );
}
