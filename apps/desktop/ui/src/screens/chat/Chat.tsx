// The chat screen: the selected project's threads beside the open one.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Archive, ArchiveRestore, GitBranch, MessageSquarePlus, Pencil } from "lucide-react";
import { useEffect, useState } from "react";
import { NavLink, useNavigate, useParams } from "react-router-dom";
import { api, keys } from "../../api/client";
import { errorText } from "../../api/errors";
import type { Thread } from "../../api/types";
import { useCurrentProject } from "../../app/current";
import { useEnvelopes } from "../../app/live";
import { lastCursor, useThreadCursors } from "../../app/threadcursors";
import { Button } from "../../ui/button";
import { cx } from "../../ui/cx";
import { Dialog } from "../../ui/dialog";
import { Field } from "../../ui/field";
import { agentOptions } from "./providers";
import { ThreadView } from "./ThreadView";

function RenameDialog({ thread, onClose }: { thread: Thread | null; onClose: () => void }) {
  const qc = useQueryClient();
  const [title, setTitle] = useState("");
  useEffect(() => setTitle(thread?.title ?? ""), [thread]);
  const rename = useMutation({
    mutationFn: () => api.patchThread(thread!.id, { title: title.trim() }),
    onSuccess: () => {
      void qc.invalidateQueries({ queryKey: keys.threads });
      onClose();
    },
  });
  return (
    <Dialog
      open={thread !== null}
      onOpenChange={(o) => !o && onClose()}
      title="Rename the chat"
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="primary" disabled={!title.trim() || rename.isPending} onClick={() => rename.mutate()}>
            Rename
          </Button>
        </>
      }
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (title.trim()) rename.mutate();
        }}
      >
        <Field label="Title" autoFocus value={title} onChange={(e) => setTitle(e.target.value)} error={rename.error ? errorText(rename.error) : null} />
      </form>
    </Dialog>
  );
}

function ThreadRow({ t, unread, onRename }: { t: Thread; unread: boolean; onRename: () => void }) {
  const qc = useQueryClient();
  const archived = t.archived_at !== null;
  const toggle = useMutation({
    mutationFn: () => (archived ? api.unarchiveThread(t.id) : api.archiveThread(t.id)),
    onSettled: () => qc.invalidateQueries({ queryKey: keys.threads }),
  });
  return (
    <li className="group flex flex-col">
      <div className="flex items-center">
        <NavLink
          to={`/chat/${encodeURIComponent(t.id)}`}
          className={({ isActive }) =>
            cx("flex min-w-0 flex-1 items-center gap-2 rounded-md px-2.5 py-1.5 text-[13px]", isActive ? "bg-raised font-medium" : "hover:bg-raised")
          }
        >
          {unread ? <span aria-label="unread" className="h-2 w-2 shrink-0 rounded-full bg-accent" /> : null}
          <span className="truncate">{t.title || "New chat"}</span>
        </NavLink>
        <button type="button" aria-label={`Rename ${t.title || "chat"}`} onClick={onRename} className="rounded p-1 text-muted opacity-0 group-hover:opacity-100 focus:opacity-100 hover:text-fg">
          <Pencil aria-hidden className="h-3.5 w-3.5" />
        </button>
        <button
          type="button"
          aria-label={`${archived ? "Unarchive" : "Archive"} ${t.title || "chat"}`}
          onClick={() => toggle.mutate()}
          className="rounded p-1 text-muted opacity-0 group-hover:opacity-100 focus:opacity-100 hover:text-fg"
        >
          {archived ? <ArchiveRestore aria-hidden className="h-3.5 w-3.5" /> : <Archive aria-hidden className="h-3.5 w-3.5" />}
        </button>
      </div>
      {toggle.error ? <p role="alert" className="px-2.5 text-[12px] text-danger">{errorText(toggle.error)}</p> : null}
    </li>
  );
}

