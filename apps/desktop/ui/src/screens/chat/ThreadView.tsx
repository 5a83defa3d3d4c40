// One thread: its runs as a virtualised list that follows a streaming run
// while the user is at the bottom and keeps their place when they scroll up,
// the plans it handed to the team, its activity, and the composer.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Activity, ArrowDown, Brain, ClipboardList } from "lucide-react";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Link } from "react-router-dom";
import { api, keys } from "../../api/client";
import { errorText } from "../../api/errors";
import type { Provider, Thread } from "../../api/types";
import { useEnvelopes } from "../../app/live";
import { Button } from "../../ui/button";
import { useToast } from "../../ui/toast";
import { AgentText, isAlwaysAllowed, PermissionCard, RunFooter, Thinking, ToolCard, UserMessage } from "./cards";
import { Composer, queueOf } from "./Composer";
import { isTerminal, rowsOf, runsInOrder, type Row } from "./reducer";
import { useThread } from "./useThread";

function RowView({ row, providers }: { row: Row; providers: Provider[] }) {
  if (row.kind === "user") return <UserMessage text={row.run.text} attachments={row.run.attachments} />;
  if (row.kind === "footer") return <RunFooter run={row.run} />;
  const item = row.item;
  switch (item.kind) {
    case "text":
      return <AgentText item={item} />;
    case "tool":
      return <ToolCard runId={row.run.id} item={item} />;
    case "permission":
      return <PermissionCard run={row.run} item={item} providers={providers} />;
    case "reasoning":
      return <Thinking item={item} />;
  }
}

const Plans = memo(function Plans({ threadId }: { threadId: string }) {
  const plans = useQuery({ queryKey: keys.threadPlans(threadId), queryFn: () => api.threadPlans(threadId), retry: false });
  useEnvelopes(["plan."], (e) => {
    if (e.thread_id === threadId || (e.payload as { thread_id?: unknown } | null)?.thread_id === threadId) {
      void plans.refetch();
    }
  });
  // A thread that cannot hand work to a team (drafts) has no plans to show.
  const list = plans.data?.plans ?? [];
  if (!list.length) return null;
  return (
    <section aria-label="Plans handed to the team" className="flex gap-2 overflow-x-auto border-b border-line px-4 py-2">
      {list.map((p) => (
        <Link
          key={p.id}
          to={`/team?plan=${encodeURIComponent(p.id)}`}
          data-testid="plan-card"
          className="flex min-w-48 max-w-72 shrink-0 flex-col rounded-md border border-line bg-panel px-3 py-2 text-[13px] hover:border-accent"
        >
          <span className="flex items-center gap-1.5 font-medium">
            <ClipboardList aria-hidden className="h-3.5 w-3.5" />
            <span className="truncate">{p.request || p.id}</span>
          </span>
          <span className="text-[12px] text-muted">{p.status.replace(/_/g, " ")}</span>
        </Link>
      ))}
    </section>
  );
});

function ActivityPanel({ threadId, onClose }: { threadId: string; onClose: () => void }) {
  const qc = useQueryClient();
  const activity = useQuery({ queryKey: keys.activity(threadId), queryFn: () => api.activity(threadId) });
  useEnvelopes(["activity.changed"], () => void qc.invalidateQueries({ queryKey: keys.activity(threadId) }));
  const clear = useMutation({
    mutationFn: () => api.clearActivity(threadId),
    onSuccess: () => qc.invalidateQueries({ queryKey: keys.activity(threadId) }),
  });
  const items = activity.data?.items ?? [];
  return (
    <aside aria-label="Activity" className="flex w-72 shrink-0 flex-col gap-2 overflow-y-auto border-l border-line bg-panel p-3 text-[13px]">
      <div className="flex items-center justify-between">
        <h2 className="font-semibold">Activity</h2>
        <div className="flex gap-1">
          <Button size="sm" variant="ghost" disabled={!items.length || clear.isPending} onClick={() => clear.mutate()}>
            Clear
          </Button>
          <Button size="sm" variant="ghost" onClick={onClose}>
            Close
          </Button>
        </div>
      </div>
      {activity.error ? <p role="alert" className="text-danger">{errorText(activity.error)}</p> : null}
      {clear.error ? <p role="alert" className="text-danger">{errorText(clear.error)}</p> : null}
      {items.length === 0 && !activity.isPending ? <p className="text-muted">Nothing the agents did here is still in progress.</p> : null}
      <ul className="flex flex-col gap-1.5">
        {items.map((it, i) => (
          <li key={`${it.kind}:${it.ref}:${i}`} className="rounded border border-line px-2 py-1.5">
            <div className="font-medium">{it.title || it.kind}</div>
            <div className="text-[12px] text-muted">{[it.kind, it.status].filter(Boolean).join(" · ")}</div>
          </li>
        ))}
      </ul>
    </aside>
  );
}

