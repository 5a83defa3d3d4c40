// What the agent form keeps of what an agent may use and where it delivers:
// its tools, plugins, API templates, outputs and own skills, as the user
// edits them, and the wire forms the agent routes take. The server alone
// judges a definition; the checks here only tell which field a refusal
// belongs beside, since the server answers one code for the whole body.
import type { Agent, AgentInput, IntegrationField } from "./api";

// The built-in tools an agent may be given, in the order the form lists them.
export const builtinTools = [
  { value: "repo_read", label: "Read the repository" },
  { value: "edit", label: "Edit files" },
  { value: "bash", label: "Run commands" },
  { value: "web_fetch", label: "Fetch web pages" },
  { value: "browser", label: "Use the browser" },
] as const;

// What an agent gets when its definition names no tools.
const defaultBuiltin = ["repo_read", "edit", "browser"];

// "all", or the names typed one a line or separated by commas.
export interface SelectionDraft {
  all: boolean;
  names: string;
}

export interface ToolsDraft {
  builtin: string[];
  mcp: SelectionDraft;
  skills: SelectionDraft;
}

export interface OutputDraft {
  name: string;
  integration: string;
  // Every setting the output holds, those of secret fields included.
  settings: Record<string, string>;
  // The secret fields the user typed again; the others keep their stored
  // value, which the form never shows.
  replaced: string[];
  // The integration the settings were stored for ("" for a new output):
  // settings the chosen integration does not describe go only back to it.
  stored: string;
}

export interface SkillDraft {
  name: string;
  description: string;
  body: string;
}

export interface Equipment {
  tools: ToolsDraft;
  plugins: SelectionDraft;
  apiTemplates: string[];
  outputs: OutputDraft[];
  skills: SkillDraft[];
}

type Source = Partial<Agent> | AgentInput | undefined;

function selectionOf(v: unknown): SelectionDraft {
  if (Array.isArray(v)) return { all: false, names: v.filter((x) => typeof x === "string").join(", ") };
  return { all: true, names: "" };
}

export function selectionWire(s: SelectionDraft): "all" | string[] {
  if (s.all) return "all";
  return s.names
    .split(/[,\n]/)
    .map((x) => x.trim())
    .filter((x) => x !== "");
}

function record(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

export function equipmentOf(a: Source): Equipment {
  const tools = record(a?.tools);
  const outputs = Array.isArray(a?.outputs) ? (a!.outputs as unknown[]) : undefined;
  return {
    tools: tools
      ? {
          builtin: Array.isArray(tools.builtin) ? tools.builtin.filter((x): x is string => typeof x === "string") : [],
          mcp: selectionOf(tools.mcp),
          skills: selectionOf(tools.skills),
        }
      : { builtin: [...defaultBuiltin], mcp: selectionOf("all"), skills: selectionOf("all") },
    plugins: selectionOf(a?.plugins),
    apiTemplates: Array.isArray(a?.api_templates) ? [...a!.api_templates] : [],
    // An agent made here starts with the in-app inbox, as the server would
    // give it one.
    outputs: (outputs ?? [{ name: "App", integration: "app" }]).map((o) => {
      const r = record(o) ?? {};
      const settings: Record<string, string> = {};
      for (const [k, v] of Object.entries(record(r.settings) ?? {})) settings[k] = text(v);
      return { name: text(r.name), integration: text(r.integration), settings, replaced: [], stored: outputs ? text(r.integration) : "" };
    }),
    skills: (Array.isArray(a?.own_skills) ? (a!.own_skills as unknown[]) : []).map((s) => {
      const r = record(s) ?? {};
      return { name: text(r.name), description: text(r.description), body: text(r.body) };
    }),
  };
}

// The settings an output sends: those its integration describes, and the
// rest only while it still goes to the integration they were stored for.
export function settingsWire(o: OutputDraft, fields: IntegrationField[] | undefined): Record<string, string> {
  const known = new Set((fields ?? []).map((f) => f.key));
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(o.settings)) {
    if (v === "") continue;
    if (known.has(k) || (fields === undefined ? true : o.integration === o.stored)) out[k] = v;
  }
  return out;
}

