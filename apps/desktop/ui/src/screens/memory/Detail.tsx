// One record: its text and standing, the changes a user may make, its
// revisions, what it is linked to, and where runs were given it and used it.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useRef, useState } from "react";
import { errorText } from "../../api/errors";
import { memoryApi, memoryKeys, memoryKinds, type Memory, type MemoryLinks, type Neighbour } from "../../api/memory";
import { Button } from "../../ui/button";
import { Dialog } from "../../ui/dialog";
import { selectClass } from "./Memories";
import { textProblem, type Change } from "./model";

type Mode = "view" | "edit" | "supersede";

const origins: Record<string, string> = {
  "": "added by hand",
  user: "added by hand",
  auto: "remembered from a chat",
  suggest: "suggested from a chat",
};

// A consolidation's pending proposal for a confirmed record, in words.
function proposal(c: unknown): string | null {
  if (!c || typeof c !== "object") return null;
  const p = c as { op?: unknown; ids?: unknown; text?: unknown; reason?: unknown };
  if (typeof p.op !== "string") return null;
  const others = Array.isArray(p.ids) ? Math.max(0, p.ids.length - 1) : 0;
  let s = `Consolidation proposes to ${p.op} this record${others ? ` with ${others} other${others === 1 ? "" : "s"}` : ""}`;
  if (typeof p.text === "string" && p.text) s += ` as “${p.text}”`;
  if (typeof p.reason === "string" && p.reason) s += `: ${p.reason}`;
  return `${s}.`;
}

function when(t?: string | null): string {
  if (!t) return "never";
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? t : d.toLocaleString();
}

