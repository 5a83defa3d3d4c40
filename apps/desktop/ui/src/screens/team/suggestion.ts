// What the user picks of a suggested option, as the apply route takes it:
// one selection per worker, its changed fields, "*" for a new worker and
// `remove` for one the option drops.
import type { SuggestionChange, SuggestionSelection } from "../../api/plans";

export function changeKey(c: Pick<SuggestionChange, "worker_id" | "field">): string {
  return `${c.worker_id}\u0000${c.field}`;
}

export function selections(changes: SuggestionChange[], picked: Set<string>): SuggestionSelection[] {
  const by = new Map<string, SuggestionSelection>();
  for (const c of changes) {
    if (!picked.has(changeKey(c))) continue;
    const s = by.get(c.worker_id) ?? { worker_id: c.worker_id, fields: [], sections: [], remove: false };
    if (c.field === "remove") s.remove = true;
    else s.fields.push(c.field);
    by.set(c.worker_id, s);
  }
  return [...by.values()];
}

export function shown(v: unknown): string {
  if (v === null || v === undefined || v === "") return "—";
  return typeof v === "string" ? v : JSON.stringify(v);
}
