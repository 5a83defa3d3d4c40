// The parts of the agent form for what an agent may use and where it
// delivers: built-in tools, MCP servers, skills and plugins, the project's
// API templates, its outputs with their integrations' settings, and its own
// skills. A refusal the server gave stands beside the field it concerns.
import { useQuery } from "@tanstack/react-query";
import { Plus, Trash2 } from "lucide-react";
import { Button } from "../../ui/button";
import { Field } from "../../ui/field";
import { staffApi, staffKeys, type Integration } from "./api";
import {
  builtinTools,
  keptSecret,
  shownSetting,
  typeSetting,
  type Equipment,
  type OutputDraft,
  type SelectionDraft,
  type SkillDraft,
} from "./agentdraft";
import { templatesApi } from "./Templates";

const select = "h-9 rounded-md border border-line bg-panel px-2 text-sm text-fg";
const box = "flex flex-col gap-3 rounded-md border border-line p-3";

type At = (field: string) => string | null;

function Refusal({ text }: { text: string | null }) {
  return text ? (
    <p role="alert" className="text-[13px] text-danger">
      {text}
    </p>
  ) : null;
}

export function useIntegrations() {
  return useQuery({ queryKey: staffKeys.integrations, queryFn: staffApi.integrations });
}

function Selection({ label, value, onChange, placeholder }: {
  label: string;
  value: SelectionDraft;
  onChange: (v: SelectionDraft) => void;
  placeholder: string;
}) {
  return (
    <div className="flex flex-wrap items-end gap-3">
      <label className="flex items-center gap-2 pb-2 text-[13px]">
        <input type="checkbox" checked={value.all} onChange={(e) => onChange({ ...value, all: e.target.checked })} aria-label={`All ${label}`} />
        All {label}
      </label>
      {/* The names stay typed while "all" is on, so switching back loses none. */}
      <Field
        label={`Only these ${label}`}
        value={value.names}
        disabled={value.all}
        onChange={(e) => onChange({ ...value, names: e.target.value })}
        placeholder={placeholder}
        className="min-w-64 flex-1"
      />
    </div>
  );
}

export function ToolsPart({ value, onChange, projectId }: { value: Equipment; onChange: (e: Equipment) => void; projectId: string }) {
  const templates = useQuery({ queryKey: ["staff", "templates", projectId], queryFn: () => templatesApi.list(projectId), enabled: !!projectId });
  const t = value.tools;
  const setTools = (patch: Partial<Equipment["tools"]>) => onChange({ ...value, tools: { ...t, ...patch } });
  // Names the agent holds that this form does not list stay, and can be taken off.
  const extra = t.builtin.filter((b) => !builtinTools.some((x) => x.value === b));
  const known = new Map((templates.data ?? []).map((x) => [x.id, x]));
  const gone = value.apiTemplates.filter((id) => templates.data && !known.has(id));
  const toggle = (list: string[], v: string, on: boolean) => (on ? [...list.filter((x) => x !== v), v] : list.filter((x) => x !== v));
  return (
    <fieldset className={box} aria-label="What it may use">
      <legend className="px-1 text-[13px] font-medium">What it may use</legend>
      <div role="group" aria-label="Built-in tools" className="flex flex-wrap gap-3 text-[13px]">
        {[...builtinTools.map((b) => ({ value: b.value as string, label: b.label })), ...extra.map((b) => ({ value: b, label: b }))].map((b) => (
          <label key={b.value} className="flex items-center gap-1">
            <input type="checkbox" checked={t.builtin.includes(b.value)} onChange={(e) => setTools({ builtin: toggle(t.builtin, b.value, e.target.checked) })} />
            {b.label}
          </label>
        ))}
      </div>
      <Selection label="MCP servers" value={t.mcp} onChange={(mcp) => setTools({ mcp })} placeholder="e.g. github, linear" />
      <Selection label="skills" value={t.skills} onChange={(skills) => setTools({ skills })} placeholder="e.g. pdf, pricing" />
      <Selection label="plugins" value={value.plugins} onChange={(plugins) => onChange({ ...value, plugins })} placeholder="e.g. sheets" />
      <div role="group" aria-label="API templates" className="flex flex-col gap-1 text-[13px]">
        <span className="font-medium">API templates it may call</span>
        {templates.data && templates.data.length === 0 && gone.length === 0 ? (
          <span className="text-muted">The project has no API templates yet.</span>
        ) : null}
        <div className="flex flex-wrap gap-3">
          {(templates.data ?? []).map((x) => (
            <label key={x.id} className="flex items-center gap-1">
              <input
                type="checkbox"
                checked={value.apiTemplates.includes(x.id)}
                onChange={(e) => onChange({ ...value, apiTemplates: toggle(value.apiTemplates, x.id, e.target.checked) })}
              />
              {x.name}
            </label>
          ))}
          {gone.map((id) => (
            <label key={id} className="flex items-center gap-1 text-muted">
              <input type="checkbox" checked onChange={() => onChange({ ...value, apiTemplates: value.apiTemplates.filter((x) => x !== id) })} />
              a template no longer in the project
            </label>
          ))}
        </div>
      </div>
    </fieldset>
  );
}

