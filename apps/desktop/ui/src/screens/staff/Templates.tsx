// The project's API templates: fixed HTTP calls staff agents may make, with
// typed parameters and an optional secret header whose value goes to the
// keychain and never comes back. A template is tried here with parameters
// the user types.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Plus, Trash2 } from "lucide-react";
import { useState } from "react";
import { request } from "../../api/client";
import { Button } from "../../ui/button";
import { Field } from "../../ui/field";
import { staffError } from "./api";

export interface APIParam {
  name: string;
  type: string;
  required: boolean;
  description: string;
}

export interface APITemplate {
  id: string;
  project_id: string;
  name: string;
  description: string;
  method: string;
  url: string;
  headers: Record<string, string>;
  body: string;
  params: APIParam[];
  secret_header: string;
  has_secret: boolean;
  created_at: string;
}

const enc = encodeURIComponent;
export const templatesApi = {
  list: (projectId: string) => request<APITemplate[]>("GET", `/v1/projects/${enc(projectId)}/staff/templates`),
  create: (projectId: string, body: unknown) => request<APITemplate>("POST", `/v1/projects/${enc(projectId)}/staff/templates`, { body }),
  update: (id: string, body: unknown) => request<APITemplate>("PUT", `/v1/staff/templates/${enc(id)}`, { body }),
  remove: (id: string) => request<void>("DELETE", `/v1/staff/templates/${enc(id)}`),
  test: (id: string, params: Record<string, unknown>) =>
    request<{ status: number; body: string; truncated?: boolean }>("POST", `/v1/staff/templates/${enc(id)}/test`, { body: { params } }),
};

const select = "h-9 rounded-md border border-line bg-panel px-2 text-sm text-fg";

// "Name: value" lines as headers; a line without a colon is kept as a name
// with an empty value, for the server to judge.
export function headersOf(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of text.split("\n")) {
    if (!line.trim()) continue;
    const at = line.indexOf(":");
    if (at < 0) out[line.trim()] = "";
    else out[line.slice(0, at).trim()] = line.slice(at + 1).trim();
  }
  return out;
}

// A parameter's typed text as the value its type asks for.
export function valueOf(p: APIParam, text: string): unknown {
  if (p.type === "number") return text.trim() !== "" && Number.isFinite(Number(text)) ? Number(text) : text;
  if (p.type === "boolean") return text === "true" ? true : text === "false" ? false : text;
  return text;
}

function Editor({ projectId, template, onDone }: { projectId: string; template?: APITemplate; onDone: () => void }) {
  const qc = useQueryClient();
  const [d, setD] = useState(() => ({
    name: template?.name ?? "",
    description: template?.description ?? "",
    method: template?.method ?? "GET",
    url: template?.url ?? "",
    headers: Object.entries(template?.headers ?? {}).map(([k, v]) => `${k}: ${v}`).join("\n"),
    body: template?.body ?? "",
    params: template?.params ?? ([] as APIParam[]),
    secret_header: template?.secret_header ?? "",
    secret: "",
  }));
  const save = useMutation({
    mutationFn: () => {
      const body = { ...d, headers: headersOf(d.headers), ...(d.secret ? {} : { secret: undefined }) };
      return template ? templatesApi.update(template.id, body) : templatesApi.create(projectId, body);
    },
    onSuccess: async () => {
      await qc.invalidateQueries({ queryKey: ["staff", "templates", projectId] });
      onDone();
    },
  });
  const setParam = (i: number, patch: Partial<APIParam>) => setD({ ...d, params: d.params.map((p, j) => (j === i ? { ...p, ...patch } : p)) });
  return (
    <form
      aria-label={template ? `Edit ${template.name}` : "New template"}
      className="flex flex-col gap-3 rounded-md border border-line p-3"
      onSubmit={(e) => {
        e.preventDefault();
        save.mutate();
      }}
    >
      <div className="flex flex-wrap gap-3">
        <Field label="Template name" value={d.name} onChange={(e) => setD({ ...d, name: e.target.value })} className="w-56" />
        <Field label="Description" value={d.description} onChange={(e) => setD({ ...d, description: e.target.value })} className="min-w-64 flex-1" />
      </div>
      <div className="flex flex-wrap items-end gap-3">
        <label className="flex flex-col gap-1 text-[13px] font-medium">
          Method
          <select className={select} aria-label="Method" value={d.method} onChange={(e) => setD({ ...d, method: e.target.value })}>
            {["GET", "POST", "PUT", "PATCH", "DELETE"].map((m) => (
              <option key={m}>{m}</option>
            ))}
          </select>
        </label>
        <Field label="URL" value={d.url} onChange={(e) => setD({ ...d, url: e.target.value })} placeholder="https://api.example.com/items?q={{q}}" className="min-w-80 flex-1" />
      </div>
      <label className="flex flex-col gap-1 text-[13px] font-medium">
        Headers, one "Name: value" a line
        <textarea aria-label="Headers" className="min-h-12 rounded-md border border-line bg-panel p-2 font-mono text-[12px]" value={d.headers} onChange={(e) => setD({ ...d, headers: e.target.value })} />
      </label>
      <label className="flex flex-col gap-1 text-[13px] font-medium">
        Body
        <textarea aria-label="Body" className="min-h-12 rounded-md border border-line bg-panel p-2 font-mono text-[12px]" value={d.body} onChange={(e) => setD({ ...d, body: e.target.value })} />
      </label>
      <fieldset className="flex flex-col gap-2" aria-label="Parameters">
        <legend className="text-[13px] font-medium">Parameters</legend>
        {d.params.map((p, i) => (
          <div key={i} className="flex flex-wrap items-end gap-2">
            <Field label="Parameter" value={p.name} onChange={(e) => setParam(i, { name: e.target.value })} className="w-40" />
            <select className={select} aria-label="Type" value={p.type} onChange={(e) => setParam(i, { type: e.target.value })}>
              <option value="string">text</option>
              <option value="number">number</option>
              <option value="boolean">yes or no</option>
            </select>
            <label className="flex items-center gap-1 pb-2 text-[13px]">
              <input type="checkbox" checked={p.required} onChange={(e) => setParam(i, { required: e.target.checked })} />
              required
            </label>
            <Field label="Meaning" value={p.description} onChange={(e) => setParam(i, { description: e.target.value })} className="min-w-48 flex-1" />
            <Button variant="ghost" aria-label="Remove the parameter" onClick={() => setD({ ...d, params: d.params.filter((_, j) => j !== i) })}>
              <Trash2 aria-hidden className="h-3.5 w-3.5" />
            </Button>
          </div>
        ))}
        <div>
          <Button size="sm" onClick={() => setD({ ...d, params: [...d.params, { name: "", type: "string", required: false, description: "" }] })}>
            <Plus aria-hidden className="h-3.5 w-3.5" />
            Parameter
          </Button>
        </div>
      </fieldset>
      <div className="flex flex-wrap gap-3">
        <Field label="Secret header" value={d.secret_header} onChange={(e) => setD({ ...d, secret_header: e.target.value })} placeholder="Authorization" className="w-56" />
        <Field
          label="Secret"
          type="password"
          autoComplete="off"
          value={d.secret}
          onChange={(e) => setD({ ...d, secret: e.target.value })}
          hint={template?.has_secret ? "A secret is kept; leave empty to keep it." : undefined}
          className="w-72"
        />
      </div>
      {save.error ? <p role="alert" className="text-[13px] text-danger">{staffError(save.error)}</p> : null}
      <div className="flex gap-2">
        <Button type="submit" variant="primary" disabled={save.isPending}>
          {template ? "Save template" : "Add template"}
        </Button>
        <Button onClick={onDone}>Cancel</Button>
      </div>
    </form>
  );
}

