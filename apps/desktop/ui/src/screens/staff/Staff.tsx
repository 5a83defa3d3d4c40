// The staff screen: the staff agents of the selected project or of every
// project, each with its routines, chat, folder and settings; the runs with
// their reports; the inbox; the message channels; and the switch that
// pauses every staff agent at once.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Boxes, MessagesSquare, Pause, Play, Plus, Trash2 } from "lucide-react";
import { useState } from "react";
import { useSearchParams } from "react-router-dom";
import { useCurrentProject, useProjects } from "../../app/current";
import { EmptyState, Page } from "../../app/empty";
import { Button } from "../../ui/button";
import { cx } from "../../ui/cx";
import { Tabs } from "../../ui/tabs";
import { useToast } from "../../ui/toast";
import { AgentForm } from "./AgentForm";
import { Builder } from "./Builder";
import { staffApi, staffError, staffKeys, type Agent } from "./api";
import { Files } from "./Files";
import { Integrations } from "./Integrations";
import { Routines } from "./Routines";
import { Inbox, Runs } from "./Runs";
import { inZone } from "./schedule";
import { StaffChat } from "./StaffChat";
import { Templates } from "./Templates";

const select = "h-8 rounded-md border border-line bg-panel px-2 text-[13px] text-fg";

function PauseSwitch() {
  const qc = useQueryClient();
  const paused = useQuery({ queryKey: staffKeys.paused, queryFn: staffApi.paused });
  const set = useMutation({
    mutationFn: (on: boolean) => staffApi.setPaused(on),
    onSuccess: (_v, on) => qc.setQueryData(staffKeys.paused, { paused: on }),
  });
  const on = paused.data?.paused ?? false;
  return (
    <div className="flex items-center gap-2">
      {set.error ? <span role="alert" className="text-[13px] text-danger">{staffError(set.error)}</span> : null}
      {on ? <span data-testid="staff-paused" className="text-[13px] font-medium text-danger">Staff paused</span> : null}
      <Button size="sm" aria-pressed={on} onClick={() => set.mutate(!on)} disabled={!paused.data || set.isPending}>
        {on ? <Play aria-hidden className="h-3.5 w-3.5" /> : <Pause aria-hidden className="h-3.5 w-3.5" />}
        {on ? "Resume staff" : "Pause staff"}
      </Button>
    </div>
  );
}

function AgentDetail({ agent, onGone }: { agent: Agent; onGone: () => void }) {
  const qc = useQueryClient();
  const toast = useToast();
  const { data: projects } = useProjects();
  const [tab, setTab] = useState("routines");
  const done = () => void qc.invalidateQueries({ queryKey: staffKeys.all });
  const fail = (title: string) => (e: unknown) => toast({ title, body: staffError(e), tone: "error" });
  const enable = useMutation({ mutationFn: (on: boolean) => staffApi.enableAgent(agent.id, on), onSuccess: done, onError: fail("The agent could not be switched") });
  const move = useMutation({ mutationFn: (to: string) => staffApi.moveAgent(agent.id, to), onSuccess: done, onError: fail("The agent could not be moved") });
  const run = useMutation({
    mutationFn: () => staffApi.runAgent(agent.id),
    onSuccess: () => {
      toast({ title: `${agent.name} started`, tone: "ok" });
      done();
    },
    onError: fail("The agent could not start"),
  });
  const remove = useMutation({
    mutationFn: () => staffApi.deleteAgent(agent.id),
    onSuccess: () => {
      onGone();
      done();
    },
    onError: fail("The agent could not be deleted"),
  });
  const [confirm, setConfirm] = useState(false);
  const tz = agent.routines.find((r) => r.next_at === agent.next_at)?.schedule.tz;
  return (
    <section aria-label={`Agent ${agent.name}`} className="flex min-w-0 flex-1 flex-col gap-3">
      <header className="flex flex-wrap items-center gap-2">
        <h2 className="flex-1 text-base font-semibold" data-testid="agent-title">
          {agent.name}
        </h2>
        <label className="flex items-center gap-1 text-[13px]">
          <input type="checkbox" checked={agent.enabled} onChange={(e) => enable.mutate(e.target.checked)} />
          Enabled
        </label>
        <select
          className={select}
          aria-label="Project"
          value={agent.project_id}
          // The drafts are named by an empty id on the way in.
          onChange={(e) => move.mutate((projects ?? []).find((p) => p.id === e.target.value)?.kind === "drafts" ? "" : e.target.value)}
        >
          {(projects ?? []).map((p) => (
            <option key={p.id} value={p.id}>
              {p.kind === "drafts" ? "Drafts" : p.name}
            </option>
          ))}
          {(projects ?? []).some((p) => p.id === agent.project_id) ? null : <option value={agent.project_id}>{agent.project_id || "Drafts"}</option>}
        </select>
        <Button size="sm" onClick={() => run.mutate()} disabled={run.isPending}>
          <Play aria-hidden className="h-3.5 w-3.5" />
          Run now
        </Button>
        {confirm ? (
          <>
            <Button size="sm" variant="danger" onClick={() => remove.mutate()}>
              Delete {agent.name} and its folder
            </Button>
            <Button size="sm" onClick={() => setConfirm(false)}>
              Keep
            </Button>
          </>
        ) : (
          <Button size="sm" variant="ghost" aria-label={`Delete the agent ${agent.name}`} onClick={() => setConfirm(true)}>
            <Trash2 aria-hidden className="h-3.5 w-3.5" />
          </Button>
        )}
      </header>
      <p className="text-[13px] text-muted">
        {agent.provider} · {agent.permission.replace(/_/g, " ")} · at most {agent.max_runs_per_day} runs a day
        {agent.next_at ? ` · next run ${inZone(agent.next_at, tz)}` : ""}
      </p>
      <Tabs
        label="Agent"
        value={tab}
        onValueChange={setTab}
        tabs={[
          { value: "routines", label: "Routines", content: <Routines agent={agent} /> },
          { value: "chat", label: "Chat", content: tab === "chat" ? <StaffChat agent={agent} /> : null },
          { value: "files", label: "Folder", content: tab === "files" ? <Files agentId={agent.id} /> : null },
          {
            value: "settings",
            label: "Settings",
            content: <AgentForm key={agent.updated_at} projectId={agent.project_id} agent={agent} onDone={() => setTab("routines")} />,
          },
        ]}
      />
    </section>
  );
}

