// Plugins: accounts of outside services (their tokens kept by the server in
// the keyring, shown by a hint), the resources of an account bound to the
// selected project for its agents, and the Context7 documentation server.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Trash2 } from "lucide-react";
import { useState } from "react";
import { request } from "../../api/client";
import { ApiError, errorText, sentenceFor } from "../../api/errors";
import { useCurrentProject } from "../../app/current";
import { Button } from "../../ui/button";
import { Field } from "../../ui/field";

export interface PluginService {
  id: string;
  name: string;
  account: boolean;
  roles: string[];
}

export interface PluginAccount {
  id: string;
  service: string;
  name: string;
  owner: string;
  hint: string;
  resources: number;
  broken: boolean;
}

export interface PluginBinding {
  id: string;
  project_id: string;
  account_id: string;
  service: string;
  resource_id: string;
  resource_name: string;
  label: string;
  write: boolean;
}

export interface PluginView {
  services: PluginService[];
  accounts: PluginAccount[];
  bindings: PluginBinding[];
  context7: boolean;
}

interface Resource {
  id: string;
  name: string;
  detail?: string;
}

const enc = encodeURIComponent;
const key = ["plugins"] as const;

const pluginsApi = {
  view: () => request<PluginView>("GET", "/v1/plugins"),
  context7: (on: boolean) => request<void>("PUT", "/v1/plugins/context7", { body: { on } }),
  addAccount: (body: { service: string; name: string; token: string }) => request<PluginAccount>("POST", "/v1/plugins/accounts", { body }),
  removeAccount: (id: string) => request<void>("DELETE", `/v1/plugins/accounts/${enc(id)}`),
  resources: (id: string) => request<Resource[]>("GET", `/v1/plugins/accounts/${enc(id)}/resources`),
  bind: (body: { project_id: string; account_id: string; resource_id: string; resource_name: string; write: boolean }) =>
    request<PluginBinding>("POST", "/v1/plugins/bindings", { body }),
  updateBinding: (b: PluginBinding, write: boolean) =>
    request<PluginBinding>("PATCH", `/v1/plugins/bindings/${enc(b.id)}`, {
      body: { project_id: b.project_id, account_id: b.account_id, resource_id: b.resource_id, resource_name: b.resource_name, label: b.label, write },
    }),
  unbind: (id: string) => request<void>("DELETE", `/v1/plugins/bindings/${enc(id)}`),
};

const sentences: Record<string, string> = {
  plugin_not_found: "That account or binding is gone.",
  plugin_binding_exists: "That resource is already bound to the project.",
  plugin_token_rejected: "The service did not accept the token.",
  plugin_service_unavailable: "The service could not be reached.",
  plugin_secret_unavailable: "The token could not be read from the keyring.",
};

function refusal(err: unknown): string {
  if (err instanceof ApiError) return sentences[err.code] ?? sentenceFor(err.code);
  return errorText(err);
}

function Resources({ account, projectId, onError }: { account: PluginAccount; projectId: string; onError: (s: string | null) => void }) {
  const qc = useQueryClient();
  const list = useQuery({ queryKey: [...key, account.id, "resources"], queryFn: () => pluginsApi.resources(account.id), retry: false });
  const bind = useMutation({
    mutationFn: (r: Resource) => pluginsApi.bind({ project_id: projectId, account_id: account.id, resource_id: r.id, resource_name: r.name, write: false }),
    // A new action starts without the last one's refusal.
    onMutate: () => onError(null),
    onSuccess: () => void qc.invalidateQueries({ queryKey: key }),
    onError: (e) => onError(refusal(e)),
  });
  if (list.isPending) return <p className="text-[12px] text-muted">Reading resources…</p>;
  if (list.error) return <p role="alert" className="text-[12px] text-danger">{refusal(list.error)}</p>;
  return (
    <ul className="flex flex-col gap-1 pl-3">
      {list.data.map((r) => (
        <li key={r.id} className="flex items-center gap-2 text-[13px]">
          <span className="min-w-0 flex-1 truncate">
            {r.name} {r.detail ? <span className="text-muted">· {r.detail}</span> : null}
          </span>
          <Button size="sm" onClick={() => bind.mutate(r)} disabled={bind.isPending}>
            Bind to this project
          </Button>
        </li>
      ))}
    </ul>
  );
}