function OutputRow({ o, i, integrations, onChange, onRemove, at }: {
  o: OutputDraft;
  i: number;
  integrations: Integration[] | undefined;
  onChange: (o: OutputDraft) => void;
  onRemove: () => void;
  at: At;
}) {
  const spec = integrations?.find((x) => x.id === o.integration);
  const fields = spec?.agent ?? [];
  const hidden = Object.keys(o.settings).filter((k) => o.settings[k] !== "" && !fields.some((f) => f.key === k));
  return (
    <div role="group" aria-label={`Output ${i + 1}`} data-testid="output" className="flex flex-col gap-2 rounded-md bg-raised/40 p-2">
      <div className="flex flex-wrap items-end gap-3">
        <Field label="Output name" value={o.name} onChange={(e) => onChange({ ...o, name: e.target.value })} error={at(`output.${i}.name`)} className="w-48" />
        <label className="flex flex-col gap-1 text-[13px] font-medium">
          Goes to
          <select className={select} aria-label="Goes to" value={o.integration} onChange={(e) => onChange({ ...o, integration: e.target.value })}>
            {(integrations ?? []).map((x) => (
              <option key={x.id} value={x.id}>
                {integrationLabel(x)}
              </option>
            ))}
            {integrations?.some((x) => x.id === o.integration) ? null : <option value={o.integration}>{o.integration || "—"}</option>}
          </select>
          <Refusal text={at(`output.${i}.integration`)} />
        </label>
        {fields.map((f) =>
          f.options && f.options.length ? (
            <label key={f.key} className="flex flex-col gap-1 text-[13px] font-medium">
              {settingLabel(f.key)}
              <select className={select} aria-label={settingLabel(f.key)} value={o.settings[f.key] ?? ""} onChange={(e) => onChange(typeSetting(o, f, e.target.value))}>
                {f.required ? null : <option value="">—</option>}
                {f.options.map((v) => (
                  <option key={v} value={v}>
                    {v}
                  </option>
                ))}
              </select>
              <Refusal text={at(`output.${i}.setting.${f.key}`)} />
            </label>
          ) : (
            <Field
              key={f.key}
              label={settingLabel(f.key)}
              type={f.type === "secret" ? "password" : "text"}
              autoComplete={f.type === "secret" ? "off" : undefined}
              value={shownSetting(o, f)}
              onChange={(e) => onChange(typeSetting(o, f, e.target.value))}
              placeholder={keptSecret(o, f) ? "kept" : f.required ? "needed" : undefined}
              hint={keptSecret(o, f) ? "A value is kept; type to replace it." : undefined}
              error={at(`output.${i}.setting.${f.key}`)}
              className="w-56"
            />
          ),
        )}
        <Button variant="ghost" aria-label={`Remove the output ${o.name || i + 1}`} onClick={onRemove}>
          <Trash2 aria-hidden className="h-3.5 w-3.5" />
        </Button>
      </div>
      {hidden.length ? <p className="text-[12px] text-muted">Also keeps the settings {hidden.join(", ")}.</p> : null}
    </div>
  );
}

