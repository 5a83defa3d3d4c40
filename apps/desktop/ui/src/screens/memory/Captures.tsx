// Captures from chats and plans that failed and wait for another attempt;
// a parked one waits for the user.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { errorText } from "../../api/errors";
import { memoryApi, memoryKeys } from "../../api/memory";
import { Button } from "../../ui/button";

export function Captures({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const [offset, setOffset] = useState(0);
  const key = [...memoryKeys.captures(projectId), offset];
  const page = useQuery({ queryKey: key, queryFn: () => memoryApi.captures(projectId, offset) });
  const retry = useMutation({
    mutationFn: (id: string) => memoryApi.retryCapture(projectId, id),
    onSettled: () => qc.invalidateQueries({ queryKey: memoryKeys.captures(projectId) }),
  });
  if (page.error) return <p role="alert" className="text-sm text-danger">{errorText(page.error)}</p>;
  if (!page.data) return <p className="text-sm text-muted">Reading…</p>;
  return (
    <div className="flex flex-col gap-2 text-sm">
      {page.data.captures.length ? (
        <table aria-label="Captures" className="w-full text-[13px]">
          <thead>
            <tr className="text-left text-[12px] uppercase tracking-wide text-muted">
              <th className="py-1 font-medium">From</th>
              <th className="py-1 font-medium">Agent</th>
              <th className="py-1 font-medium">Attempts</th>
              <th className="py-1 font-medium">Next attempt</th>
              <th />
            </tr>
          </thead>
          <tbody className="divide-y divide-line">
            {page.data.captures.map((c) => (
              <tr key={c.id} data-testid="capture">
                <td className="py-1">{c.kind} <span className="font-mono text-[12px] text-muted">{c.source_id}</span></td>
                <td className="py-1">{c.provider}</td>
                <td className="py-1">{c.attempts}{c.parked ? " · parked" : ""}</td>
                <td className="py-1">{c.parked ? "waits for you" : new Date(c.next_attempt_at).toLocaleString()}</td>
                <td className="py-1 text-right">
                  <Button size="sm" disabled={retry.isPending} onClick={() => retry.mutate(c.id)}>Retry now</Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <p className="text-muted">Every capture went through.</p>
      )}
      {retry.error ? <p role="alert" className="text-[13px] text-danger">{errorText(retry.error)}</p> : null}
      <div className="flex gap-2">
        {offset > 0 ? <Button size="sm" variant="ghost" onClick={() => setOffset(Math.max(0, offset - page.data.limit))}>Previous</Button> : null}
        {page.data.next_offset !== undefined ? <Button size="sm" variant="ghost" onClick={() => setOffset(page.data.next_offset!)}>Next</Button> : null}
      </div>
    </div>
  );
}
