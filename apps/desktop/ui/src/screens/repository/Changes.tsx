// The working tree's changes: what is staged and what is not, each file's
// diff, staging and unstaging per file or all at once, and the commit of
// what is staged.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Minus, Plus } from "lucide-react";
import { useId } from "react";
import { repoApi, repoKeys, type Change, type RepoStatus } from "../../api/repo";
import { Button } from "../../ui/button";
import { cx } from "../../ui/cx";
import { FileDiff } from "./FileDiff";
import { follow, kindLabel, type Selected } from "./model";
import { Refusal } from "./Refusal";

function ChangeRow({ c, staged, active, onOpen, onMove, busy }: {
  c: Change;
  staged: boolean;
  active: boolean;
  onOpen: () => void;
  onMove: () => void;
  busy: boolean;
}) {
  const verb = staged ? "Unstage" : "Stage";
  return (
    <li data-testid={staged ? "staged-row" : "unstaged-row"} data-path={c.path} className="group flex items-center gap-1">
      <button
        type="button"
        aria-current={active ? "true" : undefined}
        onClick={onOpen}
        title={c.from ? `${c.from} → ${c.path}` : c.path}
        className={cx("flex min-w-0 flex-1 items-center gap-2 rounded px-2 py-1 text-left text-[13px]", active ? "bg-raised" : "hover:bg-raised")}
      >
        <span aria-label={kindLabel(c.kind)} className="w-3 shrink-0 text-center font-mono text-[12px] text-muted">
          {c.kind}
        </span>
        <span className="min-w-0 flex-1 truncate font-mono text-[12.5px]">{c.path}</span>
        {c.binary ? (
          <span className="text-[11px] text-muted">binary</span>
        ) : (
          <span className="shrink-0 font-mono text-[11px]">
            <span className="text-ok">+{c.added}</span> <span className="text-danger">−{c.deleted}</span>
          </span>
        )}
      </button>
      <button
        type="button"
        aria-label={`${verb} ${c.path}`}
        title={verb}
        disabled={busy}
        onClick={onMove}
        className="rounded p-1 text-muted hover:bg-raised hover:text-fg disabled:opacity-50"
      >
        {staged ? <Minus aria-hidden className="h-3.5 w-3.5" /> : <Plus aria-hidden className="h-3.5 w-3.5" />}
      </button>
    </li>
  );
}

export function Changes({ project, status, selected, onSelect, message, onMessage }: {
  project: string;
  status: RepoStatus;
  selected: Selected | null;
  onSelect: (s: Selected | null) => void;
  message: string;
  onMessage: (m: string) => void;
}) {
  const qc = useQueryClient();
  const boxId = useId();
  const settle = (s: RepoStatus) => {
    qc.setQueryData(repoKeys.status(project), s);
    onSelect(follow(selected, s));
  };
  const move = useMutation({
    mutationFn: ({ paths, all, stage }: { paths: string[]; all: boolean; stage: boolean }) =>
      stage ? repoApi.stage(project, paths, all) : repoApi.unstage(project, paths, all),
    onSuccess: settle,
    onError: () => void qc.invalidateQueries({ queryKey: repoKeys.status(project) }),
    onSettled: () => void qc.invalidateQueries({ queryKey: [...repoKeys.all(project), "diff"] }),
  });
  const commit = useMutation({
    mutationFn: (m: string) => repoApi.commitStaged(project, m),
    onSuccess: (s) => {
      // Only a commit that went in empties the box; a refusal keeps it.
      onMessage("");
      settle(s);
      void qc.invalidateQueries({ queryKey: repoKeys.log(project) });
    },
    // The screen shows what git really holds now, beside the kept message.
    onError: () => void qc.invalidateQueries({ queryKey: repoKeys.status(project) }),
  });
  const current = follow(selected, status);
  const canCommit = status.staged.length > 0 && message.trim() !== "" && !commit.isPending;
  const send = () => {
    if (canCommit) commit.mutate(message);
  };

  const list = (staged: boolean) => {
    const items = staged ? status.staged : status.unstaged;
    return (
      <section aria-labelledby={`${boxId}-${staged ? "s" : "u"}`} className="flex flex-col gap-1">
        <div className="flex items-center justify-between px-2">
          <h2 id={`${boxId}-${staged ? "s" : "u"}`} className="text-[12px] font-medium uppercase tracking-wide text-muted">
            {staged ? "Staged" : "Changes"} ({items.length})
          </h2>
          {items.length ? (
            <Button size="sm" variant="ghost" disabled={move.isPending} onClick={() => move.mutate({ paths: [], all: true, stage: !staged })}>
              {staged ? "Unstage all" : "Stage all"}
            </Button>
          ) : null}
        </div>
        {items.length === 0 ? (
          <p className="px-2 text-[13px] text-muted">{staged ? "Nothing staged." : "No changes in the working tree."}</p>
        ) : (
          <ul aria-label={staged ? "Staged changes" : "Unstaged changes"} className="flex flex-col">
            {items.map((c) => (
              <ChangeRow
                key={c.path}
                c={c}
                staged={staged}
                active={current?.path === c.path && current.staged === staged}
                busy={move.isPending}
                onOpen={() => onSelect({ path: c.path, staged })}
                onMove={() => move.mutate({ paths: [c.path], all: false, stage: !staged })}
              />
            ))}
          </ul>
        )}
      </section>
    );
  };

  return (
    <div className="flex min-h-[420px] gap-4">
      <div className="flex w-80 shrink-0 flex-col gap-4">
        {list(false)}
        {list(true)}
        {move.error ? <Refusal error={move.error} /> : null}
        <form
          aria-label="Commit"
          className="flex flex-col gap-1.5 border-t border-line pt-3"
          onSubmit={(e) => {
            e.preventDefault();
            send();
          }}
        >
          <label htmlFor={boxId} className="text-[13px] font-medium">
            Commit message
          </label>
          <textarea
            id={boxId}
            value={message}
            onChange={(e) => onMessage(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
                e.preventDefault();
                send();
              }
            }}
            rows={3}
            placeholder="What this change does"
            className="rounded-md border border-line bg-panel px-3 py-2 text-sm placeholder:text-muted"
          />
          <div className="flex items-center gap-2">
            <Button type="submit" size="sm" variant="primary" disabled={!canCommit}>
              {commit.isPending ? "Committing…" : "Commit"}
            </Button>
            <span className="text-[11px] text-muted">Ctrl+Enter</span>
          </div>
          {commit.error ? <Refusal error={commit.error} /> : null}
        </form>
      </div>
      <div className="min-w-0 flex-1">
        {current ? (
          <FileDiff key={`${current.staged}:${current.path}`} project={project} path={current.path} side={{ staged: current.staged }} />
        ) : (
          <p className="text-sm text-muted">The working tree is clean.</p>
        )}
      </div>
    </div>
  );
}
