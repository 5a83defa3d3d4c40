// The databases of the selected project as found in its env and compose
// files: their state, a stopped compose database started, tables browsed page
// by page, the user's own statements, and addresses moved into the keyring.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Database, Power, RefreshCw } from "lucide-react";
import { useSearchParams } from "react-router-dom";
import { useCurrentProject } from "../../app/current";
import { useEnvelopes } from "../../app/live";
import type { Envelope } from "../../api/types";
import { EmptyState, Page } from "../../app/empty";
import { Button } from "../../ui/button";
import { cx } from "../../ui/cx";
import { Tabs } from "../../ui/tabs";
import { dbApi, dbKeys, dbSentences, statusLabel, type Conn, type ConnList } from "./api";
import { Browse } from "./Browse";
import { refusal } from "./model";
import { QueryView } from "./QueryView";
import { VaultView } from "./VaultView";

export default function Databases() {
  const project = useCurrentProject();
  if (!project) {
    return (
      <Page title="Databases">
        <EmptyState title="Choose a project">Databases belong to a project: pick one in the sidebar.</EmptyState>
      </Page>
    );
  }
  return (
    <Page title={`Databases · ${project.name}`}>
      <DatabasesView key={project.id} projectId={project.id} />
    </Page>
  );
}

function StatusDot({ status }: { status?: string }) {
  return (
    <span
      aria-hidden
      className={cx(
        "inline-block h-2 w-2 shrink-0 rounded-full",
        status === "ready" ? "bg-ok" : status === "stopped" ? "bg-warn" : status === "missing" ? "bg-danger" : "bg-line",
      )}
    />
  );
}

function DatabasesView({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const [params, setParams] = useSearchParams();
  const list = useQuery({ queryKey: dbKeys.connections(projectId), queryFn: () => dbApi.connections(projectId) });
  // An agent's run may have changed the env or compose files, or started a database.
  useEnvelopes(["run.completed"], (e: Envelope) => {
    if (e.project_id === projectId) void qc.invalidateQueries({ queryKey: dbKeys.connections(projectId) });
  });
  const chosen = params.get("conn");
  const tab = params.get("tab") ?? "tables";
  const pick = (conn: string, t = tab) => setParams(t === "tables" ? { conn } : { conn, tab: t }, { replace: true });

  const start = useMutation({
    mutationFn: (c: Conn) => dbApi.start(projectId, c.id),
    onSuccess: (c) => {
      qc.setQueryData<ConnList>(dbKeys.connections(projectId), (old) =>
        old ? { ...old, connections: old.connections.map((x) => (x.id === c.id ? c : x)) } : old,
      );
      void qc.invalidateQueries({ queryKey: dbKeys.all(projectId) });
    },
  });

  if (list.isPending) return <p className="text-sm text-muted">Looking for databases…</p>;
  if (list.error) return <p role="alert" className="text-sm text-danger">{refusal(list.error, dbSentences)}</p>;
  const conns = list.data.connections;
  if (conns.length === 0) {
    return (
      <EmptyState icon={Database} title="No databases found">
        Database addresses in the project's .env files and services in its compose files show here.
      </EmptyState>
    );
  }
  const conn = conns.find((c) => c.id === chosen) ?? conns[0]!;

  return (
    <div className="grid grid-cols-[minmax(200px,260px)_1fr] gap-5">
      <aside className="flex flex-col gap-2">
        <div className="flex items-center justify-between">
          <h2 className="text-[12px] font-medium uppercase tracking-wide text-muted">Connections</h2>
          <Button size="sm" variant="ghost" aria-label="Look again" onClick={() => void list.refetch()}>
            <RefreshCw aria-hidden className={cx("h-3.5 w-3.5", list.isFetching && "animate-spin")} />
          </Button>
        </div>
        <ul aria-label="Connections" className="flex flex-col gap-0.5">
          {conns.map((c) => (
            <li key={c.id}>
              <button
                type="button"
                data-testid="conn-row"
                aria-current={c.id === conn.id ? "true" : undefined}
                onClick={() => pick(c.id)}
                className={cx("flex w-full flex-col gap-0.5 rounded-md px-2 py-1.5 text-left hover:bg-raised", c.id === conn.id && "bg-raised")}
              >
                <span className="flex items-center gap-2 text-[13px]">
                  <StatusDot status={c.status} />
                  <span className="min-w-0 flex-1 truncate font-medium">{c.name}</span>
                  <span className="text-[11px] text-muted">{c.kind}</span>
                </span>
                <span className="truncate pl-4 font-mono text-[11px] text-muted">{c.target}</span>
              </button>
            </li>
          ))}
        </ul>
        {list.data.docker && list.data.docker !== "ready" ? (
          <p className="text-[12px] text-warn">
            {list.data.docker === "missing" ? "Docker is not installed: compose databases cannot be started." : "Docker is not running."}
          </p>
        ) : null}
      </aside>
      <section aria-label={conn.name} className="flex min-w-0 flex-col gap-4">
        <header className="flex flex-wrap items-center gap-3 rounded-lg border border-line bg-panel px-4 py-3">
          <StatusDot status={conn.status} />
          <div className="min-w-0 flex-1">
            <p className="text-sm font-semibold">{conn.name}</p>
            <p className="truncate font-mono text-[12px] text-muted">
              {conn.kind} · {conn.target} · from {conn.source}
            </p>
          </div>
          <span data-testid="conn-status" className="text-[12px] text-muted">
            {conn.status ? statusLabel[conn.status] : ""}
          </span>
          {conn.readOnly ? (
            <span data-testid="read-only" className="rounded border border-warn px-1.5 py-px text-[11px] text-warn">
              Remote · read-only
            </span>
          ) : null}
          {conn.vault ? <span className="rounded border border-ok px-1.5 py-px text-[11px] text-ok">In the keyring</span> : null}
          {conn.compose && conn.status === "stopped" ? (
            <Button size="sm" variant="primary" disabled={start.isPending} onClick={() => start.mutate(conn)}>
              <Power aria-hidden className="h-3.5 w-3.5" /> {start.isPending ? "Starting…" : "Start"}
            </Button>
          ) : null}
        </header>
        {start.error ? (
          <p role="alert" className="text-sm text-danger">
            {refusal(start.error, dbSentences)}
          </p>
        ) : null}
        {conn.vaultLost ? (
          <p role="alert" className="text-sm text-danger">
            The keyring no longer holds this connection's address.
          </p>
        ) : null}
        {!conn.supported ? (
          <EmptyState title="Not browsable here">This kind of database is listed but cannot be opened in this screen.</EmptyState>
        ) : (
          <Tabs
            key={conn.id}
            label="Database"
            value={tab}
            onValueChange={(t) => pick(conn.id, t)}
            tabs={[
              { value: "tables", label: "Tables", content: <Browse projectId={projectId} conn={conn} /> },
              { value: "query", label: "Query", content: <QueryView projectId={projectId} conn={conn} /> },
              { value: "vault", label: "Keyring", content: <VaultView projectId={projectId} conn={conn} /> },
            ]}
          />
        )}
      </section>
    </div>
  );
}
