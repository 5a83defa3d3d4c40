// The project's tests (requests with expectations), each with how it last
// went in every environment, and one test's history page by page.
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { EmptyState } from "../../app/empty";
import { Button } from "../../ui/button";
import { cx } from "../../ui/cx";
import { requestKeys, requestSentences, requestsApi, type Test } from "./api";
import { refusal } from "./model";
import { ResultView, StateBadge } from "./Result";

const PAGE = 20;

export function TestsView({ projectId }: { projectId: string }) {
  const tests = useQuery({ queryKey: requestKeys.tests(projectId), queryFn: () => requestsApi.tests(projectId) });
  const [open, setOpen] = useState<Test | null>(null);
  if (tests.isPending) return <p className="text-sm text-muted">Loading tests…</p>;
  if (tests.error) return <p role="alert" className="text-sm text-danger">{refusal(tests.error, requestSentences)}</p>;
  if (tests.data.tests.length === 0) {
    return <EmptyState title="No tests yet">A request with a line such as “# @expect status == 200” is a test.</EmptyState>;
  }
  return (
    <div className="grid grid-cols-[minmax(260px,360px)_1fr] gap-5">
      <ul aria-label="Tests" className="flex flex-col divide-y divide-line rounded-lg border border-line bg-panel">
        {tests.data.tests.map((t) => (
          <li key={t.key}>
            <button
              type="button"
              data-testid="test-row"
              aria-current={open?.key === t.key ? "true" : undefined}
              onClick={() => setOpen(t)}
              className={cx("flex w-full flex-col gap-1 px-3 py-2 text-left hover:bg-raised", open?.key === t.key && "bg-raised")}
            >
              <span className="flex items-center gap-2 text-[13px]">
                <span className="w-12 shrink-0 font-mono text-[11px] text-muted">{t.method}</span>
                <span className="min-w-0 flex-1 truncate">{t.title}</span>
                <span className="text-[11px] text-muted">{t.expects} {t.expects === 1 ? "check" : "checks"}</span>
              </span>
              {t.latest.length ? (
                <span className="flex flex-wrap gap-2 pl-14 text-[11px] text-muted">
                  {t.latest.map((r) => (
                    <span key={r.env} className="flex items-center gap-1">
                      {r.env} <StateBadge state={r.state} />
                    </span>
                  ))}
                </span>
              ) : (
                <span className="pl-14 text-[11px] text-muted">Not run yet</span>
              )}
            </button>
          </li>
        ))}
      </ul>
      {open ? <History key={open.key} projectId={projectId} test={open} envs={tests.data.envs.map((e) => e.name)} /> : null}
    </div>
  );
}

function History({ projectId, test, envs }: { projectId: string; test: Test; envs: string[] }) {
  const [env, setEnv] = useState("");
  const [offset, setOffset] = useState(0);
  const [runId, setRunId] = useState<string | null>(null);
  const page = useQuery({
    queryKey: [...requestKeys.runs(projectId, test.key, env), offset],
    queryFn: () => requestsApi.runs(projectId, test.key, env || undefined, offset, PAGE),
  });
  const run = useQuery({
    queryKey: requestKeys.run(projectId, runId ?? ""),
    queryFn: () => requestsApi.getRun(projectId, runId!),
    enabled: runId !== null,
  });
  return (
    <section aria-label="History" className="flex flex-col gap-3">
      <div className="flex items-center justify-between gap-3">
        <h2 className="min-w-0 truncate text-sm font-semibold">{test.title}</h2>
        <select
          aria-label="Environment"
          value={env}
          onChange={(e) => {
            setEnv(e.target.value);
            setOffset(0);
          }}
          className="h-8 rounded-md border border-line bg-panel px-2 text-[13px]"
        >
          <option value="">Every environment</option>
          {envs.map((e) => (
            <option key={e} value={e}>
              {e}
            </option>
          ))}
        </select>
      </div>
      {page.isPending ? <p className="text-sm text-muted">Loading runs…</p> : null}
      {page.error ? <p role="alert" className="text-sm text-danger">{refusal(page.error, requestSentences)}</p> : null}
      {page.data ? (
        page.data.runs.length === 0 ? (
          <p className="text-[13px] text-muted">No runs in this history.</p>
        ) : (
          <ul className="flex flex-col divide-y divide-line rounded-lg border border-line bg-panel">
            {page.data.runs.map((r) => (
              <li key={r.run_id}>
                <button
                  type="button"
                  data-testid="history-run"
                  aria-expanded={runId === r.run_id}
                  onClick={() => setRunId(runId === r.run_id ? null : r.run_id)}
                  className="flex w-full items-center gap-3 px-3 py-2 text-left text-[13px] hover:bg-raised"
                >
                  <StateBadge state={r.state} />
                  <span className="text-muted">{new Date(r.started_at).toLocaleString()}</span>
                  <span>{r.env}</span>
                  {r.status ? <span className="font-mono">{r.status}</span> : null}
                  <span className="text-muted">
                    {r.passed}/{r.total}
                  </span>
                  <span className="ml-auto text-[11px] text-muted">{r.initiator.kind === "user" ? "by you" : "by an agent"}</span>
                </button>
                {runId === r.run_id ? (
                  <div className="border-t border-line p-3">
                    {run.data?.result ? (
                      <ResultView r={run.data.result} />
                    ) : run.error ? (
                      <p role="alert" className="text-sm text-danger">{refusal(run.error, requestSentences)}</p>
                    ) : (
                      <p className="text-sm text-muted">Loading…</p>
                    )}
                  </div>
                ) : null}
              </li>
            ))}
          </ul>
        )
      ) : null}
      <div className="flex gap-2">
        <Button size="sm" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE))}>
          Newer
        </Button>
        <Button size="sm" disabled={!page.data?.has_more} onClick={() => setOffset(offset + PAGE)}>
          Older
        </Button>
      </div>
    </section>
  );
}