// The rows, virtualised. It mounts with the history in, so its first rows
// drawn are the thread's last ones.
function RunList({ rows, providers }: { rows: Row[]; providers: Provider[] }) {
  const scroller = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const [away, setAway] = useState(false);
  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 56,
    overscan: 8,
    getItemKey: (i) => rows[i]!.key,
    initialOffset: () => Math.max(0, rows.length * 56 - (scroller.current?.clientHeight ?? 0)),
  });

  // Following the end: when the user was at the bottom, new rows and a
  // growing last row keep it in view; a user who scrolled up stays put.
  const total = virtual.getTotalSize();
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!atBottom.current || !el) return;
    el.scrollTop = el.scrollHeight;
  }, [rows, total]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const bottom = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
    atBottom.current = bottom;
    setAway(!bottom);
  };

  return (
    <>
      <div ref={scroller} onScroll={onScroll} data-testid="thread-scroller" className="h-full overflow-y-auto" style={{ overflowAnchor: "none" }}>
        <div style={{ height: total, position: "relative" }}>
          {virtual.getVirtualItems().map((vi) => (
            <div
              key={vi.key}
              data-index={vi.index}
              ref={virtual.measureElement}
              className="absolute left-0 w-full px-4 py-1.5"
              style={{ transform: `translateY(${vi.start}px)` }}
            >
              <div className="mx-auto flex max-w-3xl flex-col">
                <RowView row={rows[vi.index]!} providers={providers} />
              </div>
            </div>
          ))}
        </div>
      </div>
      {away ? (
        <Button
          size="sm"
          className="absolute bottom-3 left-1/2 -translate-x-1/2 shadow"
          onClick={() => {
            atBottom.current = true;
            setAway(false);
            if (scroller.current) scroller.current.scrollTop = scroller.current.scrollHeight;
          }}
        >
          <ArrowDown aria-hidden className="h-3.5 w-3.5" />
          Latest
        </Button>
      ) : null}
    </>
  );
}

export function ThreadView({ thread }: { thread: Thread }) {
  const qc = useQueryClient();
  const toast = useToast();
  const { state, history } = useThread(thread.id);
  const providers = useQuery({ queryKey: keys.providers, queryFn: api.providers });
  const runs = useMemo(() => runsInOrder(state), [state]);
  const rows = useMemo(() => rowsOf(runs), [runs]);
  const active = useMemo(() => runs.find((r) => !isTerminal(r.status)), [runs]);
  const [showActivity, setShowActivity] = useState(false);
  // The Markdown renderer is fetched as the thread opens, not when the
  // first answer is already streaming in.
  useEffect(() => void import("./Markdown"), []);
  // What the user has seen: the thread's last cursor, once it is on screen.
  useEffect(() => {
    if (!state.cursor || state.cursor <= thread.seen_cursor) return;
    const t = setTimeout(() => {
      void api.seen(thread.id, state.cursor).then(() => qc.invalidateQueries({ queryKey: keys.threads })).catch(() => {});
    }, 500);
    return () => clearTimeout(t);
  }, [state.cursor, thread.id, thread.seen_cursor, qc]);

  // A request for a tool the user allowed for the whole run is answered at once.
  useEffect(() => {
    if (!active) return;
    for (const item of active.items) {
      if (item.kind === "permission" && item.decision === null && item.supported && !item.id.startsWith("browser:") && isAlwaysAllowed(active.id, item.tool || item.summary)) {
        void api.answerPermission(active.id, item.id, "allow").catch(() => {});
      }
    }
  }, [active]);

  // The queue's next message starts when the thread's run has ended.
  const queue = queueOf(thread);
  const draining = useRef(false);
  useEffect(() => {
    if (active || !queue.length || !history.data || draining.current) return;
    draining.current = true;
    const [next, ...rest] = queue;
    void (async () => {
      try {
        await api.putQueue(thread.id, rest);
        await api.startRun({
          client_request_id: next!.client_request_id,
          thread_id: thread.id,
          provider: next!.provider,
          ...(next!.model ? { model: next!.model } : {}),
          ...(next!.effort ? { effort: next!.effort } : {}),
          text: next!.text,
          ...(next!.attachment_ids.length ? { attachment_ids: next!.attachment_ids } : {}),
        });
      } catch (e) {
        toast({ title: "A queued message could not be sent", body: errorText(e), tone: "error" });
      } finally {
        draining.current = false;
        void qc.invalidateQueries({ queryKey: keys.threads });
      }
    })();
  }, [active, queue, history.data, thread.id, qc, toast]);

  const suggest = useMutation({
    mutationFn: () => api.suggestMemories(thread.id),
    onSuccess: () => toast({ title: "Memories are being suggested", body: "They appear in the team's memory for review.", tone: "ok" }),
    onError: (e) => toast({ title: "No memories could be suggested", body: errorText(e), tone: "error" }),
  });

  return (
    <div className="flex min-h-0 min-w-0 flex-1">
      <div className="flex min-h-0 min-w-0 flex-1 flex-col">
        <header className="flex items-center gap-2 border-b border-line px-4 py-2">
          <h2 className="min-w-0 flex-1 truncate text-[15px] font-semibold" data-testid="thread-title">
            {thread.title || "New chat"}
          </h2>
          <Button size="sm" variant="ghost" onClick={() => suggest.mutate()} disabled={suggest.isPending || !runs.length}>
            <Brain aria-hidden className="h-3.5 w-3.5" />
            Suggest memories from this chat
          </Button>
          <Button size="sm" variant="ghost" aria-pressed={showActivity} onClick={() => setShowActivity((s) => !s)}>
            <Activity aria-hidden className="h-3.5 w-3.5" />
            Activity
          </Button>
        </header>
        <Plans threadId={thread.id} />
        <div className="relative min-h-0 flex-1">
          {history.error ? (
            <p role="alert" className="p-6 text-sm text-danger">
              {errorText(history.error)}
            </p>
          ) : history.isPending ? (
            <p className="p-6 text-sm text-muted">Reading the chat…</p>
          ) : rows.length === 0 ? (
            <p className="p-6 text-sm text-muted">No messages yet. Write below to start.</p>
          ) : (
            <RunList rows={rows} providers={providers.data?.providers ?? []} />
          )}
        </div>
        <Composer thread={thread} busy={!!active} />
      </div>
      {showActivity ? <ActivityPanel threadId={thread.id} onClose={() => setShowActivity(false)} /> : null}
    </div>
  );
}
