// The projects screen's own rules, apart from its views so they can be tested.
import type { Inspection, Project } from "../../api/types";

// A typed path the add dialog will look at; the reason when it won't. A
// relative path would resolve against the server's own working folder.
export function pathProblem(text: string): string | null {
  const t = text.trim();
  if (t === "") return "Type the folder's path.";
  if (!(t.startsWith("/") || t === "~" || t.startsWith("~/"))) return "Type a full path, starting with / or ~/.";
  return null;
}

export type Verdict =
  | { kind: "missing"; text: string }
  | { kind: "unreadable"; text: string }
  | { kind: "existing"; text: string; projectId: string }
  | { kind: "folder"; text: string }
  | { kind: "repository"; text: string };

// What the preview says of an inspected folder, and whether it can be added.
export function verdict(i: Inspection): Verdict {
  if (!i.exists) return { kind: "missing", text: "There is no folder at this path." };
  if (!i.readable) return { kind: "unreadable", text: "This folder cannot be read." };
  if (i.project_id) return { kind: "existing", text: "This folder is already a project.", projectId: i.project_id };
  if (!i.git) return { kind: "folder", text: "Not a git repository: agents can work here, without branches or history." };
  const dirty = i.git.dirty > 0 ? `, ${i.git.dirty} uncommitted ${i.git.dirty === 1 ? "change" : "changes"}` : "";
  const branch = i.git.branch === "HEAD" ? "a detached checkout" : `branch ${i.git.branch}`;
  return { kind: "repository", text: `Git repository on ${branch}${dirty}.` };
}

export function canAdd(v: Verdict): boolean {
  return v.kind === "folder" || v.kind === "repository";
}

export interface DetectedCommand {
  label: string;
  command: string;
  source: string;
}

export function detectedCommands(p: Pick<Project, "setup_command_auto" | "setup_command_auto_source" | "gate_command_auto" | "gate_command_auto_source">): DetectedCommand[] {
  const out: DetectedCommand[] = [];
  if (p.setup_command_auto) out.push({ label: "Setup", command: p.setup_command_auto, source: p.setup_command_auto_source });
  if (p.gate_command_auto) out.push({ label: "Checks", command: p.gate_command_auto, source: p.gate_command_auto_source });
  return out;
}

export function gitSummary(p: Pick<Project, "git" | "missing">): string {
  if (p.missing) return "folder missing";
  if (!p.git) return "not a repository";
  const dirty = p.git.dirty > 0 ? ` · ${p.git.dirty} changed` : "";
  return `${p.git.branch === "HEAD" ? "detached" : p.git.branch}${dirty}`;
}

// The folder projects in the sidebar's order; the drafts project is not one.
export function folderProjects(list: Project[] | undefined): Project[] {
  return (list ?? []).filter((p) => p.kind !== "drafts");
}
