// The commit history, a page at a time, and one commit: its message, its
// files and each file's change.
import { useInfiniteQuery, useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { repoApi, repoKeys, type Commit } from "../../api/repo";
import { Button } from "../../ui/button";
import { cx } from "../../ui/cx";
import { FileDiff } from "./FileDiff";
import { joinPages, kindLabel, nextSkip } from "./model";
import { Refusal } from "./Refusal";

function when(time: number): string {
  return new Date(time * 1000).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

function Detail({ project, sha }: { project: string; sha: string }) {
  const detail = useQuery({ queryKey: repoKeys.commit(project, sha), queryFn: () => repoApi.commit(project, sha), staleTime: Infinity });
  const [chosen, setChosen] = useState<string | null>(null);
  if (detail.isPending) return <p className="text-sm text-muted">Loading the commit…</p>;
  if (detail.error) return <Refusal error={detail.error} />;
  const d = detail.data;
  const file = d.files.find((f) => f.path === chosen) ?? d.files[0];
  return (
    <article aria-label="Commit" data-testid="commit-detail" className="flex min-w-0 flex-col gap-3">
      <header className="flex flex-col gap-1">
        <h2 className="text-base font-semibold">{d.subject}</h2>
        <p className="text-[12px] text-muted">
          <span className="font-mono">{d.sha.slice(0, 12)}</span> · {d.author} · {when(d.time)}
          {d.plan ? ` · plan ${d.plan}` : ""}
          {d.task ? ` · task ${d.task}` : ""}
        </p>
        {d.body ? <p className="whitespace-pre-wrap text-sm">{d.body}</p> : null}
      </header>
      <ul aria-label="Files of the commit" className="flex flex-wrap gap-1">
        {d.files.map((f) => (
          <li key={f.path}>
            <button
              type="button"
              aria-current={file?.path === f.path ? "true" : undefined}
              title={kindLabel(f.kind)}
              onClick={() => setChosen(f.path)}
              className={cx("rounded border border-line px-2 py-0.5 font-mono text-[12px]", file?.path === f.path ? "bg-raised" : "hover:bg-raised")}
            >
              {f.kind} {f.path}
            </button>
          </li>
        ))}
      </ul>
      {file ? <FileDiff key={file.path} project={project} path={file.path} side={{ commit: d.sha }} /> : <p className="text-sm text-muted">This commit changes no file.</p>}
    </article>
  );
}

export function History({ project }: { project: string }) {
  const log = useInfiniteQuery({
    queryKey: repoKeys.log(project),
    queryFn: ({ pageParam }) => repoApi.log(project, pageParam),
    initialPageParam: 0,
    getNextPageParam: (_last, pages) => nextSkip(pages),
  });
  const [open, setOpen] = useState<string | null>(null);
  if (log.isPending) return <p className="text-sm text-muted">Loading the history…</p>;
  if (log.error && !log.data) return <Refusal error={log.error} />;
  const commits: Commit[] = joinPages(log.data.pages);
  if (commits.length === 0) return <p className="text-sm text-muted">No commits yet.</p>;
  const shown = open ?? commits[0]!.sha;
  return (
    <div className="flex min-h-[420px] gap-4">
      <div className="flex w-80 shrink-0 flex-col gap-2">
        <ul aria-label="Commits" className="flex flex-col">
          {commits.map((c) => (
            <li key={c.sha}>
              <button
                type="button"
                data-testid="commit-row"
                aria-current={c.sha === shown ? "true" : undefined}
                onClick={() => setOpen(c.sha)}
                className={cx("flex w-full flex-col rounded px-2 py-1.5 text-left", c.sha === shown ? "bg-raised" : "hover:bg-raised")}
              >
                <span className="truncate text-[13px]">{c.subject || "(no subject)"}</span>
                <span className="truncate text-[11px] text-muted">
                  <span className="font-mono">{c.sha.slice(0, 8)}</span> · {c.author} · {when(c.time)}
                </span>
              </button>
            </li>
          ))}
        </ul>
        {log.hasNextPage ? (
          <Button size="sm" disabled={log.isFetchingNextPage} onClick={() => void log.fetchNextPage()}>
            {log.isFetchingNextPage ? "Loading…" : "Older commits"}
          </Button>
        ) : null}
        {log.isFetchNextPageError ? <Refusal error={log.error} /> : null}
      </div>
      <div className="min-w-0 flex-1">
        <Detail key={shown} project={project} sha={shown} />
      </div>
    </div>
  );
}
