// The project's memory inside the team screen: the records and their
// history, plan notes and recalls, the graph, captures waiting for a retry,
// consolidation, and the settings, backups and archive transfer.
import { useQueryClient } from "@tanstack/react-query";
import { lazy, Suspense, useState } from "react";
import { memoryKeys } from "../../api/memory";
import { useEnvelopes } from "../../app/live";
import { Tabs } from "../../ui/tabs";
import { Captures } from "./Captures";
import { Consolidation } from "./Consolidation";
import { initialMemories, Memories, type MemoriesState } from "./Memories";
import { Notes } from "./Notes";
import { Transfer } from "./Transfer";

// d3-force and the drawing come with the graph's tab only.
const Graph = lazy(() => import("./Graph"));

export default function Memory({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const [tab, setTab] = useState("records");
  const [selected, setSelected] = useState<string | null>(null);
  const [records, setRecords] = useState<MemoriesState>(initialMemories);
  useEnvelopes(["memory.changed"], () => void qc.invalidateQueries({ queryKey: memoryKeys.all }));
  useEnvelopes(["plan_notes.changed"], () => void qc.invalidateQueries({ queryKey: memoryKeys.planNotes(projectId) }));
  return (
    <Tabs
      label="Memory"
      value={tab}
      onValueChange={setTab}
      tabs={[
        { value: "records", label: "Memories", content: <Memories projectId={projectId} selected={selected} onSelect={setSelected} state={records} onState={setRecords} /> },
        { value: "notes", label: "Plan notes and recalls", content: <Notes projectId={projectId} /> },
        {
          value: "graph",
          label: "Graph",
          content: (
            <Suspense fallback={<p className="text-sm text-muted">Loading the graph…</p>}>
              <Graph
                projectId={projectId}
                onOpen={(id) => {
                  setSelected(id);
                  setTab("records");
                }}
              />
            </Suspense>
          ),
        },
        { value: "captures", label: "Captures", content: <Captures projectId={projectId} /> },
        { value: "consolidation", label: "Consolidation", content: <Consolidation projectId={projectId} /> },
        { value: "transfer", label: "Settings and transfer", content: <Transfer projectId={projectId} /> },
      ]}
    />
  );
}