export function Detail({ id, projectId, onSelect, onChanged }: {
  id: string;
  projectId: string;
  onSelect: (id: string | null) => void;
  onChanged: (c: Change) => void;
}) {
  const qc = useQueryClient();
  const one = useQuery({ queryKey: memoryKeys.one(id), queryFn: () => memoryApi.get(id) });
  const [mode, setMode] = useState<Mode>("view");
  const [confirmDelete, setConfirmDelete] = useState(false);
  // The record as it was when an edit or a supersede was sent: the record
  // read again on its change event can be on screen before the answer
  // comes, and an undo made from that would restore the change itself.
  const sent = useRef<Memory | undefined>(undefined);
  const m = one.data;
  const after = (c: Change, next?: Memory) => {
    if (next) qc.setQueryData(memoryKeys.one(id), next);
    void qc.invalidateQueries({ queryKey: memoryKeys.one(id) });
    onChanged(c);
  };
  const patch = useMutation({
    mutationFn: (v: { change: Change; patch: Parameters<typeof memoryApi.patch>[1] }) => memoryApi.patch(id, v.patch),
    onSuccess: (next, v) => after(v.change, next),
  });
  const runUndo = useMutation({
    mutationFn: () => memoryApi.undoRun(m!.source_thread_id!, m!.source_run_id!),
    onSuccess: () => void qc.invalidateQueries({ queryKey: memoryKeys.all }),
  });
  const remove = useMutation({
    mutationFn: () => memoryApi.remove(id),
    onSuccess: () => {
      setConfirmDelete(false);
      onSelect(null);
      void qc.invalidateQueries({ queryKey: memoryKeys.all });
    },
  });

  if (one.isPending) return <p className="text-sm text-muted">Reading…</p>;
  if (!m) return <p role="alert" className="text-sm text-danger">{errorText(one.error)}</p>;
  const inUse = m.status !== "superseded" && m.status !== "archived";
  return (
    <article aria-label="Memory" data-testid="memory-detail" className="flex flex-col gap-3">
      {mode === "edit" ? (
        <TextForm
          title="Edit"
          initial={m.text}
          initialKind={m.kind}
          submit={(text, kind) => {
            sent.current = m;
            return memoryApi.patch(id, { text, kind });
          }}
          onDone={(next) => {
            setMode("view");
            after({ type: "edit", before: sent.current ?? m }, next);
            void qc.invalidateQueries({ queryKey: memoryKeys.revisions(id) });
          }}
          onCancel={() => setMode("view")}
        />
      ) : mode === "supersede" ? (
        <TextForm
          title="Supersede with"
          initial=""
          allowEmpty
          submit={(text) => {
            sent.current = m;
            return memoryApi.supersede(id, text);
          }}
          onDone={(old) => {
            setMode("view");
            after({ type: "supersede", before: sent.current ?? m, replacement: old.superseded_by ?? undefined }, old);
            if (old.superseded_by) onSelect(old.superseded_by);
          }}
          onCancel={() => setMode("view")}
        />
      ) : (
        <p data-testid="memory-text" className="whitespace-pre-wrap text-[15px]">{m.text}</p>
      )}
      <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-0.5 text-[13px]">
        <dt className="text-muted">Kind</dt><dd>{m.kind}</dd>
        <dt className="text-muted">Status</dt><dd data-testid="detail-status">{m.status}{m.pinned ? " · pinned" : ""}</dd>
        <dt className="text-muted">Scope</dt><dd>{m.scope === "global" ? "every project" : "this project"}</dd>
        <dt className="text-muted">From</dt>
        <dd>
          {origins[m.origin] ?? m.origin}
          {m.stated_by && m.origin !== "user" ? `, said by the ${m.stated_by}` : ""}
          {m.source_kind ? ` (${m.source_kind})` : ""}
        </dd>
        {m.quote ? (<><dt className="text-muted">Quote</dt><dd className="italic">“{m.quote}”</dd></>) : null}
        <dt className="text-muted">Created</dt><dd>{when(m.created_at)}</dd>
        <dt className="text-muted">Revision</dt><dd>{m.revision}</dd>
        {m.review_reason ? (<><dt className="text-muted">To review</dt><dd>{m.review_reason.replace(/_/g, " ")}</dd></>) : null}
      </dl>
      {m.superseded_by ? <SupersededBy id={m.superseded_by} onSelect={onSelect} /> : null}
      {proposal(m.consolidation) ? (
        <p data-testid="memory-proposal" className="rounded-md border border-line bg-raised px-2 py-1 text-[13px]">
          {proposal(m.consolidation)}
        </p>
      ) : null}
      {mode === "view" ? (
        <div className="flex flex-wrap gap-2">
          <Button size="sm" onClick={() => setMode("edit")}>Edit</Button>
          <Button size="sm" onClick={() => patch.mutate({ change: { type: "pin", before: m }, patch: { pinned: !m.pinned } })}>
            {m.pinned ? "Unpin" : "Pin"}
          </Button>
          {m.status === "proposed" || m.status === "auto" ? (
            <Button size="sm" onClick={() => patch.mutate({ change: { type: "status", before: m }, patch: { confirm: true } })}>Confirm</Button>
          ) : null}
          {inUse ? (
            <>
              <Button size="sm" onClick={() => setMode("supersede")}>Supersede</Button>
              <Button size="sm" onClick={() => patch.mutate({ change: { type: "status", before: m }, patch: { status: "archived" } })}>Archive</Button>
            </>
          ) : (
            <Button
              size="sm"
              onClick={() => patch.mutate({ change: { type: "status", before: m }, patch: { status: "verified", superseded_by: "" } })}
            >
              Restore
            </Button>
          )}
          {m.source_thread_id && m.source_run_id && m.status === "auto" ? (
            <Button size="sm" onClick={() => runUndo.mutate()} disabled={runUndo.isPending}>Undo what that run remembered</Button>
          ) : null}
          <Button size="sm" variant="danger" onClick={() => setConfirmDelete(true)}>Delete</Button>
        </div>
      ) : null}
      {patch.error || runUndo.error ? <p role="alert" className="text-[13px] text-danger">{errorText(patch.error ?? runUndo.error)}</p> : null}
      <Usage m={m} projectId={projectId} />
      <Revisions id={id} />
      <Links id={id} onSelect={onSelect} />
      <Dialog
        open={confirmDelete}
        onOpenChange={setConfirmDelete}
        title="Delete this memory?"
        // The button that opened it goes with the record: the list takes the focus.
        returnFocusTo={confirmDelete ? document.querySelector<HTMLElement>('[data-testid="memory-list"]') : null}
        description="It is gone for good; agents are no longer given it, and an import does not bring it back."
        footer={
          <>
            <Button variant="ghost" onClick={() => setConfirmDelete(false)}>Keep it</Button>
            <Button variant="danger" disabled={remove.isPending} onClick={() => remove.mutate()}>Delete</Button>
          </>
        }
      >
        {remove.error ? <p role="alert" className="text-[13px] text-danger">{errorText(remove.error)}</p> : null}
      </Dialog>
    </article>
  );
}

