// The HTTP requests of the selected project: its request files, one request
// open in the editor, runs of one request or of all of them, and the tests
// (requests with expectations) with their history.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Play, Plus } from "lucide-react";
import { useMemo, useState } from "react";
import { useSearchParams } from "react-router-dom";
import { useCurrentProject } from "../../app/current";
import { EmptyState, Page } from "../../app/empty";
import { useEnvelopes } from "../../app/live";
import { Button } from "../../ui/button";
import { cx } from "../../ui/cx";
import { Tabs } from "../../ui/tabs";
import type { Envelope } from "../../api/types";
import { requestKeys, requestSentences, requestsApi, type Batch, type Env, type RequestList, type Run } from "./api";
import { Editor } from "./Editor";
import { NewRequest } from "./NewRequest";
import { codeSentence, refusal, batchProgress } from "./model";
import { ResultView, StateBadge } from "./Result";
import { TestsView } from "./Tests";

export default function Requests() {
  const project = useCurrentProject();
  const [params, setParams] = useSearchParams();
  const tab = params.get("tab") ?? "requests";
  if (!project) {
    return (
      <Page title="API">
        <EmptyState title="Choose a project">Requests belong to a project: pick one in the sidebar.</EmptyState>
      </Page>
    );
  }
  return (
    <Page title={`API · ${project.name}`}>
      <Tabs
        label="API"
        value={tab}
        onValueChange={(v) => setParams(v === "requests" ? {} : { tab: v }, { replace: true })}
        tabs={[
          { value: "requests", label: "Requests", content: <RequestsView projectId={project.id} /> },
          { value: "tests", label: "Tests", content: <TestsView projectId={project.id} /> },
        ]}
      />
    </Page>
  );
}

function defaultEnv(envs: Env[]): string {
  return envs.find((e) => e.name === "Yerel")?.name ?? envs[0]?.name ?? "";
}

function EnvPicker({ envs, value, onChange }: { envs: Env[]; value: string; onChange: (v: string) => void }) {
  const chosen = envs.find((e) => e.name === value);
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor="api-env" className="text-[13px] font-medium">
        Environment
      </label>
      <select
        id="api-env"
        value={value}
        onChange={(e) => onChange(e.target.value)}
        className="h-9 rounded-md border border-line bg-panel px-2 text-sm"
      >
        {envs.map((e) => (
          <option key={e.name} value={e.name}>
            {e.name}
          </option>
        ))}
      </select>
      {chosen ? (
        <p data-testid="env-base" className="truncate text-[12px] text-muted">
          {chosen.baseUrl ? chosen.baseUrl : "No base URL"}
          {chosen.remote ? " · remote: requests that change data are not sent" : ""}
        </p>
      ) : null}
    </div>
  );
}

interface BatchState {
  env: string;
  file: string;
  startedAt: number;
  total: number;
  tested: Set<string>;
  runs: Run[];
  result?: Batch;
  error?: string;
}

