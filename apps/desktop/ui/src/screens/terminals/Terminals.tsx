// The terminals screen: the desktop's terminals for the open project's
// folder, the project's scripts as one-click terminals, agent CLIs started
// with the product's tools, a second view of one terminal, and the tray.
// Terminals live in the desktop, not the page: after a reload the list and
// each terminal's kept output come back from it.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Bot, Columns2, EyeOff, PanelBottom, Play, Plus, RotateCcw, SquareTerminal, Trash2 } from "lucide-react";
import { useEffect, useState } from "react";
import { sentenceFor } from "../../api/errors";
import { toBridgeError } from "../../bridge/errors";
import { useCurrentProject } from "../../app/current";
import { EmptyState, Page } from "../../app/empty";
import { terminalsKey } from "../../app/terminalfollower";
import { Button } from "../../ui/button";
import { cx } from "../../ui/cx";
import { TerminalPane } from "./Pane";
import { forgottenTerminals, setForgottenTerminals, term, type TermEvent, type TermInfo } from "./termapi";
import { showInTray, useTrayTerminal } from "./tray";

// The agent CLIs a terminal can start with the product's tools and hooks.
const kAgents = ["claude", "codex", "opencode"] as const;
const kSplitViewer = "split";

interface Extra {
  // The agent CLI it runs: started only once the server opened its session.
  cli?: string;
  busy?: boolean;
  exitCode?: number;
  label?: string;
}

function codeOf(e: unknown): string {
  return toBridgeError(e).code;
}

