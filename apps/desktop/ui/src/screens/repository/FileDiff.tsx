// One file's change in the shared diff view: from the working tree, the
// index or one commit. A binary change or an empty one is said in words.
import { useQuery } from "@tanstack/react-query";
import { lazy, Suspense, useMemo, useState } from "react";
import { repoApi, repoKeys, type DiffSide } from "../../api/repo";
import { Button } from "../../ui/button";
import { patchSides } from "../../ui/patch";
import { Refusal } from "./Refusal";

const DiffView = lazy(() => import("../../ui/DiffView"));

export function FileDiff({ project, path, side }: { project: string; path: string; side: DiffSide }) {
  const [mode, setMode] = useState<"split" | "unified">("unified");
  const patch = useQuery({
    queryKey: repoKeys.diff(project, path, side),
    queryFn: () => repoApi.diff(project, path, side),
    // A commit's change never changes; the tree's is read again on events.
    staleTime: "commit" in side ? Infinity : 0,
  });
  const sides = useMemo(() => patchSides(patch.data?.text ?? ""), [patch.data]);

  if (patch.isPending) return <p className="text-sm text-muted">Loading the diff…</p>;
  if (patch.error) return <Refusal error={patch.error} />;
  const text = patch.data.text;
  const binary = /^Binary files .* differ$/m.test(text) && sides.newLines.length === 0;
  return (
    <div className="flex min-w-0 flex-col gap-2">
      <div className="flex items-center gap-2">
        <span data-testid="diff-path" className="min-w-0 truncate font-mono text-[13px]">
          {path}
        </span>
        <div role="group" aria-label="Diff layout" className="ml-auto flex gap-1">
          <Button size="sm" variant={mode === "unified" ? "primary" : "secondary"} onClick={() => setMode("unified")}>
            Unified
          </Button>
          <Button size="sm" variant={mode === "split" ? "primary" : "secondary"} onClick={() => setMode("split")}>
            Split
          </Button>
        </div>
      </div>
      {binary ? (
        <p className="text-sm text-muted">A binary file: its change is not shown as text.</p>
      ) : !text.trim() ? (
        <p className="text-sm text-muted">No change to show.</p>
      ) : (
        <Suspense fallback={<p className="text-sm text-muted">Loading the diff…</p>}>
          <DiffView original={sides.original} modified={sides.modified} mode={mode} lineNumberOf={(n) => sides.newLines[n - 1] ?? n} />
        </Suspense>
      )}
      {patch.data.truncated ? (
        <p data-testid="diff-cut" className="text-[12px] text-muted">
          The diff is cut short: only its first 1 MB is shown.
        </p>
      ) : null}
    </div>
  );
}
