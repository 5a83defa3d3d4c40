// The cards of a staff chat and of the agent builder: a propose_routine or
// propose_agent call whose answer is the card the server made. The answer
// may come as the card's JSON text or wrapped in the tool protocol's
// content list.
import type { ToolItem } from "../chat/reducer";
import type { AgentInput, RoutineProposal } from "./api";

export interface AgentProposal {
  draft: AgentInput;
  project: string;
  suggested: string[];
  missing: Array<{ kind: string; output?: string; integration?: string; template_id?: string; template?: string }>;
  note: string;
}

function card(v: unknown): RoutineProposal | null {
  if (!v || typeof v !== "object") return null;
  if (Array.isArray(v)) {
    for (const part of v) {
      const text = (part as { text?: unknown } | null)?.text;
      if (typeof text === "string") {
        const found = parse(text);
        if (found) return found;
      }
    }
    return null;
  }
  const c = v as Partial<RoutineProposal>;
  const d = c.draft as Partial<RoutineProposal["draft"]> | undefined;
  // Every routine card lists the agent's other routines, if only as [].
  if (!Array.isArray(c.others)) return null;
  if (!d || typeof d !== "object" || typeof d.name !== "string" || !d.schedule || typeof d.schedule !== "object") return null;
  return {
    draft: {
      name: d.name,
      instructions: typeof d.instructions === "string" ? d.instructions : "",
      schedule: d.schedule,
      missed: typeof d.missed === "string" ? d.missed : "catch_up",
      enabled: d.enabled !== false,
    },
    report: typeof c.report === "string" ? c.report : "",
    writes: Array.isArray(c.writes) ? c.writes.filter((w): w is string => typeof w === "string") : [],
    suggested: Array.isArray(c.suggested) ? c.suggested.filter((w): w is string => typeof w === "string") : [],
    others: c.others.filter((w): w is string => typeof w === "string"),
  };
}

function parse(text: string): RoutineProposal | null {
  try {
    return card(JSON.parse(text));
  } catch {
    return null;
  }
}

// A call whose name the stream did not carry is judged by its answer alone:
// only the card has a draft with a name and a schedule.
export function proposalOf(item: ToolItem): RoutineProposal | null {
  if (item.name && !/(^|__|\.)propose_routine$/.test(item.name)) return null;
  if (item.status !== "ok") return null;
  return parse(item.output.trim());
}

function agentCard(text: string): AgentProposal | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (Array.isArray(v)) {
    for (const part of v) {
      const t = (part as { text?: unknown } | null)?.text;
      if (typeof t === "string") return agentCard(t);
    }
    return null;
  }
  const c = v as Partial<AgentProposal> | null;
  const d = c?.draft as Partial<AgentInput> | undefined;
  // Every agent card lists what is missing, if only as [].
  if (!Array.isArray(c?.missing)) return null;
  if (!d || typeof d !== "object" || typeof d.name !== "string" || typeof d.provider !== "string" || !d.schedule || typeof d.schedule !== "object") {
    return null;
  }
  return {
    draft: d as AgentInput,
    project: typeof c!.project === "string" ? c!.project : "",
    suggested: Array.isArray(c!.suggested) ? c!.suggested.filter((x): x is string => typeof x === "string") : [],
    missing: c!.missing!.filter((m) => m && typeof m === "object" && typeof m.kind === "string"),
    note: typeof c!.note === "string" ? c!.note : "",
  };
}

export function agentProposalOf(item: ToolItem): AgentProposal | null {
  if (item.name && !/(^|__|\.)propose_agent$/.test(item.name)) return null;
  if (item.status !== "ok") return null;
  return agentCard(item.output.trim());
}