function Agents({ projectId, scope }: { projectId: string | undefined; scope: string }) {
  const agents = useQuery({ queryKey: staffKeys.agents(scope), queryFn: () => staffApi.agents(scope || undefined) });
  const [chosen, setChosen] = useState<string | null>(null);
  const [mode, setMode] = useState<"agent" | "create" | "build">("agent");
  const creating = mode !== "agent";
  const list = agents.data ?? [];
  const agent = list.find((a) => a.id === chosen) ?? (creating ? undefined : list[0]);
  const made = (saved?: Agent) => {
    setMode("agent");
    if (saved) setChosen(saved.id);
  };
  return (
    <div className="flex gap-5">
      <aside aria-label="Staff agents" className="flex w-56 shrink-0 flex-col gap-1">
        {agents.error ? <p role="alert" className="text-[13px] text-danger">{staffError(agents.error)}</p> : null}
        {list.map((a) => (
          <button
            key={a.id}
            type="button"
            onClick={() => {
              setChosen(a.id);
              setMode("agent");
            }}
            className={cx(
              "flex flex-col rounded-md px-2.5 py-1.5 text-left text-[13px] hover:bg-raised",
              agent?.id === a.id && !creating && "bg-raised font-medium",
            )}
          >
            <span className="truncate">{a.name}</span>
            <span className="text-[12px] font-normal text-muted">
              {a.enabled ? `${a.routines.length} routine${a.routines.length === 1 ? "" : "s"}` : "off"}
            </span>
          </button>
        ))}
        <Button size="sm" className="mt-2" onClick={() => setMode("create")} disabled={!projectId}>
          <Plus aria-hidden className="h-3.5 w-3.5" />
          New agent
        </Button>
        <Button size="sm" variant="ghost" onClick={() => setMode("build")} disabled={!projectId}>
          <MessagesSquare aria-hidden className="h-3.5 w-3.5" />
          Build with an agent
        </Button>
        {!projectId ? <p className="text-[12px] text-muted">Choose a project in the sidebar to add an agent to it.</p> : null}
      </aside>
      {mode === "create" && projectId ? (
        <section aria-label="New staff agent" className="min-w-0 flex-1">
          <AgentForm projectId={projectId} onDone={made} />
        </section>
      ) : mode === "build" && projectId ? (
        <Builder projectId={projectId} onCreated={made} />
      ) : agent ? (
        <AgentDetail key={agent.id} agent={agent} onGone={() => setChosen(null)} />
      ) : agents.isPending ? null : (
        <div className="flex-1">
          <EmptyState icon={Boxes} title="No staff agents yet">
            A staff agent does one job on its own schedule: it writes a report each run and tells you what matters.
          </EmptyState>
        </div>
      )}
    </div>
  );
}

// How many of the scope's reports and notices are still unread, for the tabs.
function useUnread(scope: string) {
  const runs = useQuery({ queryKey: staffKeys.runs(scope), queryFn: () => staffApi.runs(scope || undefined) });
  const notices = useQuery({ queryKey: staffKeys.notices(scope), queryFn: () => staffApi.notices(scope || undefined) });
  return {
    runs: (runs.data ?? []).filter((r) => r.has_report && !r.seen_at).length,
    notices: (notices.data ?? []).filter((n) => !n.seen_at).length,
  };
}

const counted = (label: string, n: number) => (n ? `${label} (${n})` : label);

export default function Staff() {
  const project = useCurrentProject();
  const [params, setParams] = useSearchParams();
  const tab = params.get("tab") ?? "agents";
  const all = params.get("all") === "1" || !project;
  const scope = all ? "" : project!.id;
  const unread = useUnread(scope);
  const set = (patch: Record<string, string | null>) => {
    const next = new URLSearchParams(params);
    for (const [k, v] of Object.entries(patch)) {
      if (v === null) next.delete(k);
      else next.set(k, v);
    }
    setParams(next, { replace: true });
  };
  return (
    <Page
      title={all ? "Staff · all projects" : `Staff · ${project!.name}`}
      actions={
        <>
          {project ? (
            <select className={select} aria-label="Scope" value={all ? "all" : "project"} onChange={(e) => set({ all: e.target.value === "all" ? "1" : null })}>
              <option value="project">{project.name}</option>
              <option value="all">All projects</option>
            </select>
          ) : null}
          <PauseSwitch />
        </>
      }
    >
      <Tabs
        label="Staff"
        value={tab}
        onValueChange={(v) => set({ tab: v === "agents" ? null : v })}
        tabs={[
          { value: "agents", label: "Agents", content: <Agents projectId={project?.id} scope={scope} /> },
          { value: "runs", label: counted("Runs", unread.runs), content: <Runs projectId={scope} /> },
          { value: "inbox", label: counted("Inbox", unread.notices), content: <Inbox projectId={scope} /> },
          { value: "channels", label: "Channels", content: <Integrations /> },
          {
            value: "templates",
            label: "API templates",
            content: project ? <Templates projectId={project.id} /> : <p className="text-sm text-muted">Choose a project in the sidebar.</p>,
          },
        ]}
      />
    </Page>
  );
}
