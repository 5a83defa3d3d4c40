// One request open for editing: method, URL, headers, body, title and
// expectations, saved back into its file, and run in the chosen environment.
// What the user typed stays in the form when a save or a run is refused.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Play, Save } from "lucide-react";
import { useEffect, useState } from "react";
import { ApiError } from "../../api/errors";
import { Button } from "../../ui/button";
import { Field } from "../../ui/field";
import { requestKeys, requestSentences, requestsApi, type RequestRecord, type RunResult } from "./api";
import { draftOf, holdsMask, inputOf, refusal, sameDraft, type Draft } from "./model";
import { ResultView } from "./Result";

const METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"];

function Area({ label, value, onChange, rows, hint }: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  rows: number;
  hint?: string;
}) {
  const id = `req-${label.toLowerCase().replace(/\s+/g, "-")}`;
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={id} className="text-[13px] font-medium">
        {label}
      </label>
      <textarea
        id={id}
        rows={rows}
        value={value}
        spellCheck={false}
        onChange={(e) => onChange(e.target.value)}
        className="rounded-md border border-line bg-panel px-3 py-2 font-mono text-[12.5px]"
      />
      {hint ? <p className="text-[12px] text-muted">{hint}</p> : null}
    </div>
  );
}

export function Editor({ projectId, id, env, onMoved }: { projectId: string; id: string; env: string; onMoved: () => void }) {
  const qc = useQueryClient();
  const q = useQuery({ queryKey: requestKeys.request(projectId, id), queryFn: () => requestsApi.get(projectId, id) });
  const [base, setBase] = useState<RequestRecord | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [result, setResult] = useState<RunResult | null>(null);

  // The form starts from the file once; a later read (after a save or an
  // agent's edit) replaces it only while the user has changed nothing.
  useEffect(() => {
    if (!q.data) return;
    if (!base || !draft || sameDraft(draft, draftOf(base))) {
      setBase(q.data);
      setDraft(draftOf(q.data));
    }
  }, [q.data]);

  const save = useMutation({
    mutationFn: async (d: Draft) => {
      if (!base) throw new Error("not loaded");
      const input = inputOf(d, base);
      if ("bad" in input) throw new LineProblem(`Header line ${input.bad} needs a name, a colon and a value.`);
      if (holdsMask(d)) {
        throw new LineProblem("This request shows a private value as ••••••; write a {{variable}} in its place before saving.");
      }
      return requestsApi.update(projectId, id, input);
    },
    onSuccess: (r) => {
      setBase(r);
      setDraft(draftOf(r));
      qc.setQueryData(requestKeys.request(projectId, id), r);
      void qc.invalidateQueries({ queryKey: requestKeys.list(projectId) });
      void qc.invalidateQueries({ queryKey: requestKeys.tests(projectId) });
    },
  });

  const run = useMutation({
    mutationFn: async (d: Draft) => {
      if (base && !sameDraft(d, draftOf(base))) await save.mutateAsync(d);
      return requestsApi.run(projectId, id, env);
    },
    onSuccess: (r) => {
      setResult(r);
      void qc.invalidateQueries({ queryKey: requestKeys.list(projectId) });
    },
  });

  useEffect(() => {
    const err = save.error ?? run.error;
    if (!err) setProblem(null);
    else setProblem(err instanceof LineProblem ? err.message : refusal(err, requestSentences));
  }, [save.error, run.error]);

  // A save refused because the file changed under the form: the user may
  // take the file as it is now, leaving what was typed.
  const stale = save.error instanceof ApiError && save.error.status === 409 && save.error.code === "api_request_not_found";
  const reread = async () => {
    const r = await q.refetch();
    if (!r.data) return;
    setBase(r.data);
    setDraft(draftOf(r.data));
    save.reset();
    run.reset();
  };

  if (q.isPending && !draft) return <p className="text-sm text-muted">Loading the request…</p>;
  if (q.error && !draft) {
    return (
      <div className="flex flex-col gap-2">
        <p role="alert" className="text-sm text-danger">{refusal(q.error, requestSentences)}</p>
        <Button size="sm" onClick={onMoved} className="self-start">
          Back to the list
        </Button>
      </div>
    );
  }
  if (!draft || !base) return null;
  const set = (patch: Partial<Draft>) => setDraft({ ...draft, ...patch });
  const dirty = !sameDraft(draft, draftOf(base));
  const busy = save.isPending || run.isPending;

  return (
    <div className="flex flex-col gap-5">
      <form
        aria-label="Request"
        className="flex flex-col gap-3 rounded-lg border border-line bg-panel p-4"
        onSubmit={(e) => {
          e.preventDefault();
          run.mutate(draft);
        }}
        onKeyDown={(e) => {
          if (e.key === "s" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            save.mutate(draft);
          }
        }}
      >
        <div className="flex items-center justify-between gap-3">
          <p className="min-w-0 truncate font-mono text-[12px] text-muted">
            {base.file}, lines {base.line}–{base.end}
          </p>
          {base.vars.length ? (
            <p className="truncate text-[12px] text-muted">Uses {base.vars.map((v) => `{{${v}}}`).join(", ")}</p>
          ) : null}
        </div>
        <Field label="Title" value={draft.title} onChange={(e) => set({ title: e.target.value })} />
        <div className="flex items-end gap-2">
          <div className="flex flex-col gap-1">
            <label htmlFor="req-method" className="text-[13px] font-medium">
              Method
            </label>
            <input
              id="req-method"
              list="req-methods"
              value={draft.method}
              onChange={(e) => set({ method: e.target.value })}
              className="h-9 w-28 rounded-md border border-line bg-panel px-2 font-mono text-sm"
            />
            <datalist id="req-methods">
              {METHODS.map((m) => (
                <option key={m} value={m} />
              ))}
            </datalist>
          </div>
          <Field
            label="URL"
            className="flex-1"
            value={draft.url}
            spellCheck={false}
            onChange={(e) => set({ url: e.target.value })}
          />
        </div>
        <Area label="Headers" rows={3} value={draft.headers} onChange={(v) => set({ headers: v })} hint="One per line: Name: value" />
        <Area label="Body" rows={6} value={draft.body} onChange={(v) => set({ body: v })} />
        <Area
          label="Expectations"
          rows={3}
          value={draft.expects}
          onChange={(v) => set({ expects: v })}
          hint="One per line, such as: status == 200, body.items[0].id == 1, header.content-type contains json"
        />
        {problem ? (
          <div className="flex flex-wrap items-center gap-2">
            <p role="alert" data-testid="request-problem" className="text-sm text-danger">
              {problem}
            </p>
            {stale ? (
              <Button size="sm" onClick={() => void reread()}>
                Read the file again (drops these changes)
              </Button>
            ) : null}
          </div>
        ) : null}
        <div className="flex items-center gap-2">
          <Button type="submit" variant="primary" disabled={busy}>
            <Play aria-hidden className="h-4 w-4" /> {run.isPending ? "Running…" : "Run"}
          </Button>
          <Button disabled={busy || !dirty} onClick={() => save.mutate(draft)}>
            <Save aria-hidden className="h-4 w-4" /> {save.isPending ? "Saving…" : "Save"}
          </Button>
          {dirty ? <span className="text-[12px] text-muted">Changed, not saved</span> : null}
        </div>
      </form>
      {result ? (
        <section aria-label="Response" className="rounded-lg border border-line bg-panel p-4">
          <ResultView r={result} />
        </section>
      ) : null}
    </div>
  );
}

class LineProblem extends Error {}
