// Where a refused save belongs: the server answers a bad field with one code
// for the whole body, so the schedule is asked about alone; when the preview
// refuses it too, the refusal is shown beside the schedule, else beside the
// form's button.
import { errorCode, staffApi, staffError, type Schedule } from "./api";
import { wire } from "./schedule";

export interface Placed {
  schedule: string | null;
  form: string | null;
}

export async function placeRefusal(err: unknown, schedule: Schedule, ids: { routine_id?: string; agent_id?: string }): Promise<Placed> {
  const text = refusalText(err);
  if (errorCode(err) !== "invalid_request") return { schedule: null, form: text };
  return (await scheduleRefused(schedule, ids)) ? { schedule: text, form: null } : { schedule: null, form: text };
}

export function refusalText(err: unknown): string {
  return `${staffError(err)} (${errorCode(err) ?? "request_failed"})`;
}

export async function scheduleRefused(schedule: Schedule, ids: { routine_id?: string; agent_id?: string }): Promise<boolean> {
  try {
    await staffApi.preview(wire(schedule), ids);
  } catch {
    return true;
  }
  return false;
}

// An agent's refusal: the field the server's rules stop at, in the server's
// order, with the schedule asked of the preview between the agent's own
// fields and the rest; "form" when none can be told.
export async function placeAgentRefusal(
  err: unknown,
  head: () => string | null,
  schedule: Schedule,
  ids: { routine_id?: string; agent_id?: string },
  rest: () => string | null,
): Promise<{ field: string; text: string }> {
  const text = refusalText(err);
  if (errorCode(err) !== "invalid_request") return { field: "form", text };
  const first = head();
  if (first) return { field: first, text };
  if (await scheduleRefused(schedule, ids)) return { field: "schedule", text };
  return { field: rest() ?? "form", text };
}
