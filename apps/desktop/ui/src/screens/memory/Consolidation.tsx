// The last consolidation batch that changed the project's memory: how many
// records it merged, superseded and archived, and its undo.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { errorText } from "../../api/errors";
import { memoryApi, memoryKeys } from "../../api/memory";
import { Button } from "../../ui/button";

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function Consolidation({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const batch = useQuery({ queryKey: memoryKeys.consolidation(projectId), queryFn: () => memoryApi.consolidation(projectId) });
  const undo = useMutation({
    mutationFn: (id: string) => memoryApi.undoConsolidation(projectId, id),
    onSettled: () => qc.invalidateQueries({ queryKey: memoryKeys.all }),
  });
  if (batch.error) return <p role="alert" className="text-sm text-danger">{errorText(batch.error)}</p>;
  if (batch.isPending) return <p className="text-sm text-muted">Reading…</p>;
  const b = batch.data;
  if (!b) return <p className="text-sm text-muted">Consolidation has not changed this project's memory yet.</p>;
  return (
    <section aria-label="Last consolidation" data-testid="consolidation" className="flex flex-col gap-2 text-sm">
      <p>The last batch changed the project's memory:</p>
      <ul className="list-disc pl-5">
        <li data-testid="merges">{count(b.merges, "merge", "merges")}</li>
        <li data-testid="supersedes">{count(b.supersedes, "record superseded", "records superseded")}</li>
        <li data-testid="archives">{count(b.archives, "record archived", "records archived")}</li>
        {b.proposals ? <li>{count(b.proposals, "proposal left for review", "proposals left for review")}</li> : null}
      </ul>
      {b.undone ? (
        <p data-testid="consolidation-undone" className="text-muted">It was undone: the memories are as they were before it.</p>
      ) : (
        <div>
          <Button disabled={undo.isPending} onClick={() => undo.mutate(b.id)}>Undo this batch</Button>
        </div>
      )}
      {undo.error ? <p role="alert" className="text-[13px] text-danger">{errorText(undo.error)}</p> : null}
    </section>
  );
}
