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
  const text = `${staffError(err)} (${errorCode(err) ?? "request_failed"})`;
  if (errorCode(err) !== "invalid_request") return { schedule: null, form: text };
  try {
    await staffApi.preview(wire(schedule), ids);
  } catch {
    return { schedule: text, form: null };
  }
  return { schedule: null, form: text };
}
