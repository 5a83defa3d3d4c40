// The schedule editor's form and the record it stands for. The form keeps
// every field the user typed, whichever kind is chosen, so switching the
// kind back and forth loses nothing; only the chosen kind's fields go to the
// server, which alone judges whether the schedule is valid.
import type { Schedule } from "./api";

export const kinds = [
  { value: "manual", label: "Only by hand" },
  { value: "once", label: "Once" },
  { value: "interval", label: "Every few minutes" },
  { value: "daily", label: "Every day" },
  { value: "weekdays", label: "On weekdays" },
  { value: "weekly", label: "On chosen days" },
  { value: "monthly", label: "Every month" },
] as const;

// Sunday first: the numbers the server counts days by.
export const dayNames = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

export const missedRules = [
  { value: "catch_up", label: "Run once when back" },
  { value: "skip", label: "Skip it" },
  { value: "notify", label: "Tell me" },
] as const;

export interface ScheduleForm {
  kind: string;
  every: string;
  at: string;
  days: number[];
  day: string;
  once: string;
  tz: string;
}

export function localZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch {
    return "UTC";
  }
}

// The wall-clock fields of an instant in a zone; null for a zone the
// platform does not know.
function wallParts(ms: number, tz: string): number[] | null {
  try {
    const parts = new Intl.DateTimeFormat("en-US", {
      timeZone: tz,
      hourCycle: "h23",
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      second: "2-digit",
    }).formatToParts(new Date(ms));
    const get = (t: string) => Number(parts.find((p) => p.type === t)?.value);
    return [get("year"), get("month"), get("day"), get("hour"), get("minute"), get("second")];
  } catch {
    return null;
  }
}

// How far the zone's clock is ahead of UTC at an instant, in milliseconds.
function zoneOffset(ms: number, tz: string): number | null {
  const w = wallParts(ms, tz);
  if (!w) return null;
  const [y, mo, d, h, mi, s] = w as [number, number, number, number, number, number];
  return Date.UTC(y, mo - 1, d, h, mi, s) - Math.floor(ms / 1000) * 1000;
}

// A one-off time is typed as a wall-clock time of the schedule's own zone,
// as its next runs are shown; an empty or unknown zone falls back to the
// browser's.
export function wallInZone(iso: string, tz: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  const p = (n: number) => String(n).padStart(2, "0");
  const w = tz ? wallParts(d.getTime(), tz) : null;
  const [y, mo, day, h, mi] = w ?? [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes()];
  return `${y}-${p(mo!)}-${p(day!)}T${p(h!)}:${p(mi!)}`;
}

export function instantOf(wall: string, tz: string): string | undefined {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(wall.trim());
  if (!m) return undefined;
  const [y, mo, d, h, mi, s] = m.slice(1).map((x) => Number(x ?? 0)) as [number, number, number, number, number, number];
  const guess = Date.UTC(y, mo - 1, d, h, mi, s);
  const first = tz ? zoneOffset(guess, tz) : null;
  if (first === null) {
    const local = new Date(y, mo - 1, d, h, mi, s);
    return Number.isNaN(local.getTime()) ? undefined : local.toISOString();
  }
  // The offset at the guess may differ from the one at the instant itself
  // near a clock change: a second look settles it.
  let t = guess - first;
  const second = zoneOffset(t, tz);
  if (second !== null && second !== first) t = guess - second;
  return new Date(t).toISOString();
}

export function formOf(s: Schedule | undefined): ScheduleForm {
  const tz = s?.tz || localZone();
  return {
    kind: s?.kind || "daily",
    every: s?.every ? String(s.every) : "60",
    at: s?.at ?? "09:00",
    days: s?.days ? [...s.days] : [1],
    day: s?.day ? String(s.day) : "1",
    once: s?.once ? wallInZone(s.once, tz) : "",
    tz,
  };
}

// A number the user typed, or NaN so the server refuses it rather than the
// form guessing a value.
function whole(text: string): number {
  const t = text.trim();
  return /^-?\d+$/.test(t) ? Number(t) : Number.NaN;
}

export function scheduleOf(f: ScheduleForm): Schedule {
  const tz = f.tz.trim();
  switch (f.kind) {
    case "manual":
      return { kind: "manual" };
    case "once": {
      const once = instantOf(f.once, tz);
      return { kind: "once", ...(once ? { once } : {}), ...(tz ? { tz } : {}) };
    }
    case "interval":
      return { kind: "interval", every: whole(f.every), tz };
    case "weekly":
      return { kind: "weekly", at: f.at, days: [...f.days].sort((a, b) => a - b), tz };
    case "monthly":
      return { kind: "monthly", at: f.at, day: whole(f.day), tz };
    default:
      return { kind: f.kind, at: f.at, tz };
  }
}

// NaN cannot travel as JSON (it would become null and be read as absent):
// it goes as a string, which the server refuses as the wrong type.
export function wire(s: Schedule): Schedule {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(s)) out[k] = typeof v === "number" && Number.isNaN(v) ? "" : v;
  return out as unknown as Schedule;
}

// An instant as a wall-clock time of the zone, with the zone's own name.
export function inZone(iso: string, tz: string | undefined): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  const opts: Intl.DateTimeFormatOptions = {
    weekday: "short",
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
    timeZoneName: "short",
  };
  try {
    return new Intl.DateTimeFormat("en-GB", { ...opts, timeZone: tz || undefined }).format(d);
  } catch {
    return new Intl.DateTimeFormat("en-GB", opts).format(d);
  }
}

// A schedule in a few words, for the lists.
export function describe(s: Schedule): string {
  const tz = s.tz ? ` (${s.tz})` : "";
  switch (s.kind) {
    case "manual":
      return "Only by hand";
    case "once":
      return s.once ? `Once, ${inZone(s.once, s.tz)}` : "Once";
    case "interval":
      return `Every ${s.every ?? "?"} minutes${tz}`;
    case "daily":
      return `Every day at ${s.at ?? "?"}${tz}`;
    case "weekdays":
      return `Weekdays at ${s.at ?? "?"}${tz}`;
    case "weekly":
      return `${(s.days ?? []).map((d) => dayNames[d] ?? d).join(", ")} at ${s.at ?? "?"}${tz}`;
    case "monthly":
      return `Day ${s.day ?? "?"} of each month at ${s.at ?? "?"}${tz}`;
    default:
      return s.kind;
  }
}
