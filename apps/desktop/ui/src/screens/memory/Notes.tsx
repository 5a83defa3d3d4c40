// What merged plans left behind for later work, and which memories the
// team's roles were reminded of lately.
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { errorText } from "../../api/errors";
import { memoryApi, memoryKeys } from "../../api/memory";
import { selectClass } from "./Memories";

export function Notes({ projectId }: { projectId: string }) {
  const [merged, setMerged] = useState("");
  const notes = useQuery({
    queryKey: [...memoryKeys.planNotes(projectId), merged],
    queryFn: () => memoryApi.planNotes(projectId, merged),
  });
  const recalls = useQuery({ queryKey: memoryKeys.recalls(projectId), queryFn: () => memoryApi.recalls(projectId) });
  return (
    <div className="grid grid-cols-[minmax(0,3fr)_minmax(0,2fr)] gap-6 text-sm">
      <section aria-label="Plan notes" className="flex flex-col gap-2">
        <div className="flex items-center gap-2">
          <h2 className="text-sm font-semibold">Plan notes</h2>
          <select aria-label="Which notes" value={merged} onChange={(e) => setMerged(e.target.value)} className={selectClass}>
            <option value="">All</option>
            <option value="true">Merged</option>
            <option value="false">Not merged</option>
          </select>
        </div>
        {notes.error ? <p role="alert" className="text-danger">{errorText(notes.error)}</p> : null}
        {notes.data?.notes.length ? (
          <ul className="flex flex-col gap-2">
            {notes.data.notes.map((n) => (
              <li key={n.id} data-testid="plan-note" className="rounded-md border border-line p-2">
                <p className="font-medium">{n.title || n.branch}</p>
                <p className="text-[12px] text-muted">
                  {n.branch} → {n.base_branch} · {n.merged_at ? `merged ${new Date(n.merged_at).toLocaleString()}` : "not merged"}
                  {n.commit_sha ? ` · ${n.commit_sha.slice(0, 10)}` : ""}
                </p>
                {n.summary ? <p className="mt-1 whitespace-pre-wrap">{n.summary}</p> : null}
                {n.review ? <p className="mt-1 whitespace-pre-wrap text-[13px] text-muted">{n.review}</p> : null}
                {n.changed_files.length ? (
                  <p className="mt-1 font-mono text-[12px] text-muted">{n.changed_files.join(" · ")}</p>
                ) : null}
              </li>
            ))}
          </ul>
        ) : notes.data ? (
          <p className="text-muted">No plan has left a note yet.</p>
        ) : null}
      </section>
      <section aria-label="Recalls" className="flex flex-col gap-2">
        <h2 className="text-sm font-semibold">Recently recalled</h2>
        {recalls.error ? <p role="alert" className="text-danger">{errorText(recalls.error)}</p> : null}
        {recalls.data?.recalls.length ? (
          <ul className="flex flex-col gap-1 text-[13px]">
            {recalls.data.recalls.map((r, i) => (
              <li key={`${r.memory_id}-${i}`} data-testid="recall">
                <span className="text-muted">{new Date(r.at).toLocaleString()}</span> · {r.role || "chat"} · {r.kind} ·{" "}
                <span className="font-mono text-[12px]">{r.memory_id.slice(0, 12)}</span>
              </li>
            ))}
          </ul>
        ) : recalls.data ? (
          <p className="text-muted">No role has recalled a memory yet.</p>
        ) : null}
      </section>
    </div>
  );
}