export function Plugins() {
  const qc = useQueryClient();
  const project = useCurrentProject();
  const view = useQuery({ queryKey: key, queryFn: pluginsApi.view });
  const [service, setService] = useState("");
  const [name, setName] = useState("");
  const [token, setToken] = useState("");
  const [open, setOpen] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const refresh = () => void qc.invalidateQueries({ queryKey: key });
  const fail = (e: unknown) => setProblem(refusal(e));
  // A new action starts without the last one's refusal.
  const onMutate = () => setProblem(null);
  const context7 = useMutation({ mutationFn: pluginsApi.context7, onMutate, onSuccess: refresh, onError: fail });
  const add = useMutation({
    mutationFn: pluginsApi.addAccount,
    onSuccess: () => {
      setToken("");
      setName("");
      refresh();
    },
    onError: fail,
  });
  const remove = useMutation({ mutationFn: pluginsApi.removeAccount, onMutate, onSuccess: refresh, onError: fail });
  const unbind = useMutation({ mutationFn: pluginsApi.unbind, onMutate, onSuccess: refresh, onError: fail });
  const write = useMutation({
    mutationFn: (a: { b: PluginBinding; on: boolean }) => pluginsApi.updateBinding(a.b, a.on),
    onMutate,
    onSuccess: refresh,
    onError: fail,
  });

  if (view.isPending) return <p className="text-sm text-muted">Reading plugins…</p>;
  if (view.error) return <p role="alert" className="text-sm text-danger">{refusal(view.error)}</p>;
  const v = view.data;
  const withAccounts = v.services.filter((s) => s.account);
  const chosen = service || withAccounts[0]?.id || "";
  const serviceName = (id: string) => v.services.find((s) => s.id === id)?.name ?? id;
  const bindings = project ? v.bindings.filter((b) => b.project_id === project.id) : [];

  return (
    <div className="flex flex-col gap-6">
      {problem ? (
        <p role="alert" className="text-sm text-danger">
          {problem}
        </p>
      ) : null}
      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" checked={v.context7} disabled={context7.isPending} onChange={(e) => context7.mutate(e.target.checked)} />
        Context7 documentation for the agents
      </label>

      <section aria-label="Accounts" className="flex flex-col gap-2">
        <h2 className="text-sm font-semibold">Accounts</h2>
        {v.accounts.length === 0 ? <p className="text-[13px] text-muted">No accounts yet.</p> : null}
        <ul className="flex flex-col gap-2">
          {v.accounts.map((a) => (
            <li key={a.id} data-testid="plugin-account" className="flex flex-col gap-1 rounded-lg border border-line bg-panel p-3">
              <div className="flex items-center gap-2 text-sm">
                <span className="font-medium">{a.name || serviceName(a.service)}</span>
                <span className="text-[12px] text-muted">
                  {serviceName(a.service)} · {a.owner} · token {a.hint}
                </span>
                {a.broken ? <span className="text-[12px] text-danger">token no longer accepted</span> : null}
                <span className="ml-auto flex gap-1">
                  {project ? (
                    <Button size="sm" onClick={() => setOpen(open === a.id ? null : a.id)}>
                      Resources
                    </Button>
                  ) : null}
                  <Button size="sm" variant="ghost" aria-label={`Remove ${a.name || a.service}`} onClick={() => remove.mutate(a.id)}>
                    <Trash2 aria-hidden className="h-3.5 w-3.5" />
                  </Button>
                </span>
              </div>
              {open === a.id && project ? <Resources account={a} projectId={project.id} onError={setProblem} /> : null}
            </li>
          ))}
        </ul>
        {withAccounts.length ? (
          <form
            aria-label="Add an account"
            className="flex flex-wrap items-end gap-2"
            onSubmit={(e) => {
              e.preventDefault();
              setProblem(null);
              add.mutate({ service: chosen, name: name.trim(), token: token.trim() });
            }}
          >
            <div className="flex flex-col gap-1">
              <label htmlFor="plugin-service" className="text-[13px] font-medium">
                Service
              </label>
              <select id="plugin-service" value={chosen} onChange={(e) => setService(e.target.value)} className="h-9 rounded-md border border-line bg-panel px-2 text-sm">
                {withAccounts.map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.name}
                  </option>
                ))}
              </select>
            </div>
            <Field label="Name" value={name} onChange={(e) => setName(e.target.value)} />
            <Field label="Token" type="password" autoComplete="off" value={token} onChange={(e) => setToken(e.target.value)} />
            <Button type="submit" variant="primary" disabled={!token.trim() || add.isPending}>
              Add
            </Button>
          </form>
        ) : null}
      </section>

      <section aria-label="Bound to this project" className="flex flex-col gap-2">
        <h2 className="text-sm font-semibold">{project ? `Bound to ${project.name}` : "Bindings"}</h2>
        {!project ? <p className="text-[13px] text-muted">Choose a project in the sidebar to see what its agents can reach.</p> : null}
        {project && bindings.length === 0 ? <p className="text-[13px] text-muted">Nothing bound to this project.</p> : null}
        <ul className="flex flex-col gap-1">
          {bindings.map((b) => (
            <li key={b.id} data-testid="plugin-binding" className="flex items-center gap-3 text-[13px]">
              <span className="min-w-0 flex-1 truncate">
                {serviceName(b.service)} · {b.resource_name || b.resource_id}
              </span>
              <label className="flex items-center gap-1.5">
                <input type="checkbox" checked={b.write} onChange={(e) => write.mutate({ b, on: e.target.checked })} /> Agents may change it
              </label>
              <Button size="sm" variant="ghost" aria-label="Unbind" onClick={() => unbind.mutate(b.id)}>
                <Trash2 aria-hidden className="h-3.5 w-3.5" />
              </Button>
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}