function TextForm({ title, initial, initialKind, allowEmpty, submit, onDone, onCancel }: {
  title: string;
  initial: string;
  initialKind?: string;
  allowEmpty?: boolean;
  submit: (text: string, kind: string) => Promise<Memory>;
  onDone: (m: Memory) => void;
  onCancel: () => void;
}) {
  const [text, setText] = useState(initial);
  const [kind, setKind] = useState(initialKind ?? "");
  const [problem, setProblem] = useState<string | null>(null);
  const send = useMutation({ mutationFn: () => submit(text.trim(), kind), onSuccess: onDone });
  return (
    <form
      aria-label={title}
      className="flex flex-col gap-2"
      onSubmit={(e) => {
        e.preventDefault();
        const p = allowEmpty && !text.trim() ? null : textProblem(text);
        setProblem(p);
        if (!p) send.mutate();
      }}
    >
      <label className="flex flex-col gap-1 text-[13px] font-medium">
        {title}
        <textarea
          autoFocus
          value={text}
          onChange={(e) => setText(e.target.value)}
          rows={4}
          className="rounded-md border border-line bg-bg px-2 py-1.5 text-sm font-normal"
        />
      </label>
      <div className="flex items-center gap-2">
        {initialKind !== undefined ? (
          <select aria-label="Kind" value={kind} onChange={(e) => setKind(e.target.value)} className={selectClass}>
            {memoryKinds.map((k) => <option key={k} value={k}>{k}</option>)}
          </select>
        ) : null}
        <div className="ml-auto flex gap-2">
          <Button size="sm" variant="ghost" onClick={onCancel}>Cancel</Button>
          <Button size="sm" variant="primary" type="submit" disabled={send.isPending}>Save</Button>
        </div>
      </div>
      {problem || send.error ? <p role="alert" className="text-[13px] text-danger">{problem ?? errorText(send.error)}</p> : null}
    </form>
  );
}

function SupersededBy({ id, onSelect }: { id: string; onSelect: (id: string) => void }) {
  const next = useQuery({ queryKey: memoryKeys.one(id), queryFn: () => memoryApi.get(id), retry: false });
  return (
    <p data-testid="superseded-by" className="text-[13px]">
      Superseded by{" "}
      <button type="button" className="text-accent underline" onClick={() => onSelect(id)}>
        {next.data ? `“${next.data.text}”` : next.error ? "a memory that no longer exists" : "…"}
      </button>
    </p>
  );
}

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-1">
      <h3 className="text-[12px] font-medium uppercase tracking-wide text-muted">{title}</h3>
      {children}
    </section>
  );
}

