// The agent builder: a conversation in the project's builder thread where an
// agent asks what the new staff agent should do and proposes it as a card;
// the card's Create makes the agent (the same card makes one agent however
// often it is pressed).
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Check, Send, UserPlus } from "lucide-react";
import { useMemo, useState } from "react";
import { request } from "../../api/client";
import { Button } from "../../ui/button";
import { AgentText, RunFooter, ToolCard, UserMessage } from "../chat/cards";
import { rowsOf, runsInOrder, type Row } from "../chat/reducer";
import { useThread } from "../chat/useThread";
import { AgentForm } from "./AgentForm";
import { staffError, staffKeys, type Agent, type AgentInput } from "./api";
import { agentProposalOf, type AgentProposal } from "./proposal";
import { describe, localZone } from "./schedule";

const enc = encodeURIComponent;
const builderApi = {
  open: (projectId: string) => request<{ thread_id: string; created: Record<string, string> }>("GET", `/v1/projects/${enc(projectId)}/staff/builder`),
  send: (projectId: string, text: string, provider: string) =>
    request<{ thread_id: string; run_id: string }>("POST", `/v1/projects/${enc(projectId)}/staff/builder`, {
      body: { text, provider, tz: localZone() },
    }),
  create: (projectId: string, call: string, draft: AgentInput) =>
    request<Agent>("POST", `/v1/projects/${enc(projectId)}/staff/builder/drafts/${enc(call)}`, { body: draft }),
};
const builderKey = (projectId: string) => ["staff", "builder", projectId] as const;

function missingText(m: AgentProposal["missing"][number]): string {
  if (m.kind === "template") return `the API template ${m.template || m.template_id || ""}`.trim();
  if (m.integration) return `the ${m.integration} channel${m.output ? ` for ${m.output}` : ""}`;
  return m.kind.replace(/_/g, " ");
}

function AgentCard({ projectId, call, card, created, onCreated }: {
  projectId: string;
  call: string;
  card: AgentProposal;
  created: boolean;
  onCreated: (a: Agent) => void;
}) {
  const qc = useQueryClient();
  const make = useMutation({
    mutationFn: () => builderApi.create(projectId, call, card.draft),
    onSuccess: async (a) => {
      await qc.invalidateQueries({ queryKey: staffKeys.all });
      onCreated(a);
    },
  });
  const done = created || make.isSuccess;
  const [editing, setEditing] = useState(false);
  if (editing && !done) {
    return (
      <section aria-label={`Edit the proposed agent ${card.draft.name}`} className="my-1 rounded-md border border-accent/60 bg-panel p-3">
        <AgentForm
          projectId={projectId}
          from={card.draft}
          create={(body) => builderApi.create(projectId, call, body)}
          onDone={(saved) => {
            setEditing(false);
            if (saved) onCreated(saved);
          }}
        />
      </section>
    );
  }
  return (
    <section aria-label={`Proposed agent ${card.draft.name}`} data-testid="agent-card" className="my-1 rounded-md border border-accent/60 bg-panel p-3 text-[13px]">
      <div className="flex items-center gap-1.5 font-medium">
        <UserPlus aria-hidden className="h-4 w-4" />
        {card.draft.name}
      </div>
      <div className="text-muted">
        {card.draft.provider} · {describe(card.draft.schedule)}
      </div>
      {card.draft.instructions ? <p className="mt-1 line-clamp-4 whitespace-pre-wrap">{card.draft.instructions}</p> : null}
      {card.missing.length ? <p className="mt-1 text-danger">Still to set up: {card.missing.map(missingText).join(", ")}.</p> : null}
      {make.error ? <p role="alert" className="mt-1 text-danger">{staffError(make.error)}</p> : null}
      <div className="mt-2">
        <Button size="sm" variant={done ? "secondary" : "primary"} disabled={make.isPending || done} onClick={() => make.mutate()}>
          {done ? <Check aria-hidden className="h-3.5 w-3.5" /> : null}
          {done ? "Created" : "Create agent"}
        </Button>
        {done ? null : (
          <Button size="sm" className="ml-2" onClick={() => setEditing(true)}>
            Edit
          </Button>
        )}
      </div>
    </section>
  );
}

function Conversation({ projectId, threadId, created, onCreated }: {
  projectId: string;
  threadId: string;
  created: Record<string, string>;
  onCreated: (a: Agent) => void;
}) {
  const { state } = useThread(threadId);
  const rows = useMemo(() => rowsOf(runsInOrder(state)), [state]);
  const view = (row: Row) => {
    if (row.kind === "user") return <UserMessage text={row.run.text} attachments={row.run.attachments} />;
    if (row.kind === "footer") return <RunFooter run={row.run} />;
    const item = row.item;
    if (item.kind === "text") return <AgentText item={item} />;
    if (item.kind !== "tool") return null;
    const card = agentProposalOf(item);
    if (!card) return <ToolCard runId={row.run.id} item={item} />;
    return <AgentCard projectId={projectId} call={item.id} card={card} created={!!created[item.id]} onCreated={onCreated} />;
  };
  if (!rows.length) return <p className="text-[13px] text-muted">Say what the new agent should take care of; the builder asks what it needs and proposes the agent.</p>;
  return (
    <div className="flex flex-col gap-1.5">
      {rows.map((r) => (
        <div key={r.key}>{view(r)}</div>
      ))}
    </div>
  );
}

export function Builder({ projectId, onCreated }: { projectId: string; onCreated: (a: Agent) => void }) {
  const qc = useQueryClient();
  const open = useQuery({ queryKey: builderKey(projectId), queryFn: () => builderApi.open(projectId) });
  const [text, setText] = useState("");
  const [provider, setProvider] = useState("claude");
  const send = useMutation({
    mutationFn: () => builderApi.send(projectId, text, provider),
    onSuccess: () => {
      setText("");
      void qc.invalidateQueries({ queryKey: builderKey(projectId) });
    },
  });
  const threadId = send.data?.thread_id ?? open.data?.thread_id;
  const submit = () => {
    if (text.trim()) send.mutate();
  };
  return (
    <section aria-label="Agent builder" className="flex min-w-0 flex-1 flex-col gap-3">
      <div className="max-h-[55vh] min-h-32 overflow-y-auto rounded-md border border-line p-3">
        {open.error ? <p role="alert" className="text-[13px] text-danger">{staffError(open.error)}</p> : null}
        {threadId ? (
          <Conversation
            key={threadId}
            projectId={projectId}
            threadId={threadId}
            created={open.data?.created ?? {}}
            onCreated={(a) => {
              void qc.invalidateQueries({ queryKey: builderKey(projectId) });
              onCreated(a);
            }}
          />
        ) : null}
      </div>
      <form
        className="flex items-end gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <select aria-label="Builder agent" className="h-9 rounded-md border border-line bg-panel px-2 text-sm" value={provider} onChange={(e) => setProvider(e.target.value)}>
          <option value="claude">Claude</option>
          <option value="codex">Codex</option>
        </select>
        <textarea
          aria-label="Message to the builder"
          className="min-h-16 flex-1 rounded-md border border-line bg-panel p-2 text-sm"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              submit();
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
