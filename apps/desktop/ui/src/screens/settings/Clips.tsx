// Clips: images kept by the server from screenshots and the clipboard. The
// collection's switches go to the server's settings and to the desktop,
// which does the collecting; the list follows the server's events.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Camera, Download, Paperclip, Pin, PinOff, Trash2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { baseURL, connection, request, api as core, keys as coreKeys } from "../../api/client";
import { ApiError, errorText, sentenceFor } from "../../api/errors";
import { useEnvelopes } from "../../app/live";
import { invoke, toBridgeError } from "../../bridge/bridge";
import { Button } from "../../ui/button";
import { clipSentences as sentences } from "./clipsentences";

export interface Clip {
  id: string;
  project_id: string | null;
  kind: string;
  pinned: boolean;
  created_at: string;
  updated_at: string;
  added_at: string;
  original_file: string;
  edited_file: string;
  width: number;
  height: number;
  mime: string;
  hash: string;
}

export interface ClipSettings {
  clipboard: boolean;
  screenshots: boolean;
  dock: boolean;
  retention_days: number;
}

const enc = encodeURIComponent;
const clipKeys = { list: ["clips"] as const, settings: ["settings", "clips"] as const };

export const clipsApi = {
  list: () => request<Clip[]>("GET", "/v1/clips"),
  settings: () => request<ClipSettings>("GET", "/v1/settings/clips"),
  putSettings: (s: ClipSettings) => request<ClipSettings>("PUT", "/v1/settings/clips", { body: s }),
  pin: (id: string, pinned: boolean) => request<Clip>("PATCH", `/v1/clips/${enc(id)}`, { body: { pinned } }),
  remove: (id: string) => request<void>("DELETE", `/v1/clips/${enc(id)}`),
  exportTo: (id: string) => request<{ path: string }>("POST", `/v1/clips/${enc(id)}/export`),
  attach: (id: string, threadId: string) => request<unknown>("POST", `/v1/clips/${enc(id)}/attach`, { body: { thread_id: threadId } }),
};

export function clipRefusal(err: unknown): string {
  if (err instanceof ApiError) return sentences[err.code] ?? sentenceFor(err.code);
  const b = toBridgeError(err);
  if (b.code) return sentences[b.code] ?? sentenceFor(b.code);
  return errorText(err);
}

// The image route wants the bearer token, which an <img> cannot send: the
// image is fetched and shown from an object URL that goes with the tile.
function useClipImage(id: string, version: string): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let made: string | null = null;
    const ctl = new AbortController();
    void (async () => {
      try {
        const c = await connection();
        const res = await fetch(`${baseURL(c)}/v1/clips/${enc(id)}/image`, {
          headers: { Authorization: `Bearer ${c.token}` },
          signal: ctl.signal,
          cache: "no-store",
        });
        if (!res.ok) return;
        made = URL.createObjectURL(await res.blob());
        setUrl(made);
      } catch {
        // A tile without its image still shows its facts.
      }
    })();
    return () => {
      ctl.abort();
      if (made) URL.revokeObjectURL(made);
    };
  }, [id, version]);
  return url;
}

function Tile({ clip, onError }: { clip: Clip; onError: (text: string | null) => void }) {
  const qc = useQueryClient();
  const src = useClipImage(clip.id, clip.updated_at);
  const [thread, setThread] = useState("");
  const threads = useQuery({ queryKey: coreKeys.threads, queryFn: core.threads });
  const done = () => void qc.invalidateQueries({ queryKey: clipKeys.list });
  // A new action starts without the last one's refusal.
  const onMutate = () => onError(null);
  const pin = useMutation({ mutationFn: () => clipsApi.pin(clip.id, !clip.pinned), onMutate, onSuccess: done, onError: (e) => onError(clipRefusal(e)) });
  const remove = useMutation({ mutationFn: () => clipsApi.remove(clip.id), onMutate, onSuccess: done, onError: (e) => onError(clipRefusal(e)) });
  const exported = useMutation({ mutationFn: () => clipsApi.exportTo(clip.id), onMutate, onError: (e) => onError(clipRefusal(e)) });
  const attach = useMutation({ mutationFn: (t: string) => clipsApi.attach(clip.id, t), onMutate, onError: (e) => onError(clipRefusal(e)) });
  return (
    <li data-testid="clip" data-clip={clip.id} className="flex flex-col gap-2 rounded-lg border border-line bg-panel p-2">
      <div className="flex h-32 items-center justify-center overflow-hidden rounded bg-raised">
        {src ? <img src={src} alt={`${clip.kind} clip, ${clip.width}×${clip.height}`} className="max-h-full max-w-full object-contain" /> : null}
      </div>
      <p className="text-[12px] text-muted">
        {clip.kind} · {clip.width}×{clip.height} · {new Date(clip.created_at).toLocaleString()}
      </p>
      <div className="flex flex-wrap gap-1">
        <Button size="sm" variant="ghost" aria-label={clip.pinned ? "Unpin" : "Pin"} aria-pressed={clip.pinned} onClick={() => pin.mutate()}>
          {clip.pinned ? <PinOff aria-hidden className="h-3.5 w-3.5" /> : <Pin aria-hidden className="h-3.5 w-3.5" />}
        </Button>
        <Button size="sm" variant="ghost" aria-label="Export" onClick={() => exported.mutate()}>
          <Download aria-hidden className="h-3.5 w-3.5" />
        </Button>
        <Button size="sm" variant="ghost" aria-label="Delete" onClick={() => remove.mutate()}>
          <Trash2 aria-hidden className="h-3.5 w-3.5" />
        </Button>
      </div>
      {exported.data ? <p className="break-all font-mono text-[11px] text-muted">Saved to {exported.data.path}</p> : null}
      <div className="flex items-center gap-1">
        <select
          aria-label="Thread"
          value={thread}
          onChange={(e) => setThread(e.target.value)}
          className="h-7 min-w-0 flex-1 rounded-md border border-line bg-panel px-1 text-[12px]"
        >
          <option value="">Attach to a chat…</option>
          {(threads.data?.threads ?? []).map((t) => (
            <option key={t.id} value={t.id}>
              {t.title || t.id}
            </option>
          ))}
        </select>
        <Button size="sm" aria-label="Attach" disabled={!thread || attach.isPending} onClick={() => attach.mutate(thread)}>
          <Paperclip aria-hidden className="h-3.5 w-3.5" />
        </Button>
      </div>
      {attach.isSuccess ? <p className="text-[11px] text-ok">Attached</p> : null}
    </li>
  );
}

