// Where the user writes to the agent: the agent, model and effort, the text
// with a preview, attachments, the queue while a run works, and speech to
// text. Nothing typed is lost to a failed request: the draft stays, and a
// message refused for want of a server is sent again once it is back.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Eye, Loader2, Mic, Paperclip, Pencil, RefreshCw, Send, Square, X } from "lucide-react";
import { lazy, memo, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { api, keys, reachability } from "../../api/client";
import { ApiError, errorText } from "../../api/errors";
import type { AttachmentRef, StartRun, Thread } from "../../api/types";
import { useLive } from "../../app/live";
import { Button } from "../../ui/button";
import { cx } from "../../ui/cx";
import { limitsText, refusal } from "./attachments";
import { agentOptions, defaultModel, fitSelection } from "./providers";

const Markdown = lazy(() => import("./Markdown"));

interface Upload {
  key: string;
  name: string;
  ref: AttachmentRef | null;
  error: string | null;
}

export interface QueuedMessage {
  client_request_id: string;
  text: string;
  provider: string;
  model: string;
  effort: string;
  attachment_ids: string[];
}

export function queueOf(t: Thread): QueuedMessage[] {
  return Array.isArray(t.queue) ? (t.queue as QueuedMessage[]).filter((q) => q && typeof q.text === "string") : [];
}

interface Draft {
  text: string;
  uploads: Upload[];
  // Kept across retries, so a message sent twice is started once.
  requestId: string;
}

// Drafts by thread for this page's life: switching threads keeps each one.
const drafts = new Map<string, Draft>();

function newDraft(): Draft {
  return { text: "", uploads: [], requestId: crypto.randomUUID() };
}

function base64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result).replace(/^data:[^,]*,/, ""));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(blob);
  });
}

function Speech({ onText }: { onText: (t: string) => void }) {
  const stt = useQuery({ queryKey: keys.stt, queryFn: api.sttSettings, retry: false });
  const [rec, setRec] = useState<MediaRecorder | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  if (!stt.data?.configured || typeof MediaRecorder === "undefined") return null;
  const start = async () => {
    setError(null);
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const r = new MediaRecorder(stream);
      const chunks: Blob[] = [];
      r.ondataavailable = (e) => chunks.push(e.data);
      r.onstop = async () => {
        stream.getTracks().forEach((t) => t.stop());
        setRec(null);
        setBusy(true);
        try {
          const blob = new Blob(chunks, { type: r.mimeType });
          const format = (r.mimeType.split(";")[0] ?? "audio/webm").split("/")[1] ?? "webm";
          const out = await api.transcribe(await base64(blob), format);
          if (out.text) onText(out.text);
        } catch (e) {
          setError(errorText(e));
        } finally {
          setBusy(false);
        }
      };
      r.start();
      setRec(r);
    } catch {
      setError("The microphone could not be opened.");
    }
  };
  return (
    <>
      <Button
        size="sm"
        variant="ghost"
        aria-label={rec ? "Stop dictating" : "Dictate"}
        disabled={busy}
        onClick={() => (rec ? rec.stop() : void start())}
      >
        {busy ? <Loader2 aria-hidden className="h-4 w-4 animate-spin" /> : rec ? <Square aria-hidden className="h-4 w-4 text-danger" /> : <Mic aria-hidden className="h-4 w-4" />}
      </Button>
      {error ? <span role="alert" className="text-[12px] text-danger">{error}</span> : null}
    </>
  );
}

