// How memory is kept and moved: the memory settings, the backup copy's
// folder, and the archive's export and import. In the desktop the folder
// and files go through its dialogs; in a browser a file input and a
// download take their place.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { errorText, sentenceFor } from "../../api/errors";
import { memoryApi, memoryKeys, type ImportReport, type MemorySettings } from "../../api/memory";
import { useProjects } from "../../app/current";
import { inDesktop, invoke, toBridgeError } from "../../bridge/bridge";
import { Button } from "../../ui/button";
import { selectClass } from "./Memories";
import { bytesOf, readArchive, settingsProblem, sizeProblem, type ArchiveFile } from "./model";

function Section({ title, note, children }: { title: string; note?: string; children: React.ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-2">
      <h2 className="text-sm font-semibold">{title}</h2>
      {note ? <p className="text-[13px] text-muted">{note}</p> : null}
      {children}
    </section>
  );
}

function bridged<T>(cmd: string, args?: Record<string, unknown>) {
  return invoke<T>(cmd, args).catch((e: unknown) => {
    throw toBridgeError(e);
  });
}

const inputClass = "h-8 rounded-md border border-line bg-bg px-2 text-sm";

export function Transfer({ projectId }: { projectId: string }) {
  return (
    <div className="flex flex-col gap-8">
      <Settings />
      <Backups />
      <Export projectId={projectId} />
      <Import projectId={projectId} />
    </div>
  );
}

function Settings() {
  const qc = useQueryClient();
  const stored = useQuery({ queryKey: memoryKeys.settings, queryFn: memoryApi.settings });
  const [draft, setDraft] = useState<MemorySettings | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const save = useMutation({
    mutationFn: memoryApi.putSettings,
    onSuccess: (s) => {
      qc.setQueryData(memoryKeys.settings, s);
      setDraft(null);
    },
  });
  const s = draft ?? stored.data;
  if (stored.error) return <Section title="Memory settings"><p role="alert" className="text-sm text-danger">{errorText(stored.error)}</p></Section>;
  if (!s) return <Section title="Memory settings"><p className="text-sm text-muted">Reading…</p></Section>;
  const edit = (p: Partial<MemorySettings>) => setDraft({ ...s, ...p });
  return (
    <Section title="Memory settings" note="What agents are given from memory, and what is remembered on its own.">
      <form
        aria-label="Memory settings"
        className="flex flex-col gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          const p = settingsProblem(s);
          setProblem(p);
          if (!p) save.mutate(s);
        }}
      >
        <label className="flex items-center gap-2 text-sm">
          <input type="checkbox" checked={s.auto} onChange={(e) => edit({ auto: e.target.checked })} />
          Remember from chats on its own
        </label>
        <label className="flex items-center gap-2 text-sm">
          Characters of memory given to each run
          <input
            type="number"
            aria-label="Memory budget"
            value={Number.isNaN(s.budget_chars) ? "" : s.budget_chars}
            onChange={(e) => edit({ budget_chars: e.target.valueAsNumber })}
            className={`${inputClass} w-28`}
          />
        </label>
        <div className="flex flex-wrap gap-2">
          <label className="flex items-center gap-2 text-sm">
            Suggestions by
            <input aria-label="Suggesting agent" value={s.suggest_provider} onChange={(e) => edit({ suggest_provider: e.target.value })} className={`${inputClass} w-32`} />
          </label>
          <label className="flex items-center gap-2 text-sm">
            on model
            <input aria-label="Suggesting model" value={s.suggest_model} onChange={(e) => edit({ suggest_model: e.target.value })} className={`${inputClass} w-48`} />
          </label>
        </div>
        <div className="flex items-center gap-2">
          <Button size="sm" variant="primary" type="submit" disabled={!draft || save.isPending}>Save settings</Button>
          {draft ? <Button size="sm" variant="ghost" onClick={() => { setDraft(null); setProblem(null); }}>Discard changes</Button> : null}
          {save.isSuccess && !draft ? <span role="status" className="text-[13px] text-muted">Saved.</span> : null}
        </div>
        {problem || save.error ? <p role="alert" className="text-[13px] text-danger">{problem ?? errorText(save.error)}</p> : null}
      </form>
    </Section>
  );
}

