// The chat with one staff agent: its one thread, live, where each message
// starts a run of the agent; the routines it proposes there are cards the
// user adds with a click (the same card adds one routine however often it
// is pressed).
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { CalendarPlus, Check, Send } from "lucide-react";
import { useMemo, useState } from "react";
import { Button } from "../../ui/button";
import { AgentText, RunFooter, ToolCard, UserMessage } from "../chat/cards";
import { isTerminal, rowsOf, runsInOrder, type Row, type ToolItem } from "../chat/reducer";
import { useThread } from "../chat/useThread";
import { staffApi, staffError, staffKeys, type Agent, type RoutineProposal } from "./api";
import { proposalOf } from "./proposal";
import { describe } from "./schedule";

function ProposalCard({ agent, call, card }: { agent: Agent; call: string; card: RoutineProposal }) {
  const qc = useQueryClient();
  const add = useMutation({
    mutationFn: () => staffApi.addCard(agent.id, call, card.draft),
    onSuccess: () => qc.invalidateQueries({ queryKey: staffKeys.all }),
  });
  const added = add.isSuccess || agent.routines.some((r) => r.name === card.draft.name);
  return (
    <section aria-label={`Proposed routine ${card.draft.name}`} data-testid="routine-card" className="my-1 rounded-md border border-accent/60 bg-panel p-3 text-[13px]">
      <div className="flex items-center gap-1.5 font-medium">
        <CalendarPlus aria-hidden className="h-4 w-4" />
        {card.draft.name}
      </div>
      <div className="text-muted">{describe(card.draft.schedule)}</div>
      {card.draft.instructions ? <p className="mt-1 whitespace-pre-wrap">{card.draft.instructions}</p> : null}
      <div className="mt-1 text-[12px] text-muted">
        Report: {card.report}
        {card.writes?.length ? ` · also writes ${card.writes.join(", ")}` : ""}
        {card.suggested?.length ? ` · the agent chose ${card.suggested.join(", ")}` : ""}
      </div>
      {add.error ? <p role="alert" className="mt-1 text-danger">{staffError(add.error)}</p> : null}
      <div className="mt-2">
        <Button size="sm" variant={added ? "secondary" : "primary"} disabled={add.isPending || added} onClick={() => add.mutate()}>
          {added ? <Check aria-hidden className="h-3.5 w-3.5" /> : null}
          {added ? "Added" : "Add routine"}
        </Button>
      </div>
    </section>
  );
}

function RowView({ row, agent }: { row: Row; agent: Agent }) {
  if (row.kind === "user") return <UserMessage text={row.run.text} attachments={row.run.attachments} />;
  if (row.kind === "footer") return <RunFooter run={row.run} />;
  const item = row.item;
  if (item.kind === "text") return <AgentText item={item} />;
  if (item.kind === "tool") {
    const card = proposalOf(item as ToolItem);
    return card ? <ProposalCard agent={agent} call={item.id} card={card} /> : <ToolCard runId={row.run.id} item={item} />;
  }
  return null;
}

function Thread({ agent, threadId }: { agent: Agent; threadId: string }) {
  const { state, history } = useThread(threadId);
  const runs = useMemo(() => runsInOrder(state), [state]);
  const rows = useMemo(() => rowsOf(runs), [runs]);
  if (history.error) return <p role="alert" className="text-[13px] text-danger">{staffError(history.error)}</p>;
  if (!rows.length) return <p className="text-[13px] text-muted">Ask the agent about its work, or what it should do on a schedule.</p>;
  return (
    <div className="flex flex-col gap-1.5" data-busy={runs.some((r) => !isTerminal(r.status)) || undefined}>
      {rows.map((r) => (
        <RowView key={r.key} row={r} agent={agent} />
      ))}
    </div>
  );
}

export function StaffChat({ agent }: { agent: Agent }) {
  const qc = useQueryClient();
  const thread = useQuery({ queryKey: staffKeys.chat(agent.id), queryFn: () => staffApi.chatThread(agent.id) });
  const [text, setText] = useState("");
  const send = useMutation({
    mutationFn: () => staffApi.chat(agent.id, text),
    onSuccess: (turn) => {
      setText("");
      qc.setQueryData(staffKeys.chat(agent.id), { thread_id: turn.thread_id });
    },
  });
  const threadId = send.data?.thread_id ?? thread.data?.thread_id;
  return (
    <section aria-label={`Chat with ${agent.name}`} className="flex flex-col gap-3">
      <div className="max-h-[55vh] min-h-32 overflow-y-auto rounded-md border border-line p-3">
        {thread.error ? <p role="alert" className="text-[13px] text-danger">{staffError(thread.error)}</p> : null}
        {threadId ? <Thread key={threadId} agent={agent} threadId={threadId} /> : null}
      </div>
      <form
        className="flex items-end gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          if (text.trim()) send.mutate();
        }}
      >
        <textarea
          aria-label={`Message to ${agent.name}`}
          className="min-h-16 flex-1 rounded-md border border-line bg-panel p-2 text-sm"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              if (text.trim()) send.mutate();
            }
          }}
        />
        <Button type="submit" variant="primary" disabled={send.isPending || !text.trim()}>
          <Send aria-hidden className="h-3.5 w-3.5" />
          Send
        </Button>
      </form>
      {send.error ? <p role="alert" className="text-[13px] text-danger">{staffError(send.error)}</p> : null}
    </section>
  );
}