export default function Terminals() {
  const project = useCurrentProject();
  const qc = useQueryClient();
  const list = useQuery({ queryKey: terminalsKey, queryFn: term.list, retry: false, staleTime: 0 });
  const scripts = useQuery({
    queryKey: ["terminal-scripts", project?.path ?? ""],
    queryFn: () => term.scripts(project!.path),
    enabled: !!project && list.isSuccess,
    retry: false,
  });
  const [selected, setSelected] = useState<string | null>(null);
  const [split, setSplit] = useState(false);
  const [fitted, setFitted] = useState(false);
  const [extra, setExtra] = useState<Record<string, Extra>>({});
  const [forgotten, setForgotten] = useState<string[]>(forgottenTerminals);
  const [error, setError] = useState<string | null>(null);
  const [agent, setAgent] = useState<string>(kAgents[0]);
  // The size the page's view gave the terminal, newer than the list's.
  const [size, setSize] = useState<{ id: string; cols: number; rows: number } | null>(null);
  const tray = useTrayTerminal();

  const terminals = list.data ?? [];
  const current = terminals.find((t) => t.id === selected) ?? null;
  useEffect(() => {
    if (!selected && terminals.length > 0) setSelected(terminals[terminals.length - 1]!.id);
  }, [selected, terminals]);

  const refresh = () => qc.invalidateQueries({ queryKey: terminalsKey });
  const note = (id: string, x: Extra) => setExtra((m) => ({ ...m, [id]: { ...m[id], ...x } }));
  const fail = (e: unknown) => setError(sentenceFor(codeOf(e)));
  const remember = (ids: string[]) => {
    setForgotten(ids);
    setForgottenTerminals(ids);
  };

  const open = async (opts: { cli?: string; label?: string; command?: string }) => {
    if (!project) return;
    setError(null);
    try {
      const o = await term.spawn(
        opts.cli ? { cwd: project.path, cli: opts.cli, project_id: project.id } : { cwd: project.path },
        () => {},
      );
      // The pane takes the page's view over, with the kept output.
      o.close();
      note(o.info.id, { cli: opts.cli, label: opts.label ?? opts.cli });
      if (opts.command) await term.write(o.info.id, `${opts.command}\r`);
      await refresh();
      setSelected(o.info.id);
    } catch (e) {
      fail(e);
    }
  };
  const act = async (f: () => Promise<unknown>) => {
    setError(null);
    try {
      await f();
    } catch (e) {
      fail(e);
    }
    await refresh();
  };
  const onEvent = (e: TermEvent) => {
    if (e.type === "state") note(e.id, { busy: e.busy });
    if (e.type === "exit") {
      note(e.id, { exitCode: e.code, busy: false });
      void refresh();
    }
  };

  if (list.isError) {
    const code = codeOf(list.error);
    return (
      <Page title="Terminal">
        <EmptyState icon={SquareTerminal} title={code === "desktop_required" ? "Terminals live in the desktop app" : "The terminals could not be listed"}>
          {sentenceFor(code)}
        </EmptyState>
      </Page>
    );
  }
  if (!project) {
    return (
      <Page title="Terminal">
        <EmptyState icon={SquareTerminal} title="Open a project first">
          Terminals start in a project's folder.
        </EmptyState>
      </Page>
    );
  }

  return (
    <div className="flex h-full min-h-0 flex-col gap-3 px-6 py-4">
      <header className="flex flex-wrap items-center gap-2">
        <h1 className="mr-auto text-xl font-semibold">Terminal · {project.name}</h1>
        <Button size="sm" onClick={() => void open({})}>
          <Plus aria-hidden className="h-3.5 w-3.5" />
          New terminal
        </Button>
        <label className="flex items-center gap-1 text-[13px] text-muted">
          <span className="sr-only">Agent</span>
          <select
            aria-label="Agent CLI"
            value={agent}
            onChange={(e) => setAgent(e.target.value)}
            className="h-7 rounded-md border border-line bg-panel px-1.5 text-[13px] text-fg"
          >
            {kAgents.map((a) => (
              <option key={a} value={a}>
                {a}
              </option>
            ))}
          </select>
        </label>
        <Button size="sm" onClick={() => void open({ cli: agent })}>
          <Bot aria-hidden className="h-3.5 w-3.5" />
          Start agent
        </Button>
      </header>

      {error ? (
        <p role="alert" className="rounded-md border border-danger/40 px-3 py-1.5 text-[13px] text-danger">
          {error}
        </p>
      ) : null}

      {scripts.data && scripts.data.length > 0 ? (
        <section aria-label="Scripts" className="flex flex-wrap items-center gap-1.5">
          <span className="text-[12px] font-medium uppercase tracking-wide text-muted">Scripts</span>
          {scripts.data.map((s) => (
            <Button
              key={`${s.source}:${s.name}`}
              size="sm"
              variant="ghost"
              title={`${s.command} (${s.source})`}
              onClick={() => void open({ label: s.name, command: s.command })}
            >
              <Play aria-hidden className="h-3 w-3" />
              {s.name}
            </Button>
          ))}
        </section>
      ) : null}

      <div className="flex min-h-0 flex-1 gap-3">
        <nav aria-label="Terminals" className="flex w-56 shrink-0 flex-col gap-1 overflow-y-auto">
          {terminals.length === 0 ? <p className="text-[13px] text-muted">No terminals yet.</p> : null}
          {terminals.map((t) => (
            <TerminalRow key={t.id} t={t} x={extra[t.id]} active={t.id === current?.id} onSelect={() => setSelected(t.id)} />
          ))}
          {forgotten.length > 0 ? (
            <div className="mt-3 flex flex-col gap-1">
              <span className="text-[12px] font-medium uppercase tracking-wide text-muted">Forgotten</span>
              {forgotten.map((id) => (
                <Button
                  key={id}
                  size="sm"
                  variant="ghost"
                  className="justify-start font-mono"
                  aria-label={`Restore ${id}`}
                  onClick={() =>
                    void act(async () => {
                      try {
                        await term.restore(id);
                        setSelected(id);
                      } finally {
                        remember(forgotten.filter((f) => f !== id));
                      }
                    })
                  }
                >
                  <RotateCcw aria-hidden className="h-3 w-3" />
                  {id.slice(0, 10)}…
                </Button>
              ))}
            </div>
          ) : null}
        </nav>

        {current ? (
          <section aria-label="Terminal" className="flex min-h-0 min-w-0 flex-1 flex-col gap-2">
            <div className="flex flex-wrap items-center gap-1.5 text-[13px]">
              <span className="truncate font-mono text-muted" title={current.cwd}>
                {current.cwd}
              </span>
              <span className="mr-auto text-muted">
                {size?.id === current.id ? `${size.cols}×${size.rows}` : `${current.cols}×${current.rows}`}
              </span>
              <Button size="sm" variant="ghost" aria-pressed={split} onClick={() => setSplit((s) => !s)}>
                <Columns2 aria-hidden className="h-3.5 w-3.5" />
                {split ? "One view" : "Second view"}
              </Button>
              <Button size="sm" variant="ghost" aria-pressed={tray === current.id} onClick={() => showInTray(tray === current.id ? null : current.id)}>
                <PanelBottom aria-hidden className="h-3.5 w-3.5" />
                {tray === current.id ? "Out of tray" : "Show in tray"}
              </Button>
              <Button
                size="sm"
                variant="ghost"
                onClick={() =>
                  void act(async () => {
                    await term.forget(current.id);
                    remember([...forgotten.filter((f) => f !== current.id), current.id]);
                    setSelected(null);
                  })
                }
              >
                <EyeOff aria-hidden className="h-3.5 w-3.5" />
                Forget
              </Button>
              <Button
                size="sm"
                variant="danger"
                onClick={() =>
                  void act(async () => {
                    await term.kill(current.id);
                    setSelected(null);
                  })
                }
              >
                <Trash2 aria-hidden className="h-3.5 w-3.5" />
                Kill
              </Button>
            </div>
            <div className="flex min-h-0 flex-1 gap-2">
              <TerminalPane
                key={`page:${current.id}`}
                id={current.id}
                onEvent={onEvent}
                onResized={(cols, rows) => setSize({ id: current.id, cols, rows })}
                onError={(c) => setError(sentenceFor(c))}
              />
              {split ? (
                <div className="flex min-h-0 min-w-0 flex-1 basis-0 flex-col gap-1">
                  <div className="flex items-center gap-1.5 text-[12px] text-muted">
                    <span className="mr-auto">Second view</span>
                    <Button
                      size="sm"
                      variant="ghost"
                      onClick={() =>
                        void act(async () => {
                          if (fitted) await term.release(current.id, kSplitViewer);
                          else await term.fit(current.id, kSplitViewer);
                          setFitted(!fitted);
                        })
                      }
                    >
                      {fitted ? "Release size" : "Fit to this view"}
                    </Button>
                  </div>
                  <TerminalPane key={`split:${current.id}`} id={current.id} viewer={kSplitViewer} onError={(c) => setError(sentenceFor(c))} />
                </div>
              ) : null}
            </div>
          </section>
        ) : (
          <div className="flex flex-1 items-start">
            <EmptyState icon={SquareTerminal} title="No terminal open">
              Start one with New terminal, a script, or an agent.
            </EmptyState>
          </div>
        )}
      </div>
    </div>
  );
}