export const Composer = memo(function Composer({ thread, busy }: { thread: Thread; busy: boolean }) {
  const qc = useQueryClient();
  const { connected } = useLive();
  const providers = useQuery({ queryKey: keys.providers, queryFn: api.providers });
  const refresh = useMutation({ mutationFn: api.refreshProviders, onSuccess: (d) => qc.setQueryData(keys.providers, d) });
  const options = agentOptions(providers.data?.providers ?? []);
  const [draft, setDraftState] = useState<Draft>(() => drafts.get(thread.id) ?? newDraft());
  const [sel, setSel] = useState({ provider: thread.provider, model: thread.model, effort: thread.effort });
  const [preview, setPreview] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [waiting, setWaiting] = useState<StartRun | null>(null);
  const [dragging, setDragging] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const text = useRef<HTMLTextAreaElement>(null);

  const setDraft = useCallback(
    (fn: (d: Draft) => Draft) =>
      setDraftState((d) => {
        const next = fn(d);
        drafts.set(thread.id, next);
        return next;
      }),
    [thread.id],
  );

  useEffect(() => {
    setDraftState(drafts.get(thread.id) ?? newDraft());
    setSel({ provider: thread.provider, model: thread.model, effort: thread.effort });
    setError(null);
    setWaiting(null);
  }, [thread.id, thread.provider, thread.model, thread.effort]);

  const agent = options.find((o) => o.id === sel.provider);
  const models = agent?.models ?? [];
  const model = models.find((m) => m.id === sel.model);
  const efforts = (model ?? defaultModel(agent))?.efforts ?? [];

  const choose = (next: { provider: string; model: string; effort: string }) => {
    const fitted = { provider: next.provider, ...fitSelection(options.find((o) => o.id === next.provider), next.model, next.effort) };
    setSel(fitted);
    // The thread keeps the choice for the next time it opens; a thread with a
    // running agent keeps its own until the run ends.
    if (!busy) void api.patchThread(thread.id, fitted).then(() => qc.invalidateQueries({ queryKey: keys.threads })).catch(() => {});
  };

  const start = useMutation({
    mutationFn: (body: StartRun) => api.startRun(body),
    onSuccess: () => {
      setWaiting(null);
      setError(null);
      setDraft(() => newDraft());
    },
    onError: (e, body) => {
      // The draft stays as typed; without a server the message waits for it.
      if (e instanceof ApiError && e.status === 0) {
        setWaiting(body);
        setError(`${errorText(e)} The message is sent once the server is back.`);
      } else {
        setError(errorText(e));
      }
    },
  });

  // Sent again once the server answers (the stream reconnected, or any request got through).
  useEffect(() => {
    if (!waiting) return;
    const retry = () => {
      if (!start.isPending) start.mutate(waiting);
    };
    if (connected) retry();
    return reachability.subscribe((up) => up && retry());
  }, [waiting, connected, start]);

  const addFiles = (files: FileList | File[]) => {
    for (const file of Array.from(files)) {
      const key = crypto.randomUUID();
      const why = refusal(file);
      setDraft((d) => ({ ...d, uploads: [...d.uploads, { key, name: file.name, ref: null, error: why }] }));
      if (why) continue;
      api.upload(thread.id, file).then(
        (ref) => setDraft((d) => ({ ...d, uploads: d.uploads.map((u) => (u.key === key ? { ...u, ref } : u)) })),
        (e: unknown) => setDraft((d) => ({ ...d, uploads: d.uploads.map((u) => (u.key === key ? { ...u, error: errorText(e) } : u)) })),
      );
    }
  };

  const uploading = draft.uploads.some((u) => !u.ref && !u.error);
  const ready = agent?.ready === true;
  const canSend = draft.text.trim() !== "" && ready && !uploading && !start.isPending && !waiting;

  const message = (): QueuedMessage => ({
    client_request_id: draft.requestId,
    text: draft.text,
    provider: sel.provider,
    model: sel.model,
    effort: sel.effort,
    attachment_ids: draft.uploads.flatMap((u) => (u.ref ? [u.ref.id] : [])),
  });

  const queue = useMutation({
    mutationFn: (list: QueuedMessage[]) => api.putQueue(thread.id, list),
    onSuccess: () => {
      setDraft(() => newDraft());
      void qc.invalidateQueries({ queryKey: keys.threads });
    },
    onError: (e) => setError(errorText(e)),
  });

  const send = () => {
    if (!canSend) return;
    setError(null);
    if (busy) return queue.mutate([...queueOf(thread), message()]);
    const m = message();
    start.mutate({
      client_request_id: m.client_request_id,
      thread_id: thread.id,
      provider: m.provider,
      ...(m.model ? { model: m.model } : {}),
      ...(m.effort ? { effort: m.effort } : {}),
      text: m.text,
      ...(m.attachment_ids.length ? { attachment_ids: m.attachment_ids } : {}),
    });
  };

  return (
    <div
      className={cx("flex flex-col gap-2 border-t border-line bg-panel px-4 py-3", dragging && "ring-2 ring-accent")}
      onDragOver={(e) => {
        if (e.dataTransfer.types.includes("Files")) {
          e.preventDefault();
          setDragging(true);
        }
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={(e) => {
        e.preventDefault();
        setDragging(false);
        if (e.dataTransfer.files.length) addFiles(e.dataTransfer.files);
      }}
    >
      <div className="flex flex-wrap items-center gap-2 text-[13px]">
        <label className="flex items-center gap-1 text-muted">
          Agent
          <select
            aria-label="Agent"
            className="h-7 rounded border border-line bg-panel px-1 text-fg"
            value={sel.provider}
            onChange={(e) => choose({ provider: e.target.value, model: "", effort: "" })}
          >
            {agent ? null : <option value={sel.provider}>{sel.provider || "choose…"}</option>}
            {options.map((o) => (
              <option key={o.id} value={o.id}>
                {o.title}{o.ready ? "" : " (signed out)"}
              </option>
            ))}
          </select>
        </label>
        {models.length ? (
          <label className="flex items-center gap-1 text-muted">
            Model
            <select aria-label="Model" className="h-7 rounded border border-line bg-panel px-1 text-fg" value={sel.model} onChange={(e) => choose({ ...sel, model: e.target.value, effort: "" })}>
              <option value="">default</option>
              {models.map((m) => (
                <option key={m.id} value={m.id}>{m.name || m.id}</option>
              ))}
            </select>
          </label>
        ) : null}
        {efforts.length ? (
          <label className="flex items-center gap-1 text-muted">
            Effort
            <select aria-label="Effort" className="h-7 rounded border border-line bg-panel px-1 text-fg" value={sel.effort} onChange={(e) => choose({ ...sel, effort: e.target.value })}>
              <option value="">default</option>
              {efforts.map((x) => (
                <option key={x.id} value={x.id}>{x.id}</option>
              ))}
            </select>
          </label>
        ) : null}
        <span className="ml-auto" />
        <Button size="sm" variant="ghost" aria-pressed={preview} onClick={() => setPreview((p) => !p)}>
          {preview ? <Pencil aria-hidden className="h-3.5 w-3.5" /> : <Eye aria-hidden className="h-3.5 w-3.5" />}
          {preview ? "Write" : "Preview"}
        </Button>
      </div>
      {agent && !agent.ready ? (
        <div role="status" data-testid="signin-hint" className="flex items-center gap-2 rounded-md border border-warn bg-warn/5 px-3 py-2 text-[13px]">
          <span className="flex-1">{agent.hint ?? "This agent is signed out."}</span>
          <Button size="sm" onClick={() => refresh.mutate()} disabled={refresh.isPending}>
            <RefreshCw aria-hidden className={cx("h-3.5 w-3.5", refresh.isPending && "animate-spin")} />
            Look again
          </Button>
        </div>
      ) : null}
      {preview ? (
        <div className="min-h-20 rounded-md border border-line px-3 py-2" aria-label="Preview">
          <Suspense fallback={null}>
            <Markdown text={draft.text || "Nothing to preview."} />
          </Suspense>
        </div>
      ) : (
        <textarea
          ref={text}
          aria-label="Message"
          rows={3}
          value={draft.text}
          placeholder={busy ? "The agent is working; a message now waits in the queue." : "Write to the agent. Enter sends, Shift+Enter starts a new line."}
          onChange={(e) => {
            const v = e.target.value;
            setDraft((d) => ({ ...d, text: v }));
            // A changed message is no longer the one waiting for the server.
            if (waiting) {
              setWaiting(null);
              setError(null);
            }
          }}
          onPaste={(e) => {
            if (e.clipboardData.files.length) {
              e.preventDefault();
              addFiles(e.clipboardData.files);
            }
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              send();
            }
          }}
          className="resize-y rounded-md border border-line bg-panel px-3 py-2 text-sm text-fg placeholder:text-muted"
        />
      )}
      {draft.uploads.length ? (
        <ul className="flex flex-wrap gap-1.5" aria-label="Files to send">
          {draft.uploads.map((u) => (
            <li
              key={u.key}
              data-testid="upload"
              className={cx("flex items-center gap-1 rounded border px-2 py-1 text-[12px]", u.error ? "border-danger text-danger" : "border-line")}
            >
              {!u.ref && !u.error ? <Loader2 aria-hidden className="h-3 w-3 animate-spin" /> : <Paperclip aria-hidden className="h-3 w-3" />}
              <span>{u.name}</span>
              {u.error ? <span>: {u.error}</span> : null}
              <button
                type="button"
                aria-label={`Remove ${u.name}`}
                className="rounded p-0.5 hover:bg-raised"
                onClick={() => setDraft((d) => ({ ...d, uploads: d.uploads.filter((x) => x.key !== u.key) }))}
              >
                <X aria-hidden className="h-3 w-3" />
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {error ? (
        <p role="alert" data-testid="composer-error" className="text-[13px] text-danger">
          {error}
        </p>
      ) : null}
      <div className="flex items-center gap-2">
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          data-testid="file-input"
          onChange={(e) => {
            if (e.target.files) addFiles(e.target.files);
            e.target.value = "";
          }}
        />
        <Button size="sm" variant="ghost" onClick={() => fileInput.current?.click()}>
          <Paperclip aria-hidden className="h-4 w-4" />
          Attach
        </Button>
        <span className="text-[12px] text-muted">{limitsText}</span>
        <Speech onText={(t) => setDraft((d) => ({ ...d, text: d.text ? `${d.text} ${t}` : t }))} />
        <span className="ml-auto" />
        {queueOf(thread).length ? (
          <span className="text-[12px] text-muted" data-testid="queue-count">
            {queueOf(thread).length} waiting
          </span>
        ) : null}
        <Button variant="primary" size="sm" onClick={send} disabled={!canSend}>
          {start.isPending || waiting ? <Loader2 aria-hidden className="h-4 w-4 animate-spin" /> : <Send aria-hidden className="h-4 w-4" />}
          {busy ? "Queue" : "Send"}
        </Button>
      </div>
    </div>
  );
});
