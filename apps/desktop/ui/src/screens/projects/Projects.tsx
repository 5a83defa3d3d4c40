import { FolderGit2, FolderPlus, MoreHorizontal } from "lucide-react";
import { lazy, Suspense, useEffect, useState } from "react";
import { useNavigate, useSearchParams } from "react-router-dom";
import { errorText } from "../../api/errors";
import type { Project } from "../../api/types";
import { firstListDrawn, useStartupDone } from "../../app/boot";
import { useProjects, useSelection } from "../../app/current";
import { EmptyState, Page } from "../../app/empty";
import { hueColor } from "../../app/Shell";
import { Button } from "../../ui/button";
import { Menu } from "../../ui/menu";
import { Table, Td, Th, Tr } from "../../ui/table";
import { folderProjects, gitSummary } from "./model";

// The dialogs' code comes after the first list, or with the first dialog
// asked for before then.
const ProjectDialogs = lazy(() => import("./dialogs"));

export default function Projects() {
  const { data, error, isPending } = useProjects();
  const { id: selected, select } = useSelection();
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  const adding = params.get("add") === "1";
  const setAdding = (on: boolean) => setParams(on ? { add: "1" } : {}, { replace: true });
  const [renaming, setRenaming] = useState<Project | null>(null);
  const [branching, setBranching] = useState<Project | null>(null);
  const [removing, setRemoving] = useState<Project | null>(null);
  const [opener, setOpener] = useState<HTMLElement | null>(null);
  const from = (set: (p: Project) => void, p: Project) => (trigger: HTMLElement | null) => {
    setOpener(trigger);
    set(p);
  };
  const list = folderProjects(data);
  // Once mounted the dialogs stay, and with them what was typed into one.
  const started = useStartupDone();
  const [dialogs, setDialogs] = useState(false);
  if (!dialogs && (started || adding || renaming || branching || removing)) setDialogs(true);
  // The window's other start-up work waits for this first list.
  useEffect(() => {
    if (data) firstListDrawn();
  }, [data]);
  const open = (p: Project) => {
    select(p.id);
    navigate(`/projects/${encodeURIComponent(p.id)}`);
  };

  return (
    <Page
      title="Projects"
      actions={
        <Button variant="primary" onClick={() => setAdding(true)}>
          <FolderPlus aria-hidden className="h-4 w-4" />
          Add project
        </Button>
      }
    >
      {isPending ? <p className="text-sm text-muted">Reading projects…</p> : null}
      {error ? <p role="alert" className="text-sm text-danger">{errorText(error)}</p> : null}
      {data && list.length === 0 ? (
        <EmptyState
          icon={FolderGit2}
          title="No projects yet"
          action={
            <Button variant="primary" onClick={() => setAdding(true)}>
              Add a project
            </Button>
          }
        >
          Add a folder, usually a git repository, and agents can work in it.
        </EmptyState>
      ) : null}
      {list.length > 0 ? (
        <Table label="Projects">
          <thead>
            <tr>
              <Th>Name</Th>
              <Th>Folder</Th>
              <Th>Branch</Th>
              <Th className="w-12">
                <span className="sr-only">Actions</span>
              </Th>
            </tr>
          </thead>
          <tbody>
            {list.map((p) => (
              <Tr key={p.id} data-testid="project-row">
                <Td>
                  <button type="button" onClick={() => open(p)} className="flex items-center gap-2 font-medium hover:underline">
                    <span aria-hidden className="h-2.5 w-2.5 rounded-full" style={{ background: hueColor(p.hue) }} />
                    {p.name}
                  </button>
                </Td>
                <Td className="max-w-80 truncate font-mono text-[12px] text-muted" title={p.path}>
                  {p.path}
                </Td>
                <Td className={p.missing ? "text-danger" : "text-muted"}>{gitSummary(p)}</Td>
                <Td>
                  <Menu
                    label={`Actions for ${p.name}`}
                    trigger={
                      <Button variant="ghost" size="sm" aria-label={`Actions for ${p.name}`}>
                        <MoreHorizontal aria-hidden className="h-4 w-4" />
                      </Button>
                    }
                    items={[
                      { label: "Open", onSelect: () => open(p) },
                      { label: "Rename…", onSelect: from(setRenaming, p) },
                      { label: "Switch branch…", onSelect: from(setBranching, p), disabled: !p.git || p.missing },
                      { label: "Remove…", onSelect: from(setRemoving, p), danger: true },
                    ]}
                  />
                </Td>
              </Tr>
            ))}
          </tbody>
        </Table>
      ) : null}
      {dialogs ? (
        <Suspense fallback={null}>
          <ProjectDialogs
            adding={adding}
            setAdding={setAdding}
            renaming={[renaming, setRenaming]}
            branching={[branching, setBranching]}
            removing={[removing, setRemoving]}
            opener={opener}
            onAdded={(p) => select(p.id)}
            onRemoved={(id) => {
              if (id === selected) select(null);
            }}
          />
        </Suspense>
      ) : null}
    </Page>
  );
}