// A copy that failed for its folder says so: the same code from the picker
// means the dialog itself failed, which its own sentence tells.
const copyFailure = (code: string) =>
  code === "backup_location_unavailable" ? "The folder is missing or cannot be written." : sentenceFor(code);

function Backups() {
  const qc = useQueryClient();
  const status = useQuery({ queryKey: memoryKeys.backups, queryFn: memoryApi.backups });
  const [error, setError] = useState<string | null>(null);
  const choose = useMutation({
    mutationFn: async () => {
      const folder = await bridged<string | null>("pick_backup_folder");
      if (folder === null) return null;
      const current = status.data ?? (await memoryApi.backups());
      return memoryApi.putBackups({ ...current.settings, folder });
    },
    onMutate: () => setError(null),
    onSuccess: (s) => {
      if (s) qc.setQueryData(memoryKeys.backups, s);
    },
    onError: (e) => setError(errorText(e)),
  });
  const copy = useMutation({
    mutationFn: memoryApi.copyBackup,
    onMutate: () => setError(null),
    onSuccess: (s) => qc.setQueryData(memoryKeys.backups, s),
    onError: (e) => setError(errorText(e)),
  });
  const open = useMutation({ mutationFn: () => bridged("open_backups"), onError: (e) => setError(errorText(e)) });
  const s = status.data;
  // A copy in flight is done when the status says so; it has no event of its own.
  useEffect(() => {
    if (!s?.copy.running) return;
    const t = setTimeout(() => void qc.invalidateQueries({ queryKey: memoryKeys.backups }), 1000);
    return () => clearTimeout(t);
  }, [s, qc]);
  return (
    <Section title="Backups" note="The server backs up its database every day; a copy of the latest backup can go to a folder of your own.">
      {status.error ? <p role="alert" className="text-sm text-danger">{errorText(status.error)}</p> : null}
      {s ? (
        <dl data-testid="backup-status" className="grid grid-cols-[auto_1fr] gap-x-3 text-[13px]">
          <dt className="text-muted">Copies go to</dt>
          <dd data-testid="backup-folder" className="font-mono text-[12px]">{s.settings.folder || "no folder chosen"}</dd>
          <dt className="text-muted">Last backup</dt>
          <dd>{s.last_backup ? new Date(s.last_backup).toLocaleString() : "none yet"}</dd>
          <dt className="text-muted">Last copy</dt>
          <dd data-testid="backup-copy">
            {s.copy.running ? "copying…" : s.copy.last_copy ? new Date(s.copy.last_copy).toLocaleString() : "none yet"}
            {s.copy.error ? ` · ${copyFailure(s.copy.error)}` : ""}
            {s.copy.stale ? " · out of date" : ""}
          </dd>
        </dl>
      ) : null}
      <div className="flex flex-wrap gap-2">
        <Button size="sm" disabled={choose.isPending} onClick={() => choose.mutate()}>Choose folder…</Button>
        <Button size="sm" disabled={copy.isPending || !!s?.copy.running} onClick={() => copy.mutate()}>Copy now</Button>
        <Button size="sm" variant="ghost" onClick={() => open.mutate()}>Show backups folder</Button>
      </div>
      {error ? <p role="alert" data-testid="backup-error" className="text-[13px] text-danger">{error}</p> : null}
    </Section>
  );
}

function Export({ projectId }: { projectId: string }) {
  const [done, setDone] = useState<string | null>(null);
  const run = useMutation({
    mutationFn: async () => {
      const text = await memoryApi.exportArchive(projectId);
      if (inDesktop()) {
        const saved = await bridged<boolean>("save_memory_export", { data: bytesOf(text), name: "memory.json" });
        return saved ? "Saved." : null;
      }
      const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
      const a = document.createElement("a");
      a.href = url;
      a.download = "memory.json";
      a.click();
      // The download has its own copy once it started.
      setTimeout(() => URL.revokeObjectURL(url), 10_000);
      return "Downloaded memory.json.";
    },
    onMutate: () => setDone(null),
    onSuccess: setDone,
  });
  return (
    <Section title="Export" note="The project's memories and the global ones, with their history and links, as one file another installation can import. Secrets are left out.">
      <div className="flex items-center gap-2">
        <Button size="sm" disabled={run.isPending} onClick={() => run.mutate()}>
          {run.isPending ? "Exporting…" : "Export memory"}
        </Button>
        {done ? <span role="status" className="text-[13px] text-muted">{done}</span> : null}
      </div>
      {run.error ? <p role="alert" className="text-[13px] text-danger">{errorText(run.error)}</p> : null}
    </Section>
  );
}