function Usage({ m, projectId }: { m: Memory; projectId: string }) {
  const activity = useQuery({ queryKey: memoryKeys.activity(projectId), queryFn: () => memoryApi.activity(projectId) });
  const cells = (activity.data?.cells ?? []).filter((c) => c.memory_id === m.id);
  const roles = Object.entries(m.role_uses);
  return (
    <Section title="Usage">
      <p data-testid="memory-usage" className="text-[13px]">
        Given to agents {m.shown_total}× · used {m.uses_total}× ({m.uses_7d} this week) · last used {when(m.last_used_at)}
        {m.reinforced_count ? ` · said again ${m.reinforced_count}×` : ""}
      </p>
      {roles.length ? (
        <p className="text-[13px] text-muted">{roles.map(([r, n]) => `${r} ${n}×`).join(" · ")}</p>
      ) : null}
      {cells.length ? (
        <ul data-testid="memory-activity" className="flex flex-col gap-0.5 text-[12px]">
          {cells.map((c, i) => (
            <li key={`${c.run_id}-${i}`} className="font-mono">
              {when(c.at)} · {c.role || "chat"} · run {c.run_id.slice(0, 8)}
              {c.cited ? " · cited" : c.used ? " · used" : c.exposed ? " · given" : ""}
              {c.stale ? " · stale" : ""}
            </li>
          ))}
        </ul>
      ) : (
        <p className="text-[13px] text-muted">{activity.error ? errorText(activity.error) : "No run has been given it yet."}</p>
      )}
    </Section>
  );
}

function Revisions({ id }: { id: string }) {
  const h = useQuery({ queryKey: memoryKeys.revisions(id), queryFn: () => memoryApi.revisions(id) });
  return (
    <Section title="Revisions">
      {h.error ? <p className="text-[13px] text-muted">{errorText(h.error)}</p> : null}
      {h.data ? (
        h.data.revisions.length ? (
          <ol data-testid="memory-revisions" className="flex flex-col gap-1 text-[13px]">
            {h.data.revisions.map((r) => (
              <li key={r.revision} data-testid="memory-revision" className="border-l-2 border-line pl-2">
                <span className="text-muted">#{r.revision} · {r.kind} · {r.status} · {when(r.changed_at)}</span>
                <p className="whitespace-pre-wrap">{r.text}</p>
              </li>
            ))}
          </ol>
        ) : (
          <p className="text-[13px] text-muted">Not changed since it was made.</p>
        )
      ) : null}
    </Section>
  );
}

const linkGroups: Array<[keyof MemoryLinks, string]> = [
  ["memories", "Memories"],
  ["paths", "Files"],
  ["plans", "Plans"],
  ["tasks", "Tasks"],
  ["commits", "Commits"],
  ["notes", "Plan notes"],
  ["threads", "Chats"],
  ["runs", "Runs"],
];

function Links({ id, onSelect }: { id: string; onSelect: (id: string) => void }) {
  const l = useQuery({ queryKey: memoryKeys.links(id), queryFn: () => memoryApi.links(id) });
  if (l.error) return <Section title="Links"><p className="text-[13px] text-muted">{errorText(l.error)}</p></Section>;
  if (!l.data) return null;
  const groups = linkGroups.filter(([k]) => (l.data[k] as Neighbour[] | undefined)?.length);
  return (
    <Section title="Links">
      {groups.length ? (
        <dl data-testid="memory-links" className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 text-[13px]">
          {groups.map(([k, label]) => (
            <div key={k} className="contents">
              <dt className="text-muted">{label}</dt>
              <dd className="flex flex-col">
                {(l.data[k] as Neighbour[]).map((n) => (
                  <span key={`${n.id}-${n.relation}`}>
                    {k === "memories" ? (
                      <button type="button" className="text-left text-accent underline" onClick={() => onSelect(n.id)}>
                        {n.text || n.id}
                      </button>
                    ) : (
                      <span className="font-mono text-[12px]">{n.text || n.id}</span>
                    )}{" "}
                    <span className="text-muted">({n.relation.replace(/_/g, " ")})</span>
                  </span>
                ))}
              </dd>
            </div>
          ))}
        </dl>
      ) : (
        <p className="text-[13px] text-muted">Linked to nothing yet.</p>
      )}
    </Section>
  );
}
