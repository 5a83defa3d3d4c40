// The selected project's repository: where its branch stands, pull and
// push, and its changes, history and files. What agents and other windows
// change shows on the next event, and what changed outside the app when the
// window comes back into focus.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { ArrowDownToLine, ArrowUpFromLine, GitBranch, RefreshCw } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { Link, useSearchParams } from "react-router-dom";
import { ApiError } from "../../api/errors";
import { repoApi, repoKeys, type RepoStatus } from "../../api/repo";
import { useCurrentProject } from "../../app/current";
import { EmptyState } from "../../app/empty";
import { useEnvelopes } from "../../app/live";
import { Button } from "../../ui/button";
import { Tabs } from "../../ui/tabs";
import { Changes } from "./Changes";
import { Files } from "./Files";
import { History } from "./History";
import { gitHint, outcome, tracking, type Selected } from "./model";
import { Refusal } from "./Refusal";

// Work that ends or lands may have changed the tree.
const touching = ["run.completed", "run.failed", "run.cancelled", "run.interrupted", "plan.updated"];

function useFreshRepo(project: string) {
  const qc = useQueryClient();
  const refresh = () => void qc.invalidateQueries({ queryKey: repoKeys.all(project) });
  useEnvelopes(touching, refresh);
  useEffect(() => {
    const onFocus = () => void qc.invalidateQueries({ queryKey: repoKeys.all(project) });
    const onVisible = () => document.visibilityState === "visible" && onFocus();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [qc, project]);
  return refresh;
}

function Remote({ project, status }: { project: string; status: RepoStatus }) {
  const qc = useQueryClient();
  const [said, setSaid] = useState<string | null>(null);
  const act = useMutation({
    mutationFn: (a: "pull" | "push") => (a === "pull" ? repoApi.pull(project) : repoApi.push(project)),
    onMutate: () => setSaid(null),
    onSuccess: (s, a) => {
      qc.setQueryData(repoKeys.status(project), s);
      setSaid(outcome(a, s));
      void qc.invalidateQueries({ queryKey: repoKeys.log(project) });
      if (a === "pull") void qc.invalidateQueries({ queryKey: repoKeys.files(project) });
    },
    // Git may have done part of the work before it refused.
    onError: () => void qc.invalidateQueries({ queryKey: repoKeys.all(project) }),
  });
  return (
    <div className="flex flex-col gap-2">
      <div className="flex flex-wrap items-center gap-3 rounded-lg border border-line bg-panel px-4 py-2.5">
        <GitBranch aria-hidden className="h-4 w-4 text-muted" />
        <span data-testid="tracking" className="min-w-0 flex-1 truncate text-sm">{tracking(status)}</span>
        <Button size="sm" disabled={act.isPending} onClick={() => act.mutate("pull")}>
          <ArrowDownToLine aria-hidden className="h-3.5 w-3.5" />
          {act.isPending && act.variables === "pull" ? "Pulling…" : "Pull"}
        </Button>
        <Button size="sm" disabled={act.isPending || !status.head} onClick={() => act.mutate("push")}>
          <ArrowUpFromLine aria-hidden className="h-3.5 w-3.5" />
          {act.isPending && act.variables === "push" ? "Pushing…" : "Push"}
        </Button>
      </div>
      {said ? <p role="status" data-testid="remote-outcome" className="text-[13px] text-ok">{said}</p> : null}
      {act.error ? (
        <Refusal error={act.error} hint={act.variables ? gitHint(act.variables, act.error instanceof ApiError ? act.error.detail : undefined) : null} />
      ) : null}
    </div>
  );
}

export default function Repository() {
  const project = useCurrentProject();
  const [params, setParams] = useSearchParams();
  const tab = params.get("tab") ?? "changes";
  // Kept here, above the tabs, so a look at the history loses no message.
  const [message, setMessage] = useState("");
  const [selected, setSelected] = useState<Selected | null>(null);
  const id = project?.id ?? "";
  const refresh = useFreshRepo(id);
  const status = useQuery({ queryKey: repoKeys.status(id), queryFn: () => repoApi.status(id), enabled: id !== "" });
  useEffect(() => {
    setSelected(null);
  }, [id]);

  if (!project) {
    return (
      <div className="p-8">
        <EmptyState title="Choose a project">The repository belongs to a project: pick one in the sidebar.</EmptyState>
      </div>
    );
  }
  const notRepo = status.error instanceof ApiError && status.error.code === "not_git_repo";
  const needsStatus = (body: (s: RepoStatus) => ReactNode) =>
    status.data ? body(status.data) : status.error ? <Refusal error={status.error} /> : <p className="text-sm text-muted">Reading the status…</p>;

  return (
    <div className="mx-auto flex w-full max-w-7xl flex-col gap-4 px-8 py-6">
      <header className="flex items-center gap-3">
        <h1 className="text-xl font-semibold">Repository</h1>
        <span className="truncate text-sm text-muted">{project.name}</span>
        <div className="ml-auto flex items-center gap-2">
          <Button size="sm" variant="ghost" onClick={refresh} aria-label="Read the repository again">
            <RefreshCw aria-hidden className="h-3.5 w-3.5" />
            Refresh
          </Button>
          <Button size="sm" variant="ghost" asChild>
            <Link to="/chat">Back to chat</Link>
          </Button>
        </div>
      </header>
      {status.data ? <Remote project={id} status={status.data} /> : null}
      {notRepo ? <p className="text-sm text-muted">This folder is not a git repository: only its files are shown.</p> : null}
      <Tabs
        label="Repository"
        value={notRepo ? "files" : tab}
        onValueChange={(v) => setParams(v === "changes" ? {} : { tab: v }, { replace: true })}
        tabs={[
          {
            value: "changes",
            label: status.data ? `Changes (${status.data.staged.length + status.data.unstaged.length})` : "Changes",
            content: needsStatus((s) => (
              <Changes project={id} status={s} selected={selected} onSelect={setSelected} message={message} onMessage={setMessage} />
            )),
          },
          { value: "history", label: "History", content: needsStatus(() => <History project={id} />) },
          { value: "files", label: "Files", content: <Files project={id} /> },
        ]}
      />
    </div>
  );
}
