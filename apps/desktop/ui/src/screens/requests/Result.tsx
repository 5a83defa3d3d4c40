// One answer of a run: its status, time and size, the expectations as they
// went, the headers, and the body, folded as a tree when it is JSON.
import { ChevronDown, ChevronRight } from "lucide-react";
import { useState } from "react";
import { cx } from "../../ui/cx";
import type { Check, RunResult } from "./api";
import { requestSentences } from "./api";
import { codeSentence, fold, jsonTree, stateLabel, type JsonNode } from "./model";

export function StateBadge({ state }: { state: string }) {
  const tone =
    state === "pass" || state === "none"
      ? "border-ok text-ok"
      : state === "fail" || state === "error"
        ? "border-danger text-danger"
        : "border-line text-muted";
  return (
    <span data-testid="run-state" className={cx("rounded border px-1.5 py-px text-[11px] font-medium", tone)}>
      {stateLabel[state] ?? state}
    </span>
  );
}

export function Expectations({ checks }: { checks: Check[] }) {
  if (checks.length === 0) return null;
  const passed = checks.filter((c) => c.pass).length;
  return (
    <section aria-label="Expectations" className="flex flex-col gap-1">
      <h3 className="text-[12px] font-medium uppercase tracking-wide text-muted">
        Expectations · {passed} of {checks.length} passed
      </h3>
      <ul className="flex flex-col gap-0.5 font-mono text-[12.5px]">
        {checks.map((c, i) => (
          <li key={i} data-testid="expectation" data-pass={c.pass} className={cx("flex flex-wrap gap-x-2", c.pass ? "text-ok" : "text-danger")}>
            <span>{c.pass ? "✓" : "✗"}</span>
            <span className="text-fg">{c.expr}</span>
            {!c.pass ? (
              <span className="text-muted">
                expected {c.expected || "—"}, got {c.got}
              </span>
            ) : null}
          </li>
        ))}
      </ul>
    </section>
  );
}

function JsonView({ n, name, depth }: { n: JsonNode; name?: string; depth: number }) {
  const [open, setOpen] = useState(depth < 2);
  const label = name !== undefined ? <span className="text-accent">{JSON.stringify(name)}: </span> : null;
  if (n.kind === "value") {
    return (
      <div className="whitespace-pre-wrap break-all">
        {label}
        <span className={n.type === "string" ? "text-ok" : n.type === "number" ? "text-warn" : "text-muted"}>{n.text}</span>
      </div>
    );
  }
  const children: [string | undefined, JsonNode][] =
    n.kind === "object" ? n.entries.map(([k, v]) => [k, v]) : n.items.map((v) => [undefined, v]);
  return (
    <div>
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        className="inline-flex items-center gap-0.5 rounded hover:bg-raised"
      >
        {open ? <ChevronDown aria-hidden className="h-3 w-3" /> : <ChevronRight aria-hidden className="h-3 w-3" />}
        {label}
        {open ? <span className="text-muted">{n.kind === "object" ? "{" : "["}</span> : <span className="text-muted">{fold(n)}</span>}
      </button>
      {open ? (
        <div className="ml-4 border-l border-line pl-2">
          {children.map(([k, v], i) => (
            <JsonView key={i} n={v} name={k} depth={depth + 1} />
          ))}
        </div>
      ) : null}
    </div>
  );
}

export function Body({ body, truncated }: { body: string; truncated: boolean }) {
  const tree = jsonTree(body, truncated);
  const [raw, setRaw] = useState(false);
  if (!body) return <p className="text-[13px] text-muted">No body.</p>;
  return (
    <div className="flex flex-col gap-1">
      {tree ? (
        <div className="flex gap-2 text-[12px]">
          <button type="button" className={cx("underline-offset-2", !raw && "underline")} onClick={() => setRaw(false)}>
            Tree
          </button>
          <button type="button" className={cx("underline-offset-2", raw && "underline")} onClick={() => setRaw(true)}>
            Raw
          </button>
        </div>
      ) : null}
      <div data-testid="response-body" className="max-h-96 overflow-auto rounded-md border border-line bg-bg p-2 font-mono text-[12.5px]">
        {tree && !raw ? <JsonView n={tree} depth={0} /> : <pre className="whitespace-pre-wrap break-all">{body}</pre>}
      </div>
      {truncated ? <p className="text-[12px] text-muted">The body was cut short.</p> : null}
    </div>
  );
}

export function ResultView({ r }: { r: RunResult }) {
  const [headersOpen, setHeadersOpen] = useState(false);
  return (
    <div data-testid="run-result" className="flex flex-col gap-3">
      <div className="flex flex-wrap items-center gap-3 text-sm">
        <StateBadge state={r.state} />
        {r.status ? (
          <span data-testid="response-status" className="font-mono">
            {r.status} {r.statusText ?? ""}
          </span>
        ) : null}
        {r.ms !== undefined ? <span className="text-muted">{r.ms} ms</span> : null}
        {r.size ? <span className="text-muted">{r.size} bytes</span> : null}
        <span className="min-w-0 truncate font-mono text-[12px] text-muted">
          {r.method} {r.url}
        </span>
      </div>
      {r.code ? (
        <p role="alert" data-testid="run-error" className="text-sm text-danger">
          {codeSentence(r.code, requestSentences)}
          {r.detail ? ` ${r.detail}` : ""}
        </p>
      ) : null}
      <Expectations checks={r.expects} />
      {r.headers.length > 0 ? (
        <section className="flex flex-col gap-1">
          <button
            type="button"
            aria-expanded={headersOpen}
            onClick={() => setHeadersOpen(!headersOpen)}
            className="inline-flex items-center gap-1 self-start text-[12px] font-medium uppercase tracking-wide text-muted"
          >
            {headersOpen ? <ChevronDown aria-hidden className="h-3 w-3" /> : <ChevronRight aria-hidden className="h-3 w-3" />}
            Headers ({r.headers.length})
          </button>
          {headersOpen ? (
            <dl className="grid grid-cols-[max-content_1fr] gap-x-3 font-mono text-[12.5px]">
              {r.headers.map((h, i) => (
                <div key={i} className="contents">
                  <dt className="text-muted">{h.name}</dt>
                  <dd className="break-all">{h.value}</dd>
                </div>
              ))}
            </dl>
          ) : null}
        </section>
      ) : null}
      {r.state !== "error" || r.body ? <Body body={r.body} truncated={r.bodyTruncated} /> : null}
    </div>
  );
}