function Import({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const { data: projects } = useProjects();
  const fileInput = useRef<HTMLInputElement>(null);
  const [file, setFile] = useState<ArchiveFile | null>(null);
  const [places, setPlaces] = useState<Record<string, string>>({});
  const [problem, setProblem] = useState<string | null>(null);
  const [report, setReport] = useState<ImportReport | null>(null);
  const local = (projects ?? []).filter((p) => p.kind !== "drafts");

  const take = (text: string) => {
    const a = readArchive(text);
    if ("error" in a) {
      setProblem(sentenceFor(a.error));
      return;
    }
    setFile(a);
    setPlaces(Object.fromEntries(a.projects.map((p) => [p.id, projectId])));
  };
  const pick = useMutation({
    mutationFn: async () => {
      if (!inDesktop()) {
        fileInput.current?.click();
        return;
      }
      const text = await bridged<string | null>("read_memory_import");
      if (text !== null) take(text);
    },
    onMutate: () => {
      setProblem(null);
      setReport(null);
    },
    onError: (e) => setProblem(errorText(e)),
  });
  const send = useMutation({
    mutationFn: () => memoryApi.importArchive(file!.text, places),
    onSuccess: (r) => {
      setReport(r);
      setFile(null);
      void qc.invalidateQueries({ queryKey: memoryKeys.all });
    },
  });
  return (
    <Section title="Import" note="Memories from an exported file join this installation's; what is already here, or was deleted here, is skipped.">
      <div className="flex items-center gap-2">
        <Button size="sm" disabled={pick.isPending || send.isPending} onClick={() => pick.mutate()}>Choose file…</Button>
        <input
          ref={fileInput}
          type="file"
          accept=".json,application/json"
          aria-label="Memory archive file"
          className="sr-only"
          tabIndex={-1}
          onChange={(e) => {
            const f = e.target.files?.[0];
            e.target.value = "";
            if (!f) return;
            setProblem(null);
            setReport(null);
            // Refused by its size alone: a file over the limit is never read.
            const big = sizeProblem(f.size);
            if (big) return setProblem(sentenceFor(big));
            f.text().then(take, () => setProblem(sentenceFor("memory_import_failed")));
          }}
        />
      </div>
      {file ? (
        <form
          aria-label="Import the archive"
          className="flex flex-col gap-2 rounded-md border border-line p-3 text-sm"
          onSubmit={(e) => {
            e.preventDefault();
            send.mutate();
          }}
        >
          <p data-testid="import-summary">
            The file holds {file.records} {file.records === 1 ? "memory" : "memories"}
            {file.projects.length ? ` from ${file.projects.length} ${file.projects.length === 1 ? "project" : "projects"}` : ""}.
          </p>
          {file.projects.map((p) => (
            <label key={p.id} className="flex items-center gap-2">
              The memories of “{p.name || p.id}” go to
              <select
                aria-label={`Project for ${p.name || p.id}`}
                value={places[p.id] ?? ""}
                onChange={(e) => setPlaces({ ...places, [p.id]: e.target.value })}
                className={selectClass}
              >
                {local.map((l) => <option key={l.id} value={l.id}>{l.name}</option>)}
              </select>
            </label>
          ))}
          <div className="flex gap-2">
            <Button size="sm" variant="primary" type="submit" disabled={send.isPending}>{send.isPending ? "Importing…" : "Import"}</Button>
            <Button size="sm" variant="ghost" onClick={() => setFile(null)}>Cancel</Button>
          </div>
          {send.error ? <p role="alert" className="text-[13px] text-danger">{errorText(send.error)}</p> : null}
        </form>
      ) : null}
      {report ? (
        <p role="status" data-testid="import-report" className="text-[13px]">
          Imported {report.imported}, skipped {report.skipped} already known.
        </p>
      ) : null}
      {problem ? <p role="alert" data-testid="import-error" className="text-[13px] text-danger">{problem}</p> : null}
    </Section>
  );
}