function integrationLabel(x: Integration): string {
  if (x.id === "app") return "The inbox here";
  if (x.id === "telegram") return "Telegram";
  if (x.id === "xlsx") return "A spreadsheet";
  return x.id;
}

function settingLabel(key: string): string {
  const words = key.replace(/_/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

export function OutputsPart({ value, onChange, at }: { value: Equipment; onChange: (e: Equipment) => void; at: At }) {
  const integrations = useIntegrations();
  const set = (i: number, o: OutputDraft) => onChange({ ...value, outputs: value.outputs.map((x, j) => (j === i ? o : x)) });
  return (
    <fieldset className={box} aria-label="Outputs">
      <legend className="px-1 text-[13px] font-medium">Where it delivers</legend>
      {value.outputs.length === 0 ? <p className="text-[13px] text-muted">No outputs: it only writes its reports.</p> : null}
      {value.outputs.map((o, i) => (
        <OutputRow
          key={i}
          o={o}
          i={i}
          integrations={integrations.data}
          onChange={(x) => set(i, x)}
          onRemove={() => onChange({ ...value, outputs: value.outputs.filter((_, j) => j !== i) })}
          at={at}
        />
      ))}
      <div>
        <Button
          size="sm"
          onClick={() =>
            onChange({ ...value, outputs: [...value.outputs, { name: "", integration: integrations.data?.[0]?.id ?? "app", settings: {}, replaced: [], stored: "" }] })
          }
        >
          <Plus aria-hidden className="h-3.5 w-3.5" />
          Output
        </Button>
      </div>
    </fieldset>
  );
}

export function SkillsPart({ value, onChange, at }: { value: Equipment; onChange: (e: Equipment) => void; at: At }) {
  const set = (i: number, patch: Partial<SkillDraft>) => onChange({ ...value, skills: value.skills.map((s, j) => (j === i ? { ...s, ...patch } : s)) });
  return (
    <fieldset className={box} aria-label="Own skills">
      <legend className="px-1 text-[13px] font-medium">Own skills</legend>
      <Refusal text={at("skills")} />
      {value.skills.map((s, i) => (
        <div key={i} role="group" aria-label={`Skill ${i + 1}`} data-testid="own-skill" className="flex flex-col gap-2 rounded-md bg-raised/40 p-2">
          <div className="flex flex-wrap items-end gap-3">
            <Field label="Skill name" value={s.name} onChange={(e) => set(i, { name: e.target.value })} placeholder="pricing" error={at(`skill.${i}.name`)} className="w-48" />
            <Field
              label="When to use it"
              value={s.description}
              onChange={(e) => set(i, { description: e.target.value })}
              error={at(`skill.${i}.description`)}
              className="min-w-64 flex-1"
            />
            <Button variant="ghost" aria-label={`Remove the skill ${s.name || i + 1}`} onClick={() => onChange({ ...value, skills: value.skills.filter((_, j) => j !== i) })}>
              <Trash2 aria-hidden className="h-3.5 w-3.5" />
            </Button>
          </div>
          <label className="flex flex-col gap-1 text-[13px] font-medium">
            Steps
            <textarea
              aria-label="Steps"
              className="min-h-16 rounded-md border border-line bg-panel p-2 text-sm font-normal"
              value={s.body}
              onChange={(e) => set(i, { body: e.target.value })}
            />
            <Refusal text={at(`skill.${i}.body`)} />
          </label>
        </div>
      ))}
      <div>
        <Button size="sm" onClick={() => onChange({ ...value, skills: [...value.skills, { name: "", description: "", body: "" }] })}>
          <Plus aria-hidden className="h-3.5 w-3.5" />
          Skill
        </Button>
      </div>
    </fieldset>
  );
}