function RequestsView({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const list = useQuery({ queryKey: requestKeys.list(projectId), queryFn: () => requestsApi.list(projectId) });
  const [chosenEnv, setEnv] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [scope, setScope] = useState("");
  const [batch, setBatch] = useState<BatchState | null>(null);

  const envs = list.data?.envs ?? [];
  const env = chosenEnv ?? defaultEnv(envs);

  // An agent's run may have written request files or environments: there is
  // no event per file, so the listing is read again when a run of this
  // project ends.
  useEnvelopes(["run.completed"], (e: Envelope) => {
    if (e.project_id === projectId) void qc.invalidateQueries({ queryKey: requestKeys.all(projectId) });
  });

  useEnvelopes(["api.run_changed"], (e: Envelope) => {
    if (e.project_id && e.project_id !== projectId) return;
    void qc.invalidateQueries({ queryKey: requestKeys.all(projectId) });
    if (!e.payload || typeof e.payload !== "object") return;
    // From the batch as it is now, not as last drawn: a run's event that
    // comes between the batch's answer and the next render would otherwise
    // put back the batch without its result.
    const run = e.payload as Run;
    setBatch((b) => (b && !b.result ? { ...b, runs: [...b.runs, run] } : b));
  });

  const all = useMutation({
    mutationFn: (b: BatchState) => requestsApi.runAll(projectId, b.env, b.file || undefined),
    onSuccess: (result) => {
      setBatch((b) => (b ? { ...b, result } : b));
      void qc.invalidateQueries({ queryKey: requestKeys.all(projectId) });
    },
    onError: (err) => setBatch((b) => (b ? { ...b, error: refusal(err, requestSentences) } : b)),
  });

  const startBatch = (data: RequestList) => {
    const files = data.files.filter((f) => !scope || f.file === scope);
    const reqs = files.flatMap((f) => f.requests);
    const b: BatchState = {
      env,
      file: scope,
      startedAt: Date.now(),
      total: reqs.length,
      tested: new Set(reqs.filter((r) => r.expects > 0).map((r) => r.id)),
      runs: [],
    };
    setBatch(b);
    all.mutate(b);
  };

  if (list.isPending) return <p className="text-sm text-muted">Loading requests…</p>;
  if (list.error) return <p role="alert" className="text-sm text-danger">{refusal(list.error, requestSentences)}</p>;
  const data = list.data;
  const count = data.files.reduce((n, f) => n + f.requests.length, 0);

  return (
    <div className="grid grid-cols-[minmax(220px,300px)_1fr] gap-5">
      <aside className="flex flex-col gap-4">
        <EnvPicker envs={envs} value={env} onChange={setEnv} />
        <div className="flex flex-col gap-2 rounded-lg border border-line bg-panel p-3">
          <label htmlFor="api-scope" className="text-[13px] font-medium">
            Run all
          </label>
          <select
            id="api-scope"
            value={scope}
            onChange={(e) => setScope(e.target.value)}
            className="h-8 rounded-md border border-line bg-panel px-2 text-[13px]"
          >
            <option value="">Every file</option>
            {data.files.map((f) => (
              <option key={f.file} value={f.file}>
                {f.file}
              </option>
            ))}
          </select>
          <Button size="sm" variant="primary" disabled={all.isPending || count === 0} onClick={() => startBatch(data)}>
            <Play aria-hidden className="h-3.5 w-3.5" /> Run all
          </Button>
        </div>
        <div className="flex items-center justify-between">
          <h2 className="text-[12px] font-medium uppercase tracking-wide text-muted">Request files</h2>
          <Button size="sm" variant="ghost" onClick={() => setAdding(true)}>
            <Plus aria-hidden className="h-3.5 w-3.5" /> New
          </Button>
        </div>
        {data.files.length === 0 ? (
          <p className="text-[13px] text-muted">No request files yet. Files ending in .http in the project show here.</p>
        ) : (
          <nav aria-label="Requests" className="flex flex-col gap-3">
            {data.files.map((f) => (
              <section key={f.file} className="flex flex-col gap-1">
                <h3 className="truncate font-mono text-[12px] text-muted">{f.file}</h3>
                <ul className="flex flex-col">
                  {f.requests.map((r) => (
                    <li key={r.id}>
                      <button
                        type="button"
                        data-testid="request-row"
                        aria-current={selected === r.id ? "true" : undefined}
                        onClick={() => setSelected(r.id)}
                        className={cx(
                          "flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-[13px] hover:bg-raised",
                          selected === r.id && "bg-raised",
                        )}
                      >
                        <span className="w-12 shrink-0 font-mono text-[11px] text-muted">{r.method}</span>
                        <span className="min-w-0 flex-1 truncate">{r.title}</span>
                        {r.last ? <StateBadge state={r.last.state} /> : null}
                      </button>
                    </li>
                  ))}
                </ul>
              </section>
            ))}
          </nav>
        )}
        {data.failures.length > 0 ? (
          <ul role="alert" className="flex flex-col gap-0.5 text-[12px] text-danger">
            {data.failures.map((f, i) => (
              <li key={i}>
                {f.file}, line {f.line}: {codeSentence(f.code, requestSentences)}
              </li>
            ))}
          </ul>
        ) : null}
      </aside>
      <main className="flex min-w-0 flex-col gap-5">
        {batch ? <BatchView batch={batch} onClose={() => setBatch(null)} running={all.isPending} /> : null}
        {selected ? (
          <Editor key={selected} projectId={projectId} id={selected} env={env} onMoved={() => setSelected(null)} />
        ) : (
          <EmptyState title={count ? "Choose a request" : "No requests"}>
            {count ? "Pick a request on the left to edit and run it." : "Add one, or import it from a curl command."}
          </EmptyState>
        )}
      </main>
      <NewRequest
        open={adding}
        onOpenChange={setAdding}
        projectId={projectId}
        files={data.files.map((f) => f.file)}
        onCreated={(id) => setSelected(id)}
      />
    </div>
  );
}

function BatchView({ batch, running, onClose }: { batch: BatchState; running: boolean; onClose: () => void }) {
  const [open, setOpen] = useState<number | null>(null);
  const done = useMemo(
    () => batchProgress(batch.runs, batch.env, batch.startedAt, batch.tested),
    [batch.runs, batch.env, batch.startedAt, batch.tested],
  );
  const r = batch.result;
  return (
    <section aria-label="Batch" data-testid="batch" className="flex flex-col gap-3 rounded-lg border border-line bg-panel p-4">
      <div className="flex items-center justify-between gap-3">
        <h2 className="text-sm font-semibold">
          {batch.file ? `Run of ${batch.file}` : "Run of every request"} in {batch.env}
        </h2>
        {!running ? (
          <Button size="sm" variant="ghost" onClick={onClose}>
            Close
          </Button>
        ) : null}
      </div>
      {running ? (
        <div data-testid="batch-progress" className="flex flex-col gap-1">
          <p className="text-[13px] text-muted">
            Running {batch.total} {batch.total === 1 ? "request" : "requests"}…
            {batch.tested.size > 0 ? ` ${done} of ${batch.tested.size} tests done.` : ""}
          </p>
          <div className="h-1.5 overflow-hidden rounded bg-raised">
            <div
              role="progressbar"
              aria-label="Batch progress"
              aria-valuemin={0}
              aria-valuemax={batch.tested.size || 1}
              aria-valuenow={done}
              className={cx("h-full bg-accent transition-all", batch.tested.size === 0 && "animate-pulse")}
              style={{ width: batch.tested.size ? `${Math.max(4, (100 * done) / batch.tested.size)}%` : "100%" }}
            />
          </div>
        </div>
      ) : null}
      {batch.error ? (
        <p role="alert" className="text-sm text-danger">
          {batch.error}
        </p>
      ) : null}
      {r ? (
        <>
          <p data-testid="batch-summary" className="text-[13px]">
            {r.passed} passed · {r.failed} failed · {r.errors} errors · {r.skipped} skipped · {r.ms} ms
          </p>
          <ul className="flex flex-col divide-y divide-line rounded-md border border-line">
            {r.results.map((x, i) => (
              <li key={i} data-testid="batch-result" data-state={x.state}>
                <button
                  type="button"
                  aria-expanded={open === i}
                  onClick={() => setOpen(open === i ? null : i)}
                  className="flex w-full items-center gap-3 px-3 py-2 text-left text-[13px] hover:bg-raised"
                >
                  <StateBadge state={x.state} />
                  <span className="w-12 shrink-0 font-mono text-[11px] text-muted">{x.method}</span>
                  <span className="min-w-0 flex-1 truncate font-mono text-[12px]">{x.url}</span>
                  {x.status ? <span className="font-mono">{x.status}</span> : null}
                  {x.expects.length ? (
                    <span className="text-muted">
                      {x.expects.filter((c) => c.pass).length}/{x.expects.length}
                    </span>
                  ) : null}
                </button>
                {open === i ? (
                  <div className="border-t border-line p-3">
                    <ResultView r={x} />
                  </div>
                ) : null}
              </li>
            ))}
          </ul>
        </>
      ) : null}
    </section>
  );
}
