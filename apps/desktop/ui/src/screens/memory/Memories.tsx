// The records: a filtered, searched list drawn a screenful at a time, the
// selected record beside it, a form for a new one and the undo of the last
// change made here.
import { keepPreviousData, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Pin, Plus, Undo2 } from "lucide-react";
import { useRef, useState } from "react";
import { errorText } from "../../api/errors";
import { emptyFilter, memoryApi, memoryKeys, memoryKinds, memoryStatuses, type Memory, type MemoryFilter } from "../../api/memory";
import { Button } from "../../ui/button";
import { cx } from "../../ui/cx";
import { Detail } from "./Detail";
import { textProblem, undoFor, visible, type Change, type Undo } from "./model";

const rowHeight = 60;

export const selectClass = "h-8 rounded-md border border-line bg-bg px-2 text-sm";

// What the records' tab keeps while another tab is open.
export interface MemoriesState {
  filter: MemoryFilter;
  undo: Undo | null;
}

export const initialMemories: MemoriesState = { filter: emptyFilter, undo: null };

export function Memories({ projectId, selected, onSelect, state, onState }: {
  projectId: string;
  selected: string | null;
  onSelect: (id: string | null) => void;
  state: MemoriesState;
  onState: (f: (s: MemoriesState) => MemoriesState) => void;
}) {
  const qc = useQueryClient();
  const { filter, undo } = state;
  const setFilter = (f: (x: MemoryFilter) => MemoryFilter) => onState((s) => ({ ...s, filter: f(s.filter) }));
  const setUndo = (u: Undo | null) => onState((s) => ({ ...s, undo: u }));
  const [adding, setAdding] = useState(false);
  const list = useQuery({
    queryKey: memoryKeys.list(projectId, filter),
    queryFn: ({ signal }) => memoryApi.list(projectId, filter, signal),
    // The last answer stays up while the next one is read: typing never blanks the list.
    placeholderData: keepPreviousData,
  });
  const rows = list.data ? visible(list.data.memories, filter) : [];
  // The search the rows on screen answer, which lags the field while the next answer is read.
  const answered = useRef("");
  if (list.data && !list.isPlaceholderData) answered.current = filter.q.trim();
  const set = <K extends keyof MemoryFilter>(k: K, v: MemoryFilter[K]) => setFilter((f) => ({ ...f, [k]: v }));

  const changed = (c: Change) => {
    setUndo(undoFor(c));
    void qc.invalidateQueries({ queryKey: memoryKeys.all });
  };
  const runUndo = useMutation({
    mutationFn: async (u: Undo) => {
      for (const s of u.steps) {
        if (s.op === "delete") await memoryApi.remove(s.id);
        else await memoryApi.patch(s.id, s.patch);
      }
    },
    onSuccess: () => setUndo(null),
    onSettled: () => qc.invalidateQueries({ queryKey: memoryKeys.all }),
  });

  return (
    <div className="flex flex-col gap-3">
      <div role="search" className="flex flex-wrap items-center gap-2">
        <input
          type="search"
          aria-label="Search memories"
          placeholder="Search memories"
          value={filter.q}
          onChange={(e) => set("q", e.target.value)}
          className="h-8 w-52 rounded-md border border-line bg-bg px-2 text-sm"
        />
        <select aria-label="Filter by kind" value={filter.kind} onChange={(e) => set("kind", e.target.value)} className={selectClass}>
          <option value="">Any kind</option>
          {memoryKinds.map((k) => <option key={k} value={k}>{k}</option>)}
        </select>
        <select aria-label="Filter by scope" value={filter.scope} onChange={(e) => set("scope", e.target.value)} className={selectClass}>
          <option value="">This project and global</option>
          <option value="project">This project</option>
          <option value="global">Global</option>
        </select>
        <select aria-label="Filter by status" value={filter.status} onChange={(e) => set("status", e.target.value)} className={selectClass}>
          <option value="">In use</option>
          {memoryStatuses.map((s) => <option key={s} value={s}>{s}</option>)}
        </select>
        <label className="flex items-center gap-1.5 text-sm">
          <input type="checkbox" checked={filter.pinned} onChange={(e) => set("pinned", e.target.checked)} />
          Pinned
        </label>
        <label className="flex items-center gap-1.5 text-sm">
          <input type="checkbox" checked={filter.unused} onChange={(e) => set("unused", e.target.checked)} />
          Never used
        </label>
        <div className="ml-auto flex items-center gap-2">
          <Button size="sm" variant="primary" onClick={() => setAdding((a) => !a)} aria-expanded={adding}>
            <Plus aria-hidden className="h-4 w-4" /> Add memory
          </Button>
        </div>
      </div>
      {undo ? (
        <div role="status" className="flex items-center gap-2 rounded-md border border-line bg-raised px-3 py-1.5 text-[13px]">
          <span className="min-w-0 flex-1 truncate">{runUndo.error ? errorText(runUndo.error) : "Changed."}</span>
          <Button size="sm" variant="ghost" disabled={runUndo.isPending} onClick={() => runUndo.mutate(undo)}>
            <Undo2 aria-hidden className="h-4 w-4" /> {undo.label}
          </Button>
        </div>
      ) : null}
      {adding ? (
        <AddForm
          projectId={projectId}
          onDone={(m) => {
            setAdding(false);
            onSelect(m.id);
            changed({ type: "create", created: m });
          }}
          onCancel={() => setAdding(false)}
        />
      ) : null}
      <div className="grid grid-cols-[minmax(0,2fr)_minmax(0,3fr)] gap-4">
        <div className="flex flex-col gap-1">
          <p data-testid="memory-count" className="text-[12px] text-muted" aria-live="polite">
            {list.error ? "" : list.isPending ? "Reading…" : `${rows.length} ${rows.length === 1 ? "memory" : "memories"}`}
          </p>
          {list.error ? <p role="alert" className="text-sm text-danger">{errorText(list.error)}</p> : null}
          <List rows={rows} query={answered.current} selected={selected} onSelect={onSelect} />
        </div>
        <div>
          {selected ? (
            <Detail key={selected} id={selected} projectId={projectId} onSelect={onSelect} onChanged={changed} />
          ) : (
            <p className="text-sm text-muted">Choose a memory to see where it came from and how it was used.</p>
          )}
        </div>
      </div>
    </div>
  );
}