function Trial({ template }: { template: APITemplate }) {
  const [values, setValues] = useState<Record<string, string>>({});
  const test = useMutation({
    mutationFn: () => {
      const params: Record<string, unknown> = {};
      for (const p of template.params) if (values[p.name] !== undefined && values[p.name] !== "") params[p.name] = valueOf(p, values[p.name]!);
      return templatesApi.test(template.id, params);
    },
  });
  return (
    <div className="flex flex-col gap-2">
      <div className="flex flex-wrap items-end gap-2">
        {template.params.map((p) => (
          <Field key={p.name} label={p.name} value={values[p.name] ?? ""} onChange={(e) => setValues({ ...values, [p.name]: e.target.value })} className="w-40" />
        ))}
        <Button size="sm" onClick={() => test.mutate()} disabled={test.isPending}>
          Try it
        </Button>
      </div>
      {test.error ? <p role="alert" className="text-[13px] text-danger">{staffError(test.error)}</p> : null}
      {test.data ? (
        <div data-testid="template-answer" className="text-[13px]">
          <div className="font-medium">HTTP {test.data.status}</div>
          <pre className="max-h-60 overflow-auto whitespace-pre-wrap rounded-md border border-line bg-raised p-2 font-mono text-[12px]">
            {test.data.body}
            {test.data.truncated ? "\n…" : ""}
          </pre>
        </div>
      ) : null}
    </div>
  );
}

export function Templates({ projectId }: { projectId: string }) {
  const qc = useQueryClient();
  const list = useQuery({ queryKey: ["staff", "templates", projectId], queryFn: () => templatesApi.list(projectId) });
  const [editing, setEditing] = useState<string | null>(null);
  const remove = useMutation({
    mutationFn: (id: string) => templatesApi.remove(id),
    onSuccess: () => qc.invalidateQueries({ queryKey: ["staff", "templates", projectId] }),
  });
  return (
    <div className="flex flex-col gap-3">
      {list.error ? <p role="alert" className="text-[13px] text-danger">{staffError(list.error)}</p> : null}
      {remove.error ? <p role="alert" className="text-[13px] text-danger">{staffError(remove.error)}</p> : null}
      {(list.data ?? []).map((t) =>
        editing === t.id ? (
          <Editor key={t.id} projectId={projectId} template={t} onDone={() => setEditing(null)} />
        ) : (
          <section key={t.id} aria-label={`Template ${t.name}`} data-testid="template" className="flex flex-col gap-2 rounded-md border border-line p-3 text-[13px]">
            <div className="flex items-center gap-2">
              <span className="font-medium">{t.name}</span>
              <span className="min-w-0 flex-1 truncate font-mono text-[12px] text-muted">
                {t.method} {t.url}
              </span>
              <Button size="sm" variant="ghost" onClick={() => setEditing(t.id)}>
                Edit
              </Button>
              <Button size="sm" variant="ghost" aria-label={`Delete ${t.name}`} onClick={() => remove.mutate(t.id)}>
                <Trash2 aria-hidden className="h-3.5 w-3.5" />
              </Button>
            </div>
            {t.description ? <p className="text-muted">{t.description}</p> : null}
            <Trial template={t} />
          </section>
        ),
      )}
      {editing === "" ? (
        <Editor projectId={projectId} onDone={() => setEditing(null)} />
      ) : (
        <div>
          <Button size="sm" onClick={() => setEditing("")}>
            <Plus aria-hidden className="h-3.5 w-3.5" />
            New template
          </Button>
        </div>
      )}
    </div>
  );
}
