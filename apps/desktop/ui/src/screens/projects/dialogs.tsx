import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { FolderOpen, GitBranch } from "lucide-react";
import { useEffect, useState } from "react";
import { api, keys } from "../../api/client";
import { errorText } from "../../api/errors";
import type { Inspection, Project } from "../../api/types";
import { Button } from "../../ui/button";
import { Dialog } from "../../ui/dialog";
import { Field } from "../../ui/field";
import { cx } from "../../ui/cx";
import { canAdd, pathProblem, verdict } from "./model";

function Refusal({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p role="alert" data-testid="refusal" className="rounded-md border border-danger/40 bg-danger/10 px-3 py-2 text-sm text-danger">
      {text}
    </p>
  );
}

export function AddProjectDialog({ open, onOpenChange, onAdded }: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onAdded: (p: Project) => void;
}) {
  const qc = useQueryClient();
  const [path, setPath] = useState("");
  const [name, setName] = useState("");
  const [checked, setChecked] = useState<string | null>(null);
  const [preview, setPreview] = useState<Inspection | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const recent = useQuery({ queryKey: keys.recentFolders, queryFn: api.recentFolders, enabled: open });

  const inspect = useMutation({
    mutationFn: (p: string) => api.inspect(p),
    onSuccess: (i) => {
      setPreview(i);
      setName(i.name);
    },
    onError: (e) => setProblem(errorText(e)),
  });
  const add = useMutation({
    mutationFn: () => api.addProject(preview?.path ?? path.trim(), name.trim() || undefined),
    onSuccess: (p) => {
      void qc.invalidateQueries({ queryKey: keys.projects });
      void qc.invalidateQueries({ queryKey: keys.recentFolders });
      onAdded(p);
      setPath("");
      setName("");
      setPreview(null);
      setChecked(null);
      onOpenChange(false);
    },
    // The typed path and name stay as they are, beside the refusal; the
    // preview goes, since what it said of the folder may no longer hold.
    onError: (e) => {
      setProblem(errorText(e));
      setPreview(null);
      setChecked(null);
    },
  });

  const look = (p: string) => {
    const why = pathProblem(p);
    setProblem(why);
    setPreview(null);
    if (why) return;
    setChecked(p.trim());
    inspect.mutate(p.trim());
  };

  const v = preview ? verdict(preview) : null;
  const stale = checked !== path.trim();

  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="Add a project" description="A folder on this machine, usually a git repository." width="max-w-xl">
      <form
        className="flex flex-col gap-4"
        onSubmit={(e) => {
          e.preventDefault();
          if (preview && !stale && v && canAdd(v)) add.mutate();
          else look(path);
        }}
      >
        <div className="flex items-end gap-2">
          <Field
            className="flex-1"
            label="Folder path"
            placeholder="~/code/my-app"
            autoFocus
            spellCheck={false}
            autoComplete="off"
            value={path}
            onChange={(e) => {
              setPath(e.target.value);
              setProblem(null);
            }}
          />
          <Button type="button" onClick={() => look(path)} disabled={inspect.isPending}>
            Look
          </Button>
        </div>
        {recent.data?.folders.length ? (
          <div className="flex flex-col gap-1">
            <span className="text-[12px] text-muted">Recent folders</span>
            <div className="flex flex-wrap gap-1.5">
              {recent.data.folders.map((f) => (
                <button
                  key={f.path}
                  type="button"
                  onClick={() => {
                    setPath(f.path);
                    look(f.path);
                  }}
                  className="flex items-center gap-1 rounded border border-line bg-raised px-2 py-1 font-mono text-[12px] hover:bg-line"
                >
                  <FolderOpen aria-hidden className="h-3 w-3" />
                  {f.path}
                </button>
              ))}
            </div>
          </div>
        ) : null}
        <Refusal text={problem} />
        {preview && v && !stale ? (
          <section aria-label="Preview" data-testid="preview" className="flex flex-col gap-3 rounded-md border border-line bg-raised/50 p-3">
            <div className="font-mono text-[12px] text-muted">{preview.path}</div>
            <p className={cx("flex items-center gap-1.5 text-sm", canAdd(v) ? "text-fg" : "text-danger")}>
              {v.kind === "repository" ? <GitBranch aria-hidden className="h-4 w-4" /> : null}
              <span data-testid="verdict">{v.text}</span>
            </p>
            {canAdd(v) ? (
              <>
                <Field label="Name" value={name} onChange={(e) => setName(e.target.value)} />
                <p className="text-[12px] text-muted">Setup and check commands are detected from the folder once it is added.</p>
              </>
            ) : null}
          </section>
        ) : null}
        <div className="flex justify-end gap-2">
          <Button onClick={() => onOpenChange(false)}>Cancel</Button>
          <Button type="submit" variant="primary" disabled={!preview || stale || !v || !canAdd(v) || add.isPending}>
            Add project
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

export function RenameDialog({ project, onClose, returnFocusTo }: {
  project: Project | null;
  onClose: () => void;
  returnFocusTo?: HTMLElement | null;
}) {
  const qc = useQueryClient();
  const [name, setName] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    if (project) {
      setName(project.name);
      setProblem(null);
    }
  }, [project]);
  const save = useMutation({
    mutationFn: () => api.renameProject(project!.id, name.trim()),
    onSuccess: (p) => {
      qc.setQueryData(keys.project(p.id), p);
      void qc.invalidateQueries({ queryKey: keys.projects });
      onClose();
    },
    onError: (e) => setProblem(errorText(e)),
  });
  return (
    <Dialog open={!!project} onOpenChange={(o) => !o && onClose()} title="Rename project" returnFocusTo={returnFocusTo}>
      <form
        className="flex flex-col gap-4"
        onSubmit={(e) => {
          e.preventDefault();
          if (!name.trim()) return setProblem("Type a name.");
          save.mutate();
        }}
      >
        <Field label="Name" autoFocus value={name} onChange={(e) => setName(e.target.value)} />
        <Refusal text={problem} />
        <div className="flex justify-end gap-2">
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" disabled={save.isPending}>
            Rename
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

export function BranchDialog({ project, onClose, returnFocusTo }: {
  project: Project | null;
  onClose: () => void;
  returnFocusTo?: HTMLElement | null;
}) {
  const qc = useQueryClient();
  const [problem, setProblem] = useState<string | null>(null);
  const [fetchFirst, setFetchFirst] = useState(false);
  const id = project?.id ?? "";
  const list = useQuery({
    queryKey: [...keys.branches(id), fetchFirst],
    queryFn: () => api.branches(id, fetchFirst),
    enabled: !!project,
    staleTime: 0,
  });
  const switchTo = useMutation({
    mutationFn: (b: { name: string; remote: boolean }) => api.switchBranch(id, b.name, b.remote),
    onSuccess: (p) => {
      qc.setQueryData(keys.project(p.id), p);
      void qc.invalidateQueries({ queryKey: keys.projects });
      void qc.invalidateQueries({ queryKey: keys.branches(id) });
      onClose();
    },
    onError: (e) => setProblem(errorText(e)),
  });
  useEffect(() => setProblem(null), [project]);
  const row = (name: string, remote: boolean, current: boolean) => (
    <li key={`${remote ? "r" : "l"}:${name}`}>
      <button
        type="button"
        disabled={current || switchTo.isPending}
        onClick={() => switchTo.mutate({ name, remote })}
        className="flex w-full items-center gap-2 rounded px-2.5 py-1.5 text-left font-mono text-[13px] hover:bg-raised disabled:opacity-60"
      >
        <GitBranch aria-hidden className="h-3.5 w-3.5 text-muted" />
        {name}
        {current ? <span className="ml-auto font-sans text-[12px] text-muted">current</span> : null}
      </button>
    </li>
  );
  return (
    <Dialog
      open={!!project}
      onOpenChange={(o) => !o && onClose()}
      title={`Switch branch of ${project?.name ?? ""}`}
      returnFocusTo={returnFocusTo}
    >
      <div className="flex flex-col gap-3">
        {list.isPending ? <p className="text-sm text-muted">Reading branches…</p> : null}
        {list.error ? <Refusal text={errorText(list.error)} /> : null}
        {list.data ? (
          <>
            <h3 className="text-[12px] font-medium uppercase tracking-wide text-muted">Local</h3>
            <ul aria-label="Local branches" className="flex max-h-56 flex-col overflow-y-auto">
              {list.data.local.map((b) => row(b, false, b === list.data.current))}
            </ul>
            {list.data.remote.length ? (
              <>
                <h3 className="text-[12px] font-medium uppercase tracking-wide text-muted">Remote</h3>
                <ul aria-label="Remote branches" className="flex max-h-40 flex-col overflow-y-auto">
                  {list.data.remote.map((b) => row(b, true, false))}
                </ul>
              </>
            ) : null}
          </>
        ) : null}
        <Refusal text={problem} />
        <div className="flex justify-between gap-2">
          <Button onClick={() => setFetchFirst(true)} disabled={list.isFetching}>
            Fetch remotes
          </Button>
          <Button onClick={onClose}>Close</Button>
        </div>
      </div>
    </Dialog>
  );
}

export function RemoveDialog({ project, onClose, onRemoved, returnFocusTo }: {
  project: Project | null;
  onClose: () => void;
  returnFocusTo?: HTMLElement | null;
  onRemoved?: (id: string) => void;
}) {
  const qc = useQueryClient();
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => setProblem(null), [project]);
  const remove = useMutation({
    mutationFn: () => api.removeProject(project!.id),
    onSuccess: () => {
      const id = project!.id;
      qc.removeQueries({ queryKey: keys.project(id) });
      void qc.invalidateQueries({ queryKey: keys.projects });
      onRemoved?.(id);
      onClose();
    },
    onError: (e) => setProblem(errorText(e)),
  });
  return (
    <Dialog
      open={!!project}
      onOpenChange={(o) => !o && onClose()}
      title={`Remove ${project?.name ?? ""}?`}
      returnFocusTo={returnFocusTo}
      description="The folder and its files stay where they are; Halvorek forgets the project and its caches."
    >
      <Refusal text={problem} />
      <div className="mt-4 flex justify-end gap-2">
        <Button onClick={onClose}>Cancel</Button>
        <Button variant="danger" onClick={() => remove.mutate()} disabled={remove.isPending}>
          Remove
        </Button>
      </div>
    </Dialog>
  );
}

type Chosen = [Project | null, (p: Project | null) => void];

export interface ProjectDialogsProps {
  adding: boolean;
  setAdding: (on: boolean) => void;
  renaming: Chosen;
  branching: Chosen;
  removing: Chosen;
  // What opened a dialog from a row's menu, for the focus to go back to.
  opener: HTMLElement | null;
  onAdded: (p: Project) => void;
  onRemoved: (id: string) => void;
}

// The screen's dialogs together, loaded as one script of their own.
export default function ProjectDialogs(p: ProjectDialogsProps) {
  const [renaming, setRenaming] = p.renaming;
  const [branching, setBranching] = p.branching;
  const [removing, setRemoving] = p.removing;
  return (
    <>
      <AddProjectDialog open={p.adding} onOpenChange={p.setAdding} onAdded={p.onAdded} />
      <RenameDialog project={renaming} onClose={() => setRenaming(null)} returnFocusTo={p.opener} />
      <BranchDialog project={branching} onClose={() => setBranching(null)} returnFocusTo={p.opener} />
      <RemoveDialog
        project={removing}
        returnFocusTo={p.opener}
        onClose={() => setRemoving(null)}
        onRemoved={p.onRemoved}
      />
    </>
  );
}
