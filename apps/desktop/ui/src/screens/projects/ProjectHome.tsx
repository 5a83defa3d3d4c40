import { useQuery } from "@tanstack/react-query";
import { Copy, GitBranch } from "lucide-react";
import { useEffect, useState } from "react";
import { Link, useNavigate, useParams } from "react-router-dom";
import { api, keys } from "../../api/client";
import { errorText } from "../../api/errors";
import { useSelection } from "../../app/current";
import { EmptyState, Page } from "../../app/empty";
import { screenById, type ScreenId } from "../../app/screens";
import { copyText } from "../../bridge/opener";
import { Button } from "../../ui/button";
import { useToast } from "../../ui/toast";
import { BranchDialog, RemoveDialog, RenameDialog } from "./dialogs";
import { detectedCommands, gitSummary } from "./model";

const homeScreens: ScreenId[] = ["chat", "terminal", "team", "tests", "db", "api", "vault"];

export default function ProjectHome() {
  const { id = "" } = useParams();
  const { select } = useSelection();
  const navigate = useNavigate();
  const toast = useToast();
  const project = useQuery({ queryKey: keys.project(id), queryFn: () => api.project(id) });
  const [dialog, setDialog] = useState<"rename" | "branch" | "remove" | null>(null);
  useEffect(() => select(id), [id, select]);

  if (project.error) {
    return (
      <Page title="Project">
        <EmptyState title={errorText(project.error)}>
          <Link className="text-accent underline" to="/projects">
            Back to projects
          </Link>
        </EmptyState>
      </Page>
    );
  }
  const p = project.data;
  if (!p) return <Page title="Project"><p className="text-sm text-muted">Reading the project…</p></Page>;
  const commands = detectedCommands(p);

  return (
    <Page
      title={p.name}
      actions={
        <>
          <Button onClick={() => setDialog("rename")}>Rename</Button>
          <Button onClick={() => setDialog("branch")} disabled={!p.git || p.missing}>
            <GitBranch aria-hidden className="h-4 w-4" />
            Branch
          </Button>
          <Button variant="ghost" onClick={() => setDialog("remove")}>
            Remove
          </Button>
        </>
      }
    >
      <section aria-label="Folder" className="grid grid-cols-[8rem_1fr] gap-x-4 gap-y-2 rounded-lg border border-line bg-panel p-4 text-sm">
        <span className="text-muted">Folder</span>
        <span className="flex items-center gap-2 font-mono text-[12px]">
          <span className="truncate">{p.path}</span>
          <button
            type="button"
            aria-label="Copy the folder's path"
            className="rounded p-1 text-muted hover:bg-raised hover:text-fg"
            onClick={() =>
              void copyText(p.path).then(
                () => toast({ title: "Path copied", tone: "ok" }),
                () => toast({ title: "The path could not be copied", tone: "error" }),
              )
            }
          >
            <Copy aria-hidden className="h-3.5 w-3.5" />
          </button>
        </span>
        <span className="text-muted">Branch</span>
        <span data-testid="branch" className={p.missing ? "text-danger" : undefined}>{gitSummary(p)}</span>
        <span className="text-muted">Commands</span>
        <span>
          {commands.length === 0 ? (
            <span className="text-muted">None detected</span>
          ) : (
            <ul className="flex flex-col gap-1">
              {commands.map((c) => (
                <li key={c.label}>
                  {c.label}: <code className="rounded bg-raised px-1.5 py-0.5 font-mono text-[12px]">{c.command}</code>{" "}
                  <span className="text-[12px] text-muted">from {c.source}</span>
                </li>
              ))}
            </ul>
          )}
        </span>
      </section>
      <div className="grid grid-cols-1 gap-3 md:grid-cols-2">
        <Link to="/repository" className="flex gap-3 rounded-lg border border-dashed border-line p-4 hover:border-accent">
          <GitBranch aria-hidden className="mt-0.5 h-5 w-5 shrink-0 text-muted" />
          <span>
            <span className="block text-sm font-medium">Repository</span>
            <span className="block text-[13px] text-muted">Changes, commits, history and files of the project's folder.</span>
          </span>
        </Link>
        {homeScreens.map((sid) => {
          const s = screenById(sid)!;
          return (
            <Link
              key={sid}
              to={`/${sid}`}
              className="flex gap-3 rounded-lg border border-dashed border-line p-4 hover:border-accent"
            >
              <s.icon aria-hidden className="mt-0.5 h-5 w-5 shrink-0 text-muted" />
              <span>
                <span className="block text-sm font-medium">{s.title}</span>
                <span className="block text-[13px] text-muted">{s.built ? s.coming : `Not in this version yet. ${s.coming}`}</span>
              </span>
            </Link>
          );
        })}
      </div>
      <RenameDialog project={dialog === "rename" ? p : null} onClose={() => setDialog(null)} />
      <BranchDialog project={dialog === "branch" ? p : null} onClose={() => setDialog(null)} />
      <RemoveDialog
        project={dialog === "remove" ? p : null}
        onClose={() => setDialog(null)}
        onRemoved={() => {
          select(null);
          navigate("/projects");
        }}
      />
    </Page>
  );
}
