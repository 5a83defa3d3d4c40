// A lane's or the whole plan's change for review: the files its commits
// touched as a tree, one file's diff at a time (split or unified), and a
// comment on the selected lines that goes to the lead as a note.
import { useMutation, useQueries, useQuery } from "@tanstack/react-query";
import { lazy, Suspense, useId, useMemo, useState } from "react";
import { errorText } from "../../api/errors";
import { planKeys, plansApi, type Plan } from "../../api/plans";
import { Button } from "../../ui/button";
import { cx } from "../../ui/cx";
import { fileLines, patchSides } from "../../ui/patch";
import { reviewNote } from "./model";

const DiffView = lazy(() => import("../../ui/DiffView"));

interface FileRef {
  sha: string;
  path: string;
}

export function Review({ plan, commits, lane }: { plan: Plan; commits: string[]; lane?: string }) {
  const details = useQueries({
    queries: commits.map((sha) => ({
      queryKey: planKeys.commit(plan.project_id, sha),
      queryFn: () => plansApi.commit(plan.project_id, sha),
      staleTime: Infinity,
    })),
  });
  const files: FileRef[] = useMemo(() => {
    const out: FileRef[] = [];
    details.forEach((d, i) => {
      for (const f of d.data?.files ?? []) out.push({ sha: commits[i]!, path: f.path });
    });
    return out;
  }, [details, commits]);
  const [chosen, setChosen] = useState<FileRef | null>(null);
  const file = chosen ?? files[0] ?? null;
  const [mode, setMode] = useState<"split" | "unified">("split");

  if (commits.length === 0) return <p className="text-sm text-muted">No commits yet.</p>;
  if (details.some((d) => d.error)) return <p role="alert" className="text-sm text-danger">{errorText(details.find((d) => d.error)!.error)}</p>;

  return (
    <div className="flex min-h-[320px] gap-3">
      <ul aria-label="Changed files" className="flex w-56 shrink-0 flex-col gap-0.5 overflow-y-auto text-[13px]">
        {files.map((f) => {
          const active = file?.sha === f.sha && file.path === f.path;
          return (
            <li key={`${f.sha}:${f.path}`}>
              <button
                type="button"
                aria-current={active ? "true" : undefined}
                onClick={() => setChosen(f)}
                className={cx("w-full truncate rounded px-2 py-1 text-left font-mono", active ? "bg-raised text-fg" : "text-muted hover:bg-raised")}
                title={`${f.path} in ${f.sha.slice(0, 8)}`}
              >
                {f.path}
                {commits.length > 1 ? <span className="ml-1 text-[11px] text-muted">{f.sha.slice(0, 7)}</span> : null}
              </button>
            </li>
          );
        })}
      </ul>
      <div className="flex min-w-0 flex-1 flex-col gap-2">
        <div className="flex items-center gap-2">
          <span className="truncate font-mono text-[13px]">{file?.path}</span>
          <div role="group" aria-label="Diff layout" className="ml-auto flex gap-1">
            <Button size="sm" variant={mode === "split" ? "primary" : "secondary"} onClick={() => setMode("split")}>
              Split
            </Button>
            <Button size="sm" variant={mode === "unified" ? "primary" : "secondary"} onClick={() => setMode("unified")}>
              Unified
            </Button>
          </div>
        </div>
        {file ? <FileDiff plan={plan} file={file} mode={mode} lane={lane} /> : null}
      </div>
    </div>
  );
}

function FileDiff({ plan, file, mode, lane }: { plan: Plan; file: FileRef; mode: "split" | "unified"; lane?: string }) {
  const patch = useQuery({
    queryKey: planKeys.patch(plan.project_id, file.sha, file.path),
    queryFn: () => plansApi.commitPatch(plan.project_id, file.sha, file.path),
    staleTime: Infinity,
  });
  const sides = useMemo(() => patchSides(patch.data?.text ?? ""), [patch.data]);
  const [range, setRange] = useState<[number, number] | null>(null);
  const [text, setText] = useState("");
  const boxId = useId();
  const send = useMutation({
    mutationFn: () => {
      const at = fileLines(sides, range![0], range![1]);
      return plansApi.message(plan.id, reviewNote({ file: file.path, ...at, text, lane }));
    },
    onSuccess: () => setText(""),
  });

  if (patch.isPending) return <p className="text-sm text-muted">Loading the diff…</p>;
  if (patch.error) return <p role="alert" className="text-sm text-danger">{errorText(patch.error)}</p>;
  const at = range ? fileLines(sides, range[0], range[1]) : null;
  return (
    <>
      <Suspense fallback={<p className="text-sm text-muted">Loading the diff…</p>}>
        <DiffView
          original={sides.original}
          modified={sides.modified}
          mode={mode}
          lineNumberOf={(n) => sides.newLines[n - 1] ?? n}
          onSelect={(a, b) => setRange([a, b])}
        />
      </Suspense>
      {patch.data?.truncated ? <p className="text-[12px] text-muted">The diff is cut short: the file's change is too large.</p> : null}
      <form
        aria-label="Comment"
        className="flex flex-col gap-1.5"
        onSubmit={(e) => {
          e.preventDefault();
          if (range && text.trim()) send.mutate();
        }}
      >
        <label htmlFor={boxId} className="text-[13px] font-medium">
          {at ? `Comment on ${file.path}, ${at.from === at.to ? `line ${at.from}` : `lines ${at.from}-${at.to}`}` : "Select lines in the new side to comment on them"}
        </label>
        <textarea
          id={boxId}
          value={text}
          onChange={(e) => setText(e.target.value)}
          rows={2}
          className="rounded-md border border-line bg-panel px-3 py-2 text-sm"
        />
        <div className="flex items-center gap-2">
          <Button type="submit" size="sm" variant="primary" disabled={!range || !text.trim() || send.isPending}>
            Send to the lead
          </Button>
          {send.isSuccess ? <span role="status" className="text-[13px] text-muted">Sent to the lead.</span> : null}
          {send.error ? <span role="alert" className="text-[13px] text-danger">{errorText(send.error)}</span> : null}
        </div>
      </form>
    </>
  );
}
