// The window's side of the agents' terminal tools: the open project's
// "ui.terminal_run" and "ui.terminal_read" requests are carried out in the
// desktop's terminals (see terminalruns.ts). Only the desktop has
// terminals; a browser page leaves the requests to it.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo } from "react";
import { request } from "../api/client";
import { inDesktop } from "../bridge/bridge";
import { term } from "../screens/terminals/termapi";
import { useSelection } from "./current";
import { useEnvelopes } from "./live";
import { sessionRunStore, TerminalRuns, type RunPayload } from "./terminalruns";

export const terminalsKey = ["terminals"] as const;

// The viewer name the runs watch their terminals under.
const kRunViewer = "run";

export function TerminalRunFollower() {
  const { id: project } = useSelection();
  const qc = useQueryClient();
  const runs = useMemo(
    () =>
      new TerminalRuns({
        now: () => Date.now(),
        store: sessionRunStore(),
        report: (id, body) => request<void>("POST", `/v1/ui/terminal-runs/${encodeURIComponent(id)}`, { body }),
        open: async ({ cwd, cli, project_id }) => {
          const o = await term.spawn(cli ? { cwd, cli, project_id } : { cwd }, () => {});
          // The page's own view is for the terminals screen; the run watches
          // through a viewer of its own.
          o.close();
          void qc.invalidateQueries({ queryKey: terminalsKey });
          return o.info.id;
        },
        watch: async (terminal, onEvent) => {
          const o = await term.view(terminal, kRunViewer, onEvent);
          return () => {
            o.close();
            void term.unview(terminal, kRunViewer).catch(() => {});
          };
        },
        write: (terminal, data) => term.write(terminal, data),
      }),
    [qc],
  );
  const desktop = inDesktop();

  useEffect(() => {
    if (desktop) void runs.resume();
  }, [runs, desktop]);

  useEnvelopes(["ui.terminal_run", "ui.terminal_read"], (e) => {
    if (!desktop) return;
    const p = (e.payload ?? {}) as RunPayload;
    if (e.type === "ui.terminal_run") void runs.run(p, project);
    else void runs.read(p, project);
  });
  return null;
}