export default function Chat() {
  const { thread: openId } = useParams();
  const navigate = useNavigate();
  const qc = useQueryClient();
  const project = useCurrentProject();
  const projectId = project?.id ?? "drafts";
  const threads = useQuery({ queryKey: keys.threads, queryFn: api.threads });
  const providers = useQuery({ queryKey: keys.providers, queryFn: api.providers });
  const cursors = useThreadCursors();
  const [showArchived, setShowArchived] = useState(false);
  const [renaming, setRenaming] = useState<Thread | null>(null);
  useEnvelopes(["thread."], () => void qc.invalidateQueries({ queryKey: keys.threads }));

  const all = (threads.data?.threads ?? []).filter((t) => t.kind === "chat" || t.kind === "");
  const mine = all.filter((t) => t.project_id === projectId);
  const listed = mine
    .filter((t) => (t.archived_at !== null) === showArchived)
    .sort((a, b) => Math.max(lastCursor(cursors, b.id), 0) - Math.max(lastCursor(cursors, a.id), 0) || b.updated_at.localeCompare(a.updated_at));
  const open = all.find((t) => t.id === openId);

  const create = useMutation({
    mutationFn: () => {
      const options = agentOptions(providers.data?.providers ?? []);
      const pick = options.find((o) => o.id === project?.provider && o.ready) ?? options.find((o) => o.ready) ?? options[0];
      return api.putThread(crypto.randomUUID(), {
        project_id: projectId,
        provider: pick?.id ?? "claude",
        ...(project?.model && pick?.id === project.provider ? { model: project.model } : {}),
        title: "New chat",
        access: "ask",
      });
    },
    onSuccess: (t) => {
      qc.setQueryData(keys.threads, (d: { threads: Thread[] } | undefined) => ({ threads: [...(d?.threads ?? []), t] }));
      navigate(`/chat/${encodeURIComponent(t.id)}`);
    },
  });

  return (
    <div className="flex h-full min-h-0">
      <aside aria-label="Chats" className="flex w-64 shrink-0 flex-col gap-2 overflow-y-auto border-r border-line px-2 py-3">
        <div className="flex items-center justify-between px-2">
          <h1 className="truncate text-[15px] font-semibold">{project ? project.name : "Drafts"}</h1>
          <Button size="sm" variant="primary" onClick={() => create.mutate()} disabled={create.isPending}>
            <MessageSquarePlus aria-hidden className="h-3.5 w-3.5" />
            New chat
          </Button>
        </div>
        {create.error ? <p role="alert" className="px-2 text-[12px] text-danger">{errorText(create.error)}</p> : null}
        {project ? (
          <NavLink to="/repository" className="flex items-center gap-2 rounded-md px-2.5 py-1.5 text-[13px] text-muted hover:bg-raised hover:text-fg">
            <GitBranch aria-hidden className="h-3.5 w-3.5" />
            Repository
          </NavLink>
        ) : null}
        {threads.error ? <p role="alert" className="px-2 text-[12px] text-danger">{errorText(threads.error)}</p> : null}
        <ul className="flex flex-col gap-0.5" aria-label={showArchived ? "Archived chats" : "Chats"}>
          {listed.map((t) => (
            <ThreadRow key={t.id} t={t} unread={t.id !== openId && lastCursor(cursors, t.id) > t.seen_cursor} onRename={() => setRenaming(t)} />
          ))}
        </ul>
        {listed.length === 0 && threads.data ? (
          <p className="px-2.5 text-[13px] text-muted">{showArchived ? "No archived chats." : "No chats yet."}</p>
        ) : null}
        <button type="button" className="mt-auto px-2.5 text-left text-[12px] text-muted hover:text-fg" onClick={() => setShowArchived((s) => !s)}>
          {showArchived ? "Back to the chats" : `Archived (${mine.filter((t) => t.archived_at !== null).length})`}
        </button>
      </aside>
      {open ? (
        <ThreadView key={open.id} thread={open} />
      ) : (
        <div className="flex flex-1 items-center justify-center p-8 text-sm text-muted">
          {openId && threads.data ? "That chat no longer exists." : "Pick a chat on the left, or start a new one."}
        </div>
      )}
      <RenameDialog thread={renaming} onClose={() => setRenaming(null)} />
    </div>
  );
}
