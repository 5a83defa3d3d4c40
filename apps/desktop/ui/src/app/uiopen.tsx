// An agent's request to show a screen ("ui.open"): followed while it is
// inside its life and names the project open here; for another project the
// user gets a notice instead of a switch. Nothing is reported back.
import { useNavigate } from "react-router-dom";
import { useToast } from "../ui/toast";
import { useProjects, useSelection } from "./current";
import { useEnvelopes } from "./live";
import { screenById } from "./screens";

// How long a request lives after it is made.
const kOpenLife = 10_000;
// When this page began; requests older than it are history.
const pageOpenedAt = Date.now();

export interface OpenRequest {
  project_id?: unknown;
  screen?: unknown;
  target?: unknown;
  expires_at?: unknown;
}

// Where the request leads: "go" to a screen of this project, "notice" for
// another project, or null when it is stale or names no screen.
// A request made before the page opened (seen again in the stream's recent
// history on a reload) is not followed: the user did not see it asked.
export function openDecision(
  p: OpenRequest,
  currentProject: string | null,
  now: number,
  openedAt = Number.NEGATIVE_INFINITY,
): { kind: "go" | "notice"; screen: string; project: string } | null {
  const screen = typeof p.screen === "string" ? p.screen : "";
  const project = typeof p.project_id === "string" ? p.project_id : "";
  const expires = typeof p.expires_at === "string" ? Date.parse(p.expires_at) : NaN;
  if (!screenById(screen) || !(expires > now) || !(expires - kOpenLife > openedAt)) return null;
  return { kind: project && project === (currentProject ?? "drafts") ? "go" : "notice", screen, project };
}

export function UiOpenFollower() {
  const navigate = useNavigate();
  const toast = useToast();
  const { id } = useSelection();
  const { data: projects } = useProjects();
  useEnvelopes(["ui.open"], (e) => {
    const d = openDecision((e.payload ?? {}) as OpenRequest, id, Date.now(), pageOpenedAt);
    if (!d) return;
    const info = screenById(d.screen)!;
    if (d.kind === "go") {
      navigate(`/${d.screen}`);
      return;
    }
    const name = projects?.find((p) => p.id === d.project)?.name ?? "another project";
    toast({ title: `An agent asked to show ${info.title}`, body: `It works in ${name}; open that project to follow it.` });
  });
  return null;
}
