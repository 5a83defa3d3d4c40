// The project's memory graph: memories and what they are linked to, laid
// out by a force simulation that runs to rest before the first paint, so
// the drawing never moves under the pointer.
import { useQuery } from "@tanstack/react-query";
import { forceCenter, forceLink, forceManyBody, forceSimulation, type SimulationLinkDatum, type SimulationNodeDatum } from "d3-force";
import { useMemo } from "react";
import { errorText } from "../../api/errors";
import { memoryApi, memoryKeys, type MemoryGraph } from "../../api/memory";

const width = 900;
const height = 560;
const ticks = 300;
const maxLabelled = 60;

interface Node extends SimulationNodeDatum {
  id: string;
  type: string;
  // The record's own id: a memory's, a file's path, a commit's hash.
  ref: string;
  label: string;
}

const colours: Record<string, string> = {
  memory: "var(--accent)",
  path: "#16a34a",
  plan: "#d97706",
  task: "#db2777",
  commit: "#7c3aed",
  note: "#0891b2",
};

export function layout(g: MemoryGraph): { nodes: Node[]; links: Array<{ from: Node; to: Node; relation: string }> } {
  const nodes: Node[] = g.nodes.map((n) => ({ id: n.id, type: n.type, ref: n.ref, label: n.text || n.ref || n.id }));
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const links = g.edges
    .filter((e) => byId.has(e.from) && byId.has(e.to))
    .map((e) => ({ source: e.from, target: e.to, relation: e.relation }));
  const sim = forceSimulation<Node>(nodes)
    .force("charge", forceManyBody().strength(-60))
    .force("link", forceLink<Node, SimulationLinkDatum<Node> & { relation: string }>(links).id((n) => n.id).distance(50))
    .force("center", forceCenter(width / 2, height / 2))
    .stop();
  sim.tick(ticks);
  return {
    nodes,
    links: links.map((l) => ({ from: byId.get(l.source)!, to: byId.get(l.target)!, relation: l.relation })),
  };
}

export default function Graph({ projectId, onOpen }: { projectId: string; onOpen: (memoryId: string) => void }) {
  const g = useQuery({ queryKey: memoryKeys.graph(projectId), queryFn: () => memoryApi.graph(projectId) });
  const drawn = useMemo(() => (g.data ? layout(g.data) : null), [g.data]);
  if (g.error) return <p role="alert" className="text-sm text-danger">{errorText(g.error)}</p>;
  if (!g.data || !drawn) return <p className="text-sm text-muted">Reading…</p>;
  if (!drawn.nodes.length) return <p className="text-sm text-muted">No memory of this project is linked to anything yet.</p>;
  return (
    <figure className="flex flex-col gap-2">
      <figcaption className="text-[13px] text-muted">
        {g.data.total_memories ?? drawn.nodes.filter((n) => n.type === "memory").length} memories
        {g.data.components ? ` in ${g.data.components} groups` : ""}
        {g.data.truncated ? "; only the most linked are drawn" : ""}. Choose a memory to open it.
      </figcaption>
      <svg role="img" aria-label="Memory graph" data-testid="memory-graph" viewBox={`0 0 ${width} ${height}`} className="w-full rounded-md border border-line bg-panel">
        {drawn.links.map((l, i) => (
          <line key={i} x1={l.from.x} y1={l.from.y} x2={l.to.x} y2={l.to.y} stroke="var(--line)" strokeWidth={1}>
            <title>{l.relation.replace(/_/g, " ")}</title>
          </line>
        ))}
        {drawn.nodes.map((n) => (
          <circle
            key={n.id}
            cx={n.x}
            cy={n.y}
            r={n.type === "memory" ? 6 : 4}
            fill={colours[n.type] ?? "var(--muted)"}
            className={n.type === "memory" ? "cursor-pointer" : undefined}
            onClick={n.type === "memory" ? () => onOpen(n.ref) : undefined}
          >
            <title>{`${n.type}: ${n.label}`}</title>
          </circle>
        ))}
        {/* Names only where they stay readable; the rest say theirs on hover. */}
        {drawn.nodes.length <= maxLabelled
          ? drawn.nodes.map((n) => (
              <text key={`${n.id}-label`} x={(n.x ?? 0) + 9} y={(n.y ?? 0) + 4} fontSize={11} fill="var(--muted)" pointerEvents="none">
                {n.label.length > 36 ? `${n.label.slice(0, 36)}…` : n.label}
              </text>
            ))
          : null}
      </svg>
    </figure>
  );
}
