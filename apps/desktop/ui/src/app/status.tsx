// The status bar: the services, the runner and its agents, work in flight and
// the team's slots, each read from its route and kept fresh by the stream.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Activity, Bot, Cpu, Server, Users } from "lucide-react";
import { useEffect, useRef, type ReactNode } from "react";
import { api, keys } from "../api/client";
import { sentenceFor } from "../api/errors";
import type { Provider, RuntimeStatus } from "../api/types";
import { inDesktop, invoke } from "../bridge/bridge";
import { cx } from "../ui/cx";
import { useStartupDone } from "./boot";
import { useLive } from "./live";

export function installed(p: Provider): boolean {
  return typeof p.binary_path === "string" && p.binary_path !== "";
}

export function workInFlight(s: { runs: number; work: number; terminals: number }): number {
  return s.runs + s.work + s.terminals;
}

const noticeWords: Record<string, string> = {
  restarted: "restarted after a crash",
  crashed: "stopped after crashing again",
  superseded: "replaced by a newer version",
};

const phaseWords: Record<string, string> = {
  starting: "starting",
  environment: "preparing",
  server: "starting server",
  runner: "starting runner",
  ready: "ready",
  error: "failed",
};

function Item({ icon: Icon, children, tone, label }: {
  icon: typeof Server;
  children: ReactNode;
  tone?: "ok" | "warn" | "danger";
  label: string;
}) {
  return (
    <span
      aria-label={label}
      className={cx(
        "flex items-center gap-1.5",
        tone === "ok" && "text-ok",
        tone === "warn" && "text-warn",
        tone === "danger" && "text-danger",
      )}
    >
      <Icon aria-hidden className="h-3.5 w-3.5" />
      <span className="text-fg/90">{children}</span>
    </span>
  );
}

export function useRuntimeStatus() {
  const started = useStartupDone();
  return useQuery({
    queryKey: keys.runtime,
    queryFn: () => invoke<RuntimeStatus>("runtime_status"),
    enabled: inDesktop() && started,
    // The desktop tells of no phase change; its status is read as the old page did.
    refetchInterval: 1500,
  });
}

export function StatusBar() {
  const { serverUp } = useLive();
  const up = serverUp !== false;
  // Its routes are read once the first list is drawn.
  const started = useStartupDone();
  const ask = up && started;
  const runtime = useRuntimeStatus();
  const health = useQuery({ queryKey: keys.health, queryFn: api.health, enabled: ask, refetchInterval: ask ? 5000 : false });
  const providers = useQuery({ queryKey: keys.providers, queryFn: api.providers, enabled: ask });
  const update = useQuery({ queryKey: keys.updateState, queryFn: api.updateState, enabled: ask });
  const capacity = useQuery({ queryKey: keys.capacity, queryFn: api.capacity, enabled: ask });
  // A runner that connects (again) reports the agents it finds: what was
  // read while it was away is out of date.
  const client = useQueryClient();
  const runnerWasUp = useRef(false);
  const runnerNowUp = !!health.data?.runner;
  useEffect(() => {
    if (runnerNowUp && !runnerWasUp.current) void client.invalidateQueries({ queryKey: keys.providers });
    runnerWasUp.current = runnerNowUp;
  }, [runnerNowUp, client]);

  let services: ReactNode;
  let servicesTone: "ok" | "warn" | "danger";
  if (!up) {
    services = "server not running";
    servicesTone = "danger";
  } else if (runtime.data) {
    const phase = runtime.data.phase;
    services = `services ${phaseWords[phase] ?? phase}`;
    if (phase === "error" && runtime.data.error) services = `services failed: ${sentenceFor(runtime.data.error)}`;
    servicesTone = phase === "ready" ? "ok" : phase === "error" ? "danger" : "warn";
  } else {
    services = serverUp === null ? "connecting…" : "services ready";
    servicesTone = serverUp === null ? "warn" : "ok";
  }

  const notice = runtime.data?.notice ?? null;
  const canRestart = !!runtime.data && (runtime.data.phase === "error" || notice === "crashed");

  const runnerUp = !!health.data?.runner;
  const list = providers.data?.providers ?? [];
  const found = list.filter(installed).length;

  return (
    <footer
      role="status"
      aria-label="Status"
      className="flex h-8 shrink-0 items-center gap-5 border-t border-line bg-panel px-4 text-[12px] text-muted"
    >
      <Item icon={Server} tone={servicesTone} label="Services">
        <span data-testid="services">{services}</span>
        {notice ? <span className="text-muted"> · {noticeWords[notice] ?? sentenceFor(notice)}</span> : null}
      </Item>
      {canRestart ? (
        <button
          type="button"
          className="rounded border border-line px-2 py-0.5 text-fg hover:bg-raised"
          onClick={() => void invoke("restart_services").finally(() => void runtime.refetch())}
        >
          Restart services
        </button>
      ) : null}
      {up ? (
        <>
          <Item icon={Cpu} tone={health.data ? (runnerUp ? "ok" : "warn") : undefined} label="Runner">
            <span data-testid="runner">{health.data ? (runnerUp ? "runner connected" : "runner not connected") : "runner …"}</span>
          </Item>
          <Item icon={Bot} label="Agents">
            <span data-testid="agents">{providers.data ? `${found} ${found === 1 ? "agent" : "agents"} found` : "agents …"}</span>
          </Item>
          <Item icon={Activity} label="Work in flight">
            <span data-testid="work">{update.data ? `${workInFlight(update.data)} in flight` : "work …"}</span>
          </Item>
          <Item icon={Users} label="Team slots">
            <span data-testid="slots">
              {capacity.data ? `${capacity.data.total.used}/${capacity.data.total.limit} slots` : "slots …"}
            </span>
          </Item>
        </>
      ) : null}
      {runtime.data ? (
        <span aria-label="Version" data-testid="version" className="ml-auto font-mono">
          {runtime.data.app.version}
        </span>
      ) : null}
    </footer>
  );
}