function List({ rows, query, selected, onSelect }: {
  rows: Memory[];
  query: string;
  selected: string | null;
  onSelect: (id: string) => void;
}) {
  const parent = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({ count: rows.length, getScrollElement: () => parent.current, estimateSize: () => rowHeight, overscan: 8 });
  const move = (e: React.KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const at = rows.findIndex((m) => m.id === selected);
    const next = Math.min(rows.length - 1, Math.max(0, at + (e.key === "ArrowDown" ? 1 : -1)));
    if (rows[next]) {
      onSelect(rows[next].id);
      v.scrollToIndex(next);
    }
  };
  return (
    <div
      ref={parent}
      role="listbox"
      aria-label="Memories"
      tabIndex={0}
      onKeyDown={move}
      data-testid="memory-list"
      data-query={query}
      className="h-[60vh] overflow-auto rounded-md border border-line"
    >
      <div style={{ height: v.getTotalSize(), position: "relative" }}>
        {v.getVirtualItems().map((item) => {
          const m = rows[item.index]!;
          return (
            <div
              key={m.id}
              role="option"
              aria-selected={m.id === selected}
              data-testid="memory-row"
              data-memory={m.id}
              onClick={() => onSelect(m.id)}
              style={{ position: "absolute", top: 0, left: 0, right: 0, height: rowHeight, transform: `translateY(${item.start}px)` }}
              className={cx(
                "flex cursor-pointer flex-col justify-center gap-0.5 border-b border-line px-3",
                m.id === selected ? "bg-raised" : "hover:bg-raised",
              )}
            >
              <span className="line-clamp-1 text-sm">{m.text}</span>
              <span className="flex items-center gap-1.5 text-[12px] text-muted">
                {m.pinned ? <Pin aria-label="pinned" className="h-3 w-3" /> : null}
                <span>{m.kind}</span>·<span data-testid="memory-status">{m.status}</span>·<span>{m.scope}</span>
                {m.uses_total ? <span>· used {m.uses_total}×</span> : null}
              </span>
            </div>
          );
        })}
      </div>
    </div>
  );
}

function AddForm({ projectId, onDone, onCancel }: { projectId: string; onDone: (m: Memory) => void; onCancel: () => void }) {
  const [text, setText] = useState("");
  const [kind, setKind] = useState<string>("fact");
  const [scope, setScope] = useState<"project" | "global">("project");
  const [pinned, setPinned] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const add = useMutation({
    mutationFn: () =>
      memoryApi.create({ scope, ...(scope === "project" ? { project_id: projectId } : {}), kind, text: text.trim(), pinned }),
    onSuccess: onDone,
  });
  return (
    <form
      aria-label="New memory"
      className="flex flex-col gap-2 rounded-md border border-line p-3"
      onSubmit={(e) => {
        e.preventDefault();
        const p = textProblem(text);
        setProblem(p);
        if (!p) add.mutate();
      }}
    >
      <label className="flex flex-col gap-1 text-[13px] font-medium">
        What to remember
        <textarea
          autoFocus
          value={text}
          onChange={(e) => setText(e.target.value)}
          rows={3}
          className="rounded-md border border-line bg-bg px-2 py-1.5 text-sm font-normal"
        />
      </label>
      <div className="flex flex-wrap items-center gap-2">
        <select aria-label="Kind of the new memory" value={kind} onChange={(e) => setKind(e.target.value)} className={selectClass}>
          {memoryKinds.map((k) => <option key={k} value={k}>{k}</option>)}
        </select>
        <select aria-label="Scope of the new memory" value={scope} onChange={(e) => setScope(e.target.value as "project" | "global")} className={selectClass}>
          <option value="project">This project</option>
          <option value="global">Every project</option>
        </select>
        <label className="flex items-center gap-1.5 text-sm">
          <input type="checkbox" checked={pinned} onChange={(e) => setPinned(e.target.checked)} />
          Pin
        </label>
        <div className="ml-auto flex gap-2">
          <Button size="sm" variant="ghost" onClick={onCancel}>Cancel</Button>
          <Button size="sm" variant="primary" type="submit" disabled={add.isPending}>Save memory</Button>
        </div>
      </div>
      {problem || add.error ? <p role="alert" className="text-[13px] text-danger">{problem ?? errorText(add.error)}</p> : null}
    </form>
  );
}
