// The memory screen's own rules: what the list keeps of an answer, what a
// draft may be sent as, how the last change is taken back, and what an
// archive file must be before it is sent.
import { maxArchiveFile, maxMemoryText, memoryBudget, type Memory, type MemoryFilter, type MemoryPatch, type MemorySettings } from "../../api/memory";

// Pinned is kept here: the list route has no such condition.
export function visible(list: Memory[], f: MemoryFilter): Memory[] {
  return f.pinned ? list.filter((m) => m.pinned) : list;
}

// Code points, as the server counts them.
export function textLength(s: string): number {
  let n = 0;
  for (const _ of s) n++;
  return n;
}

// Why a memory text cannot be sent, or null when it can.
export function textProblem(s: string): string | null {
  const t = s.trim();
  if (!t) return "Write what should be remembered.";
  const n = textLength(t);
  if (n > maxMemoryText) return `A memory holds at most ${maxMemoryText} characters; this one has ${n}.`;
  return null;
}

export function settingsProblem(s: MemorySettings): string | null {
  if (!Number.isInteger(s.budget_chars) || s.budget_chars < memoryBudget.min || s.budget_chars > memoryBudget.max) {
    return `The budget is a whole number of characters from ${memoryBudget.min} to ${memoryBudget.max}.`;
  }
  return null;
}

// One step of taking a change back, as requests the screen sends in order.
export type UndoStep =
  | { op: "patch"; id: string; patch: MemoryPatch }
  | { op: "delete"; id: string };

export interface Undo {
  label: string;
  steps: UndoStep[];
}

export type Change =
  | { type: "create"; created: Memory }
  | { type: "edit"; before: Memory }
  | { type: "pin"; before: Memory }
  | { type: "status"; before: Memory }
  // The old record as it was, and the one that replaced it (absent when
  // it was only marked superseded).
  | { type: "supersede"; before: Memory; replacement?: string };

function short(m: Memory): string {
  const t = m.text.length > 40 ? `${m.text.slice(0, 40)}…` : m.text;
  return `“${t}”`;
}

// The requests that restore what a change replaced.
export function undoFor(c: Change): Undo {
  switch (c.type) {
    case "create":
      return { label: `Undo adding ${short(c.created)}`, steps: [{ op: "delete", id: c.created.id }] };
    case "edit":
      return {
        label: `Undo the edit of ${short(c.before)}`,
        steps: [{ op: "patch", id: c.before.id, patch: { text: c.before.text, kind: c.before.kind } }],
      };
    case "pin":
      return {
        label: `Undo ${c.before.pinned ? "unpinning" : "pinning"} ${short(c.before)}`,
        steps: [{ op: "patch", id: c.before.id, patch: { pinned: c.before.pinned } }],
      };
    case "status":
      return {
        label: `Undo the change of ${short(c.before)}`,
        steps: [{ op: "patch", id: c.before.id, patch: { status: c.before.status } }],
      };
    case "supersede": {
      const steps: UndoStep[] = [];
      // The replacement goes first, so the old record is never shown as
      // superseded by a record that no longer exists.
      if (c.replacement) steps.push({ op: "delete", id: c.replacement });
      steps.push({ op: "patch", id: c.before.id, patch: { status: c.before.status, superseded_by: c.before.superseded_by ?? "" } });
      return { label: `Undo superseding ${short(c.before)}`, steps };
    }
  }
}

export interface ArchiveProject {
  id: string;
  name: string;
}

export interface ArchiveFile {
  // The file's text as read; sent on unchanged.
  text: string;
  projects: ArchiveProject[];
  records: number;
}

// Refuses a file by its size before any of it is read.
export function sizeProblem(size: number): string | null {
  return size > maxArchiveFile ? "memory_import_too_large" : null;
}

// Reads an archive's text far enough to ask for its projects' places here.
// A text that is not one JSON object is refused, so it can be sent inside
// the import body as it stands.
export function readArchive(text: string): ArchiveFile | { error: string } {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return { error: "memory_import_invalid" };
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) return { error: "memory_import_invalid" };
  const a = v as { projects?: unknown; records?: unknown };
  const projects: ArchiveProject[] = [];
  if (Array.isArray(a.projects)) {
    for (const p of a.projects) {
      if (p && typeof p === "object" && typeof (p as ArchiveProject).id === "string") {
        projects.push({ id: (p as ArchiveProject).id, name: String((p as ArchiveProject).name ?? "") });
      }
    }
  }
  return { text: text.trim(), projects, records: Array.isArray(a.records) ? a.records.length : 0 };
}

export function bytesOf(text: string): number[] {
  return Array.from(new TextEncoder().encode(text));
}