export function Clips() {
  const qc = useQueryClient();
  const list = useQuery({ queryKey: clipKeys.list, queryFn: clipsApi.list });
  const settings = useQuery({ queryKey: clipKeys.settings, queryFn: clipsApi.settings });
  const [problem, setProblem] = useState<string | null>(null);

  // The number of days as typed, until it is sent: a refused save keeps it.
  const [days, setDays] = useState<string | null>(null);

  useEnvelopes(["clips.changed"], () => void qc.invalidateQueries({ queryKey: clipKeys.list }));

  // Each change is numbered: an earlier save's answer that comes back after
  // a later click must not put the old switches back on the screen (the
  // next click would then flip the wrong way). The saves run one after
  // another, so the server and the desktop end on the last click too.
  const edits = useRef(0);
  const put = useMutation({
    scope: { id: "clip-settings" },
    mutationFn: async ({ s }: { s: ClipSettings; edit: number }) => {
      const saved = await clipsApi.putSettings(s);
      await invoke("set_clip_collection", { clipboard: s.clipboard, screenshots: s.screenshots });
      return saved;
    },
    onSuccess: (s, { edit }) => {
      if (edit !== edits.current) return;
      qc.setQueryData(clipKeys.settings, s);
      setDays(null);
    },
    onError: (e) => {
      setProblem(clipRefusal(e));
      void qc.invalidateQueries({ queryKey: clipKeys.settings });
    },
  });
  const capture = useMutation({
    mutationFn: () => invoke<Clip | null>("capture_screenshot"),
    onMutate: () => setProblem(null),
    onSuccess: () => void qc.invalidateQueries({ queryKey: clipKeys.list }),
    onError: (e) => setProblem(clipRefusal(e)),
  });

  const s = settings.data;
  const toggle = (patch: Partial<ClipSettings>) => {
    if (!s) return;
    setProblem(null);
    qc.setQueryData(clipKeys.settings, { ...s, ...patch });
    put.mutate({ s: { ...s, ...patch }, edit: ++edits.current });
  };
  // Sent once the field is left or Enter is pressed, not at every key: a
  // half-typed number is never saved, and an empty field saves nothing.
  const commitDays = () => {
    if (!s || days === null) return;
    const text = days.trim();
    const n = Number(text);
    if (text === "" || !Number.isInteger(n) || n < 0) {
      setProblem("Days to keep must be a whole number, 0 or more.");
      return;
    }
    if (n === s.retention_days) {
      setDays(null);
      return;
    }
    toggle({ retention_days: n });
  };

  return (
    <div className="flex flex-col gap-5">
      <section aria-label="Collecting" className="flex flex-col gap-2">
        {s ? (
          <div className="flex flex-wrap gap-5 text-sm">
            <label className="flex items-center gap-2">
              <input type="checkbox" checked={s.clipboard} onChange={(e) => toggle({ clipboard: e.target.checked })} /> Copied images
            </label>
            <label className="flex items-center gap-2">
              <input type="checkbox" checked={s.screenshots} onChange={(e) => toggle({ screenshots: e.target.checked })} /> New
              screenshots
            </label>
            <label className="flex items-center gap-2">
              Keep for
              <input
                type="number"
                min={0}
                aria-label="Days to keep"
                value={days ?? String(s.retention_days)}
                onChange={(e) => setDays(e.target.value)}
                onBlur={commitDays}
                onKeyDown={(e) => {
                  if (e.key === "Enter") commitDays();
                }}
                className="h-8 w-20 rounded-md border border-line bg-panel px-2"
              />
              days (0: always)
            </label>
          </div>
        ) : settings.error ? (
          <p role="alert" className="text-sm text-danger">{clipRefusal(settings.error)}</p>
        ) : null}
        <div>
          <Button onClick={() => capture.mutate()} disabled={capture.isPending}>
            <Camera aria-hidden className="h-4 w-4" /> Take a screenshot
          </Button>
        </div>
        {problem ? (
          <p role="alert" className="text-sm text-danger">
            {problem}
          </p>
        ) : null}
      </section>
      {list.error ? <p role="alert" className="text-sm text-danger">{clipRefusal(list.error)}</p> : null}
      {list.data ? (
        list.data.length === 0 ? (
          <p className="text-sm text-muted">No clips yet.</p>
        ) : (
          <ul aria-label="Clips" className="grid grid-cols-[repeat(auto-fill,minmax(200px,1fr))] gap-3">
            {[...list.data]
              .sort((a, b) => Number(b.pinned) - Number(a.pinned))
              .map((c) => (
                <Tile key={c.id} clip={c} onError={setProblem} />
              ))}
          </ul>
        )
      ) : null}
    </div>
  );
}
