// How the settings screen describes one agent CLI from the runner's report.
import type { Provider } from "../../api/types";

export interface AgentRow {
  id: string;
  title: string;
  installed: boolean;
  path: string;
  version: string | null;
  signedIn: boolean | null;
  hint: string | null;
}

const titles: Record<string, string> = { claude: "Claude Code", codex: "Codex" };
const loginCommands: Record<string, string> = { claude: "claude auth login", codex: "codex login" };
// The agents the product always looks for; others appear when the runner finds them.
export const expected = ["claude", "codex"];

function object(v: unknown): Record<string, unknown> | null {
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function defaultModelVersion(models: unknown): string | null {
  if (typeof models === "string") {
    try {
      models = JSON.parse(models);
    } catch {
      return null;
    }
  }
  if (!Array.isArray(models)) return null;
  const list = models.filter((m): m is Record<string, unknown> => typeof m === "object" && m !== null);
  const m = list.find((x) => x.is_default === true) ?? list[0];
  if (!m) return null;
  const v = typeof m.version === "string" && m.version ? m.version : typeof m.id === "string" ? m.id : null;
  return v;
}

export function agentRow(p: Provider): AgentRow {
  const auth = object(p.auth);
  const signedIn = auth && typeof auth.logged_in === "boolean" ? auth.logged_in : null;
  const refused = p.status?.code === "auth_required";
  let hint: string | null = null;
  if (signedIn === false || refused) {
    const cmd = loginCommands[p.id];
    hint = cmd ? `Not signed in. Run “${cmd}” in a terminal, then look again.` : "Not signed in. Sign in with the agent's own command, then look again.";
    if (refused && p.status?.detail) hint = `${hint} (${p.status.detail})`;
  } else if (p.status?.code === "quota_exceeded") {
    hint = p.status.detail ? `Its quota is used up: ${p.status.detail}` : "Its quota is used up.";
  }
  return {
    id: p.id,
    title: titles[p.id] ?? p.id,
    installed: typeof p.binary_path === "string" && p.binary_path !== "",
    path: p.binary_path ?? "",
    version: defaultModelVersion(p.models),
    signedIn: refused ? false : signedIn,
    hint,
  };
}

// The reported agents, with the expected ones the runner did not find.
export function agentRows(list: Provider[]): AgentRow[] {
  const rows = list.map(agentRow);
  for (const id of expected) {
    if (!rows.some((r) => r.id === id)) {
      rows.push({ id, title: titles[id] ?? id, installed: false, path: "", version: null, signedIn: null, hint: null });
    }
  }
  return rows;
}