export interface EquipmentWire {
  tools: { builtin: string[]; mcp: "all" | string[]; skills: "all" | string[] };
  plugins: "all" | string[];
  api_templates: string[];
  outputs: Array<{ name: string; integration: string; settings?: Record<string, string> }>;
  own_skills: SkillDraft[];
}

export function equipmentWire(e: Equipment, specs: Map<string, IntegrationField[]>): EquipmentWire {
  return {
    tools: { builtin: [...e.tools.builtin], mcp: selectionWire(e.tools.mcp), skills: selectionWire(e.tools.skills) },
    plugins: selectionWire(e.plugins),
    api_templates: [...e.apiTemplates],
    outputs: e.outputs.map((o) => {
      const settings = settingsWire(o, specs.get(o.integration));
      return { name: o.name, integration: o.integration, ...(Object.keys(settings).length ? { settings } : {}) };
    }),
    own_skills: e.skills.map((s) => ({ name: s.name, description: s.description, body: s.body })),
  };
}

// The value a setting's field shows: a secret the user has not typed again
// shows nothing.
export function shownSetting(o: OutputDraft, f: IntegrationField): string {
  if (f.type === "secret" && !o.replaced.includes(f.key)) return "";
  return o.settings[f.key] ?? "";
}

export function typeSetting(o: OutputDraft, f: IntegrationField, value: string): OutputDraft {
  return {
    ...o,
    settings: { ...o.settings, [f.key]: value },
    replaced: f.type === "secret" && !o.replaced.includes(f.key) ? [...o.replaced, f.key] : o.replaced,
  };
}

// Whether a secret setting holds a value the user has not typed again.
export function keptSecret(o: OutputDraft, f: IntegrationField): boolean {
  return f.type === "secret" && !o.replaced.includes(f.key) && (o.settings[f.key] ?? "") !== "";
}

const chars = (s: string) => [...s].length;
const outputName = /^[\p{L}\p{N}][\p{L}\p{N} _-]{0,39}$/u;
const skillName = /^[a-z0-9][a-z0-9-]{0,63}$/;

// The first field of the outputs and own skills that the server's rules
// refuse, as the key the form shows a refusal beside, or null. The skills
// come first: the server checks them before the outputs.
export function equipmentFault(e: Equipment, specs: Map<string, IntegrationField[]>): string | null {
  if (e.skills.length > 10 || e.skills.reduce((n, s) => n + chars(s.body), 0) > 40000) return "skills";
  const skills = new Set<string>();
  for (const [i, s] of e.skills.entries()) {
    if (!skillName.test(s.name) || skills.has(s.name)) return `skill.${i}.name`;
    skills.add(s.name);
    if (chars(s.description) < 1 || chars(s.description) > 300) return `skill.${i}.description`;
    if (chars(s.body) > 20000) return `skill.${i}.body`;
  }
  const names = new Set<string>();
  for (const [i, o] of e.outputs.entries()) {
    const fields = specs.get(o.integration);
    if (!fields && specs.size) return `output.${i}.integration`;
    if (!outputName.test(o.name) || names.has(o.name.toLowerCase())) return `output.${i}.name`;
    names.add(o.name.toLowerCase());
    for (const f of fields ?? []) {
      if (f.required && (o.settings[f.key] ?? "").trim() === "") return `output.${i}.setting.${f.key}`;
    }
  }
  return null;
}

// The first of the agent's own fields the server refuses, checked in the
// server's order up to the schedule, which only the server can judge.
export function headFault(d: { name: string; instructions: string; maxRuns: string; maxMinutes: string }): string | null {
  const name = chars(d.name.trim());
  if (name < 1 || name > 80) return "name";
  if (chars(d.instructions) > 20000) return "instructions";
  const within = (t: string, hi: number) => /^\d+$/.test(t.trim()) && Number(t) >= 0 && Number(t) <= hi;
  if (!within(d.maxRuns, 96)) return "maxRuns";
  if (!within(d.maxMinutes, 120)) return "maxMinutes";
  return null;
}