function TerminalRow({ t, x, active, onSelect }: { t: TermInfo; x?: Extra; active: boolean; onSelect: () => void }) {
  const state = !t.running ? `exited${x?.exitCode !== undefined ? ` (${x.exitCode})` : ""}` : x?.busy ? "working" : "idle";
  return (
    <button
      type="button"
      onClick={onSelect}
      aria-current={active ? "true" : undefined}
      data-terminal-row={t.id}
      className={cx(
        "flex flex-col items-start gap-0.5 rounded-md px-2.5 py-1.5 text-left text-[13px]",
        active ? "bg-raised text-fg" : "text-muted hover:bg-raised hover:text-fg",
      )}
    >
      <span className="flex w-full items-center gap-1.5">
        {x?.cli ? <Bot aria-hidden className="h-3.5 w-3.5" /> : <SquareTerminal aria-hidden className="h-3.5 w-3.5" />}
        <span className="truncate font-medium">{x?.label ?? t.cwd.split("/").pop() ?? t.id}</span>
        <span className="ml-auto text-[11px]">{state}</span>
      </span>
      {x?.cli ? <span className="text-[11px] text-ok">connected to Halvorek</span> : null}
      <span className="font-mono text-[11px]">{t.id.slice(0, 12)}</span>
    </button>
  );
}
