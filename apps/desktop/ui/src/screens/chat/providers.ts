// The agents a chat can pick, with only the models and efforts each offers,
// and the sign-in hint of one that cannot run now.
import type { Provider, ProviderModel } from "../../api/types";
import { agentRow } from "../settings/agents";

export interface AgentOption {
  id: string;
  title: string;
  ready: boolean;
  hint: string | null;
  models: ProviderModel[];
}

function models(v: unknown): ProviderModel[] {
  if (!Array.isArray(v)) return [];
  return v.filter((m): m is ProviderModel => typeof m === "object" && m !== null && typeof (m as ProviderModel).id === "string");
}

export function agentOptions(list: Provider[]): AgentOption[] {
  return list
    .filter((p) => typeof p.binary_path === "string" && p.binary_path !== "")
    .map((p) => {
      const row = agentRow(p);
      return { id: p.id, title: row.title, ready: row.signedIn !== false, hint: row.hint, models: models(p.models) };
    });
}

export function defaultModel(o: AgentOption | undefined): ProviderModel | undefined {
  return o?.models.find((m) => m.is_default) ?? o?.models[0];
}

// The selection made valid for the agent: a model or effort it does not
// offer falls back to its default.
export function fitSelection(o: AgentOption | undefined, model: string, effort: string): { model: string; effort: string } {
  if (!o) return { model: "", effort: "" };
  const m = o.models.find((x) => x.id === model);
  if (!m) return { model: "", effort: "" };
  const e = (m.efforts ?? []).some((x) => x.id === effort) ? effort : "";
  return { model: m.id, effort: e };
}
