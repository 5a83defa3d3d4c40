// What the request screen works out for itself: the editor's text forms of
// headers and expectations, the check that keeps a masked value from being
// saved over the real one, a body's JSON tree, and the sentence of a refusal.
import { ApiError, errorText, sentenceFor } from "../../api/errors";
import type { Header, Input, RequestRecord, Run } from "./api";

// The mask the server puts in place of every private value.
export const MASK = "\u2022\u2022\u2022\u2022\u2022\u2022";

export interface Draft {
  method: string;
  url: string;
  headers: string;
  body: string;
  expects: string;
  title: string;
}

export function draftOf(r: RequestRecord): Draft {
  return {
    method: r.method,
    url: r.url,
    headers: r.headers.map((h) => `${h.name}: ${h.value}`).join("\n"),
    body: r.body,
    expects: r.expectLines.join("\n"),
    title: r.title,
  };
}

export function sameDraft(a: Draft, b: Draft): boolean {
  return (
    a.method === b.method &&
    a.url === b.url &&
    a.headers === b.headers &&
    a.body === b.body &&
    a.expects === b.expects &&
    a.title === b.title
  );
}

// Header lines as "Name: value"; blank lines are skipped, a line without a
// colon is refused with its number so the user can find it.
export function parseHeaders(text: string): { headers: Header[]; bad: number | null } {
  const headers: Header[] = [];
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!.replace(/\r$/, "");
    if (!line.trim()) continue;
    const colon = line.indexOf(":");
    if (colon <= 0 || !line.slice(0, colon).trim()) return { headers, bad: i + 1 };
    headers.push({ name: line.slice(0, colon).trim(), value: line.slice(colon + 1).trim() });
  }
  return { headers, bad: null };
}

export function expectLines(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");
}

// The input a save sends. It names the lines the request stood on when the
// screen read it, so an edit made to the file meanwhile is refused instead of
// overwritten.
export function inputOf(d: Draft, r: Pick<RequestRecord, "line" | "end">): Input | { bad: number } {
  const h = parseHeaders(d.headers);
  if (h.bad !== null) return { bad: h.bad };
  const input: Input = {
    method: d.method.trim().toUpperCase(),
    url: d.url.trim(),
    headers: h.headers,
    body: d.body,
    expectLines: expectLines(d.expects),
  };
  if (d.title.trim()) input.title = d.title.trim();
  if (r.line) input.line = r.line;
  if (r.end) input.end = r.end;
  return input;
}

// A request whose text holds a private value arrives with the mask in its
// place; saving it as shown would write the mask over the value in the file.
export function holdsMask(d: Draft): boolean {
  return [d.url, d.headers, d.body, d.expects, d.title].some((t) => t.includes(MASK));
}

export type JsonNode =
  | { kind: "value"; text: string; type: "string" | "number" | "boolean" | "null" }
  | { kind: "object"; entries: [string, JsonNode][] }
  | { kind: "array"; items: JsonNode[] };

function node(v: unknown): JsonNode {
  if (v === null) return { kind: "value", text: "null", type: "null" };
  if (Array.isArray(v)) return { kind: "array", items: v.map(node) };
  if (typeof v === "object") return { kind: "object", entries: Object.entries(v as Record<string, unknown>).map(([k, x]) => [k, node(x)]) };
  if (typeof v === "string") return { kind: "value", text: JSON.stringify(v), type: "string" };
  if (typeof v === "number") return { kind: "value", text: String(v), type: "number" };
  return { kind: "value", text: String(v), type: "boolean" };
}

// The body as a tree when it is a JSON object or array; anything else (a
// truncated body, a bare value, text) is shown as it came.
export function jsonTree(body: string, truncated: boolean): JsonNode | null {
  if (truncated) return null;
  const t = body.trim();
  if (!t.startsWith("{") && !t.startsWith("[")) return null;
  try {
    return node(JSON.parse(t));
  } catch {
    return null;
  }
}

export function fold(n: JsonNode): string {
  if (n.kind === "value") return n.text;
  if (n.kind === "array") return `[ ${n.items.length} ${n.items.length === 1 ? "item" : "items"} ]`;
  return `{ ${n.entries.length} ${n.entries.length === 1 ? "key" : "keys"} }`;
}

export function refusal(err: unknown, sentences: Record<string, string>): string {
  if (err instanceof ApiError) {
    const s = sentences[err.code] ?? sentenceFor(err.code);
    return err.detail ? `${s} ${err.detail}` : s;
  }
  return errorText(err);
}

export function codeSentence(code: string, sentences: Record<string, string>): string {
  return sentences[code] ?? sentenceFor(code);
}

export const stateLabel: Record<string, string> = {
  pass: "Passed",
  fail: "Failed",
  none: "Done",
  skip: "Skipped",
  error: "Error",
};

// How far a batch has come: the batch reports nothing until it ends, but
// every request with expectations announces its run as it is stored.
export function batchProgress(runs: Run[], env: string, startedAt: number, tested: Set<string>): number {
  const done = new Set<string>();
  for (const r of runs) {
    if (r.env !== env || !tested.has(r.request_id)) continue;
    if (Date.parse(r.started_at) < startedAt - 1000) continue;
    done.add(r.request_id);
  }
  return done.size;
}
