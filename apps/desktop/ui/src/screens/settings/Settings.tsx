import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { CheckCircle2, CircleSlash, RefreshCw, TriangleAlert } from "lucide-react";
import { useState } from "react";
import { api, keys } from "../../api/client";
import { errorText } from "../../api/errors";
import { Page } from "../../app/empty";
import { invoke, toBridgeError } from "../../bridge/bridge";
import { Button } from "../../ui/button";
import { LinkedText } from "../../ui/linked-text";
import { Table, Td, Th, Tr } from "../../ui/table";
import { Tabs } from "../../ui/tabs";
import { agentRows } from "./agents";
import { Clips } from "./Clips";
import { Office } from "./Office";
import { Plugins } from "./Plugins";
import { Speech } from "./Speech";

function Section({ title, children, note }: { title: string; children: React.ReactNode; note?: string }) {
  return (
    <section aria-label={title} className="flex flex-col gap-2">
      <h2 className="text-sm font-semibold">{title}</h2>
      {note ? <p className="text-[13px] text-muted">{note}</p> : null}
      {children}
    </section>
  );
}

function bridged<T>(cmd: string, args?: Record<string, unknown>) {
  return invoke<T>(cmd, args).catch((e: unknown) => {
    throw toBridgeError(e);
  });
}

function Agents() {
  const qc = useQueryClient();
  const list = useQuery({ queryKey: keys.providers, queryFn: api.providers });
  const refresh = useMutation({
    mutationFn: api.refreshProviders,
    onSuccess: (d) => qc.setQueryData(keys.providers, d),
  });
  const rows = list.data ? agentRows(list.data.providers) : [];
  return (
    <Section title="Agents found" note="The runner looks for the agent command-line tools on this machine.">
      <div>
        <Button onClick={() => refresh.mutate()} disabled={refresh.isPending}>
          <RefreshCw aria-hidden className={refresh.isPending ? "h-4 w-4 animate-spin" : "h-4 w-4"} />
          Look again
        </Button>
      </div>
      {refresh.error ? <p role="alert" className="text-sm text-danger">{errorText(refresh.error)}</p> : null}
      {list.error ? <p role="alert" className="text-sm text-danger">{errorText(list.error)}</p> : null}
      {list.data ? (
        <Table label="Agents">
          <thead>
            <tr>
              <Th>Agent</Th>
              <Th>Installed</Th>
              <Th>Model</Th>
              <Th>Signed in</Th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <Tr key={r.id} data-testid={`agent-${r.id}`}>
                <Td className="font-medium">{r.title}</Td>
                <Td>
                  {r.installed ? (
                    <span className="flex items-center gap-1.5 text-ok" title={r.path}>
                      <CheckCircle2 aria-hidden className="h-4 w-4" />
                      <span className="font-mono text-[12px] text-fg">{r.path}</span>
                    </span>
                  ) : (
                    <span className="flex items-center gap-1.5 text-muted">
                      <CircleSlash aria-hidden className="h-4 w-4" /> not found
                    </span>
                  )}
                </Td>
                <Td className="font-mono text-[12px] text-muted">{r.version ?? "—"}</Td>
                <Td>
                  {r.signedIn === true ? (
                    <span className="text-ok">signed in</span>
                  ) : r.hint ? (
                    <span className="flex items-start gap-1.5 text-warn">
                      <TriangleAlert aria-hidden className="mt-0.5 h-4 w-4 shrink-0" />
                      <span className="text-[13px] text-fg">
                        <LinkedText text={r.hint} />
                      </span>
                    </span>
                  ) : (
                    <span className="text-muted">{r.installed ? "unknown" : "—"}</span>
                  )}
                </Td>
              </Tr>
            ))}
          </tbody>
        </Table>
      ) : null}
    </Section>
  );
}

function Desktop() {
  const qc = useQueryClient();
  const login = useQuery({ queryKey: ["login-item"], queryFn: () => bridged<boolean>("login_item"), retry: false });
  const setLogin = useMutation({
    mutationFn: (enabled: boolean) => bridged("set_login_item", { enabled }),
    onSettled: () => qc.invalidateQueries({ queryKey: ["login-item"] }),
  });
  const langs = useQuery({ queryKey: ["system-languages"], queryFn: () => bridged<string[]>("system_languages"), retry: false });
  const [backups, setBackups] = useState<string | null>(null);
  return (
    <div className="flex flex-col gap-6">
      <Section title="Open at login" note="Start Halvorek in the background when you log in.">
        {login.error ? (
          <p className="text-sm text-muted">{errorText(login.error)}</p>
        ) : (
          <label className="flex items-center gap-2 text-sm">
            <input
              type="checkbox"
              className="h-4 w-4 accent-[var(--accent)]"
              checked={login.data ?? false}
              disabled={login.isPending || setLogin.isPending}
              onChange={(e) => setLogin.mutate(e.target.checked)}
            />
            Open Halvorek when I log in
          </label>
        )}
        {setLogin.error ? <p role="alert" className="text-sm text-danger">{errorText(setLogin.error)}</p> : null}
      </Section>
      <Section title="System languages" note="The languages your system prefers, in its order.">
        {langs.error ? <p className="text-sm text-muted">{errorText(langs.error)}</p> : null}
        {langs.data ? (
          <ol data-testid="languages" className="flex flex-wrap gap-1.5">
            {langs.data.map((l) => (
              <li key={l} className="rounded border border-line bg-raised px-2 py-0.5 font-mono text-[12px]">
                {l}
              </li>
            ))}
          </ol>
        ) : null}
      </Section>
      <Section title="Backups" note="The server backs up its database into the instance's backups folder.">
        <div>
          <Button
            onClick={() => {
              setBackups(null);
              bridged("open_backups").catch((e: unknown) => setBackups(errorText(e)));
            }}
          >
            Show backups folder
          </Button>
        </div>
        {backups ? <p role="alert" className="text-sm text-danger">{backups}</p> : null}
      </Section>
    </div>
  );
}

export default function Settings() {
  return (
    <Page title="Settings">
      <Tabs
        label="Settings"
        tabs={[
          { value: "agents", label: "Agents", content: <Agents /> },
          { value: "desktop", label: "Desktop", content: <Desktop /> },
          { value: "speech", label: "Speech to text", content: <Speech /> },
          { value: "clips", label: "Clips", content: <Clips /> },
          { value: "plugins", label: "Plugins", content: <Plugins /> },
          { value: "office", label: "Office", content: <Office /> },
        ]}
      />
    </Page>
  );
}
