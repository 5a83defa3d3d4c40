// The staff runs of the scope (newest first) with each one's report, and the
// inbox of what the agents told the user. Opening a report or the inbox
// marks what is shown as seen.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Square } from "lucide-react";
import { lazy, Suspense, useEffect, useMemo, useState } from "react";
import { Button } from "../../ui/button";
import { cx } from "../../ui/cx";
import { useToast } from "../../ui/toast";
import { AgentText, RunFooter, ToolCard } from "../chat/cards";
import { rowsOf, runsInOrder } from "../chat/reducer";
import { useThread } from "../chat/useThread";
import { staffApi, staffError, staffKeys, type StaffRun } from "./api";

const Markdown = lazy(() => import("../chat/Markdown"));

const live = new Set(["claimed", "running"]);
const when = (iso: string) => new Date(iso).toLocaleString();

// A run still at work: its thread as it streams, the agent's text and tools.
function Progress({ threadId, runId }: { threadId: string; runId: string }) {
  const { state } = useThread(threadId);
  const rows = useMemo(() => rowsOf(runsInOrder(state).filter((r) => r.id === runId)), [state, runId]);
  return (
    <section aria-label="The run so far" data-testid="run-progress" className="flex flex-col gap-1.5">
      {rows.length === 0 ? <p className="text-[13px] text-muted">The agent is starting…</p> : null}
      {rows.map((row) => {
        if (row.kind === "footer") return <RunFooter key={row.key} run={row.run} />;
        if (row.kind !== "item") return null;
        if (row.item.kind === "text") return <AgentText key={row.key} item={row.item} />;
        if (row.item.kind === "tool") return <ToolCard key={row.key} runId={row.run.id} item={row.item} />;
        return null;
      })}
    </section>
  );
}

function Report({ run }: { run: StaffRun }) {
  const qc = useQueryClient();
  const report = useQuery({ queryKey: staffKeys.report(run.id), queryFn: () => staffApi.report(run.id), enabled: run.has_report });
  useEffect(() => {
    if (run.seen_at) return;
    void staffApi.seeRuns([run.id]).then(() => qc.invalidateQueries({ queryKey: ["staff", "runs"] })).catch(() => {});
  }, [run.id, run.seen_at, qc]);
  if (live.has(run.status) && run.thread_id && run.run_id) return <Progress threadId={run.thread_id} runId={run.run_id} />;
  if (!run.has_report) return <p className="text-[13px] text-muted">{run.reason || "This run kept no report."}</p>;
  if (report.error) return <p role="alert" className="text-[13px] text-danger">{staffError(report.error)}</p>;
  if (!report.data) return <p className="text-[13px] text-muted">Reading the report…</p>;
  return (
    <article aria-label="Report" data-testid="report" className="text-sm">
      <Suspense fallback={<pre className="whitespace-pre-wrap">{report.data.report}</pre>}>
        <Markdown text={report.data.report} />
      </Suspense>
    </article>
  );
}

export function Runs({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const toast = useToast();
  const runs = useQuery({ queryKey: staffKeys.runs(projectId), queryFn: () => staffApi.runs(projectId || undefined) });
  const [open, setOpen] = useState<string | null>(null);
  const stop = useMutation({
    mutationFn: (id: string) => staffApi.stopRun(id),
    onSuccess: () => qc.invalidateQueries({ queryKey: ["staff", "runs"] }),
    onError: (e) => toast({ title: "The run could not be stopped", body: staffError(e), tone: "error" }),
  });
  const list = runs.data ?? [];
  const shown = list.find((r) => r.id === open);
  return (
    <div className="flex min-h-0 gap-4">
      <section aria-label="Runs" className="flex w-96 shrink-0 flex-col gap-1">
        {runs.error ? <p role="alert" className="text-[13px] text-danger">{staffError(runs.error)}</p> : null}
        {list.length === 0 && !runs.isPending ? <p className="text-[13px] text-muted">No staff runs yet.</p> : null}
        {list.map((r) => (
          <div
            key={r.id}
            data-testid="staff-run"
            className={cx("flex items-start gap-2 rounded-md border px-3 py-2 text-[13px]", r.id === open ? "border-accent" : "border-line")}
          >
            <button type="button" className="min-w-0 flex-1 text-left" onClick={() => setOpen(r.id)}>
              <div className="flex items-center gap-1.5">
                {!r.seen_at && r.has_report ? <span aria-label="new" className="h-2 w-2 rounded-full bg-accent" /> : null}
                <span className="truncate font-medium">
                  {r.agent_name} · {r.routine_name || "run"}
                </span>
              </div>
              <div className="truncate text-muted">{r.summary || r.reason || r.status}</div>
              <div className="text-[12px] text-muted">
                <span data-testid="staff-run-status">{r.status}</span> · {r.trigger} · {when(r.created_at)}
              </div>
            </button>
            {live.has(r.status) ? (
              <Button size="sm" variant="ghost" aria-label="Stop the run" onClick={() => stop.mutate(r.id)}>
                <Square aria-hidden className="h-3.5 w-3.5" />
              </Button>
            ) : null}
          </div>
        ))}
      </section>
      <div className="min-w-0 flex-1">{shown ? <Report run={shown} /> : <p className="text-[13px] text-muted">Choose a run to read its report.</p>}</div>
    </div>
  );
}

export function Inbox({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const notices = useQuery({ queryKey: staffKeys.notices(projectId), queryFn: () => staffApi.notices(projectId || undefined) });
  const unseen = (notices.data ?? []).filter((n) => !n.seen_at).map((n) => n.id);
  const key = unseen.join(",");
  // What the inbox shows is seen once it has been on screen a moment.
  useEffect(() => {
    if (!key) return;
    const t = setTimeout(() => {
      void staffApi.seeNotices(key.split(",")).then(() => qc.invalidateQueries({ queryKey: ["staff", "notices"] })).catch(() => {});
    }, 1500);
    return () => clearTimeout(t);
  }, [key, qc]);
  const list = notices.data ?? [];
  return (
    <section aria-label="Inbox" className="flex flex-col gap-2">
      {notices.error ? <p role="alert" className="text-[13px] text-danger">{staffError(notices.error)}</p> : null}
      {list.length === 0 && !notices.isPending ? <p className="text-[13px] text-muted">Nothing from the staff yet.</p> : null}
      {list.map((n) => (
        <article key={n.id} data-testid="notice" className="rounded-md border border-line px-3 py-2 text-[13px]">
          <div className="flex items-center gap-1.5 font-medium">
            {!n.seen_at ? <span aria-label="new" className="h-2 w-2 rounded-full bg-accent" /> : null}
            {n.title}
          </div>
          <p className="whitespace-pre-wrap text-fg">{n.body}</p>
          <div className="text-[12px] text-muted">
            {n.agent_name} · {when(n.created_at)}
          </div>
        </article>
      ))}
    </section>
  );
}
