// The pieces of a run in the thread view: the user's message, the agent's
// text, tool calls, permission and approval cards, thinking, the run's end.
import { useMutation, useQuery } from "@tanstack/react-query";
import { Brain, ChevronDown, ChevronRight, CircleStop, FileText, Paperclip, Wrench } from "lucide-react";
import { lazy, memo, Suspense, useState } from "react";
import { api, keys } from "../../api/client";
import { errorText } from "../../api/errors";
import type { Provider } from "../../api/types";
import { Button } from "../../ui/button";
import { cx } from "../../ui/cx";
import { AttachmentImage } from "./attachments";
import { agentOptions } from "./providers";
import type { PermissionItem, ReasoningItem, RunView, TextItem, ToolItem } from "./reducer";
import { isTerminal } from "./reducer";

const Markdown = lazy(() => import("./Markdown"));

// Tool output longer than this is cut in the card; the whole text comes from the server.
const shownOutput = 4000;

export const UserMessage = memo(function UserMessage({ text, attachments }: { text: string; attachments: RunView["attachments"] }) {
  return (
    <div className="ml-auto flex max-w-[80%] flex-col items-end gap-1.5" data-testid="user-message">
      <div className="rounded-lg bg-accent/10 px-3.5 py-2 text-sm whitespace-pre-wrap break-words">{text}</div>
      {attachments.length ? (
        <ul className="flex flex-wrap justify-end gap-1.5" aria-label="Attachments">
          {attachments.map((a) =>
            a.kind === "image" ? (
              <li key={a.id}>
                <AttachmentImage id={a.id} name={a.name} />
              </li>
            ) : (
              <li key={a.id} className="flex items-center gap-1 rounded border border-line bg-panel px-2 py-1 text-[12px]">
                <Paperclip aria-hidden className="h-3 w-3" />
                {a.name}
              </li>
            ),
          )}
        </ul>
      ) : null}
    </div>
  );
});

// Splits text at blank lines outside code fences: while a part streams only
// its last block changes, so only that block is parsed again.
export function blocks(text: string): string[] {
  const out: string[] = [];
  let fence = false;
  let start = 0;
  const lines = text.split("\n");
  let at = 0;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    if (/^\s*(```|~~~)/.test(line)) fence = !fence;
    at += line.length + 1;
    if (!fence && line.trim() === "" && i + 1 < lines.length && lines[i + 1]!.trim() !== "" && !/^\s{0,3}([-*+]|\d+[.)])\s/.test(lines[i + 1]!)) {
      out.push(text.slice(start, at));
      start = at;
    }
  }
  out.push(text.slice(start));
  return out;
}

export const AgentText = memo(function AgentText({ item }: { item: TextItem }) {
  const parts = blocks(item.text);
  return (
    <div data-testid="agent-text" className="max-w-[90%]">
      <Suspense fallback={<div className="text-sm whitespace-pre-wrap">{item.text}</div>}>
        {parts.map((b, i) => (
          <Markdown key={i} text={b} />
        ))}
      </Suspense>
    </div>
  );
});

export const Thinking = memo(function Thinking({ item }: { item: ReasoningItem }) {
  return (
    <details className="max-w-[90%] text-[13px] text-muted">
      <summary className="flex cursor-pointer items-center gap-1.5">
        <Brain aria-hidden className={cx("h-3.5 w-3.5", item.active && "animate-pulse")} />
        {item.active ? "Thinking…" : "Thought"}
        {item.tokens !== null ? ` (about ${item.tokens} tokens)` : null}
      </summary>
      <p className="mt-1 pl-5">The agent's reasoning is not shown by its tool; only its length is known.</p>
    </details>
  );
});

function argsText(t: ToolItem): string {
  if (t.args) {
    const cmd = t.args.command;
    if (typeof cmd === "string" && Object.keys(t.args).length === 1) return cmd;
    return JSON.stringify(t.args, null, 2);
  }
  return t.argsText;
}

export const ToolCard = memo(function ToolCard({ runId, item }: { runId: string; item: ToolItem }) {
  const [open, setOpen] = useState(false);
  const [whole, setWhole] = useState(false);
  const full = useQuery({
    queryKey: ["runs", runId, "tools", item.id, "output"],
    queryFn: () => api.toolOutput(runId, item.id),
    enabled: whole,
    staleTime: Infinity,
  });
  const input = argsText(item);
  const long = item.truncated || item.output.length > shownOutput;
  const output = whole && full.data ? full.data.output : item.output.slice(0, shownOutput);
  const label = `${item.name}${input && !input.includes("\n") ? `: ${input}` : ""}`;
  return (
    <section data-testid="tool-card" aria-label={`Tool ${item.name}`} className="max-w-[90%] rounded-md border border-line bg-panel text-[13px]">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex w-full items-center gap-2 px-3 py-2 text-left"
      >
        {open ? <ChevronDown aria-hidden className="h-3.5 w-3.5" /> : <ChevronRight aria-hidden className="h-3.5 w-3.5" />}
        <Wrench aria-hidden className="h-3.5 w-3.5 text-muted" />
        <span className="min-w-0 flex-1 truncate font-mono text-[12px]">{label}</span>
        <span
          data-testid="tool-status"
          className={cx(
            "shrink-0 text-[12px]",
            item.status === "ok" && "text-ok",
            item.status === "error" && "text-danger",
            item.status === "running" && "text-muted",
          )}
        >
          {item.status === "running" ? "running" : item.status === "ok" ? "done" : "failed"}
          {item.exitCode !== null ? ` · exit ${item.exitCode}` : ""}
        </span>
      </button>
      {open ? (
        <div className="flex flex-col gap-2 border-t border-line px-3 py-2">
          {input ? (
            <div>
              <div className="text-[11px] font-medium uppercase tracking-wide text-muted">Input</div>
              <pre className="mt-1 max-h-60 overflow-auto whitespace-pre-wrap break-words font-mono text-[12px]">{input}</pre>
            </div>
          ) : null}
          <div>
            <div className="text-[11px] font-medium uppercase tracking-wide text-muted">Output</div>
            <pre data-testid="tool-output" className="mt-1 max-h-80 overflow-auto whitespace-pre-wrap break-words font-mono text-[12px]">
              {output || (item.status === "running" ? "…" : "(no output)")}
            </pre>
            {long && !whole ? (
              <Button size="sm" variant="ghost" onClick={() => setWhole(true)}>
                <FileText aria-hidden className="h-3.5 w-3.5" />
                Show the whole output
              </Button>
            ) : null}
            {full.error ? <p role="alert" className="text-danger">{errorText(full.error)}</p> : null}
          </div>
        </div>
      ) : null}
    </section>
  );
});

// Runs and tools the user allowed for the rest of a run: later requests of
// the same tool in that run are answered without asking again.
const alwaysAllowed = new Set<string>();
export const allowedKey = (runId: string, tool: string) => `${runId}\u0000${tool}`;
export function isAlwaysAllowed(runId: string, tool: string): boolean {
  return alwaysAllowed.has(allowedKey(runId, tool));
}

interface Detail {
  kind?: string;
  [member: string]: unknown;
}

function parseDetail(text: string): Detail | null {
  if (!text.startsWith("{")) return null;
  try {
    const v = JSON.parse(text) as unknown;
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Detail) : null;
  } catch {
    return null;
  }
}

function DetailList({ detail }: { detail: Detail }) {
  const entries = Object.entries(detail).filter(([k, v]) => k !== "kind" && v !== "" && v !== null && v !== undefined);
  if (!entries.length) return null;
  return (
    <dl className="grid grid-cols-[8rem_1fr] gap-x-3 gap-y-1 text-[12px]">
      {entries.map(([k, v]) => (
        <div key={k} className="contents">
          <dt className="text-muted">{k}</dt>
          <dd className="whitespace-pre-wrap break-words font-mono">{typeof v === "string" ? v : JSON.stringify(v, null, 2)}</dd>
        </div>
      ))}
    </dl>
  );
}

export function PermissionCard({ run, item, providers }: { run: RunView; item: PermissionItem; providers: Provider[] }) {
  const detail = parseDetail(item.detail);
  const approval = item.id.startsWith("browser:");
  const agent = detail?.kind === "terminal.agent";
  const [sel, setSel] = useState(() => ({
    provider: typeof detail?.provider === "string" ? detail.provider : "",
    model: typeof detail?.model === "string" ? detail.model : "",
    effort: typeof detail?.effort === "string" ? detail.effort : "",
  }));
  const answer = useMutation({
    mutationFn: ({ decision, values }: { decision: string; values?: Record<string, unknown> }) =>
      api.answerPermission(run.id, item.id, decision, values),
  });
  const open = item.decision === null && !isTerminal(run.status) && item.supported;
  const send = (choice: "once" | "always" | "deny") => {
    if (choice === "deny") return answer.mutate({ decision: "deny" });
    if (choice === "always") {
      if (approval) return answer.mutate({ decision: "allow_origin" });
      alwaysAllowed.add(allowedKey(run.id, item.tool || item.summary));
    }
    const changed =
      agent && (sel.provider !== detail?.provider || sel.model !== (detail?.model ?? "") || sel.effort !== (detail?.effort ?? ""));
    answer.mutate({ decision: "allow", values: changed ? sel : undefined });
  };
  const options = agentOptions(providers);
  const models = options.find((o) => o.id === sel.provider)?.models ?? [];
  const efforts = models.find((m) => m.id === sel.model)?.efforts ?? [];
  const title = approval ? (detail?.kind === "terminal.run" ? "Run a command in a terminal?" : detail?.kind === "terminal.agent" ? "Start an agent in a terminal?" : `Allow ${item.summary}?`) : `Allow ${item.tool || item.summary}?`;
  return (
    <section
      data-testid="permission-card"
      aria-label={approval ? "Approval" : "Permission request"}
      className={cx("max-w-[90%] rounded-md border p-3 text-[13px]", open ? "border-warn bg-warn/5" : "border-line bg-panel")}
    >
      <div className="font-medium">{title}</div>
      {detail ? (
        <div className="mt-2">
          <DetailList detail={agent ? { ...detail, provider: undefined, model: undefined, effort: undefined } : detail} />
        </div>
      ) : item.detail ? (
        <pre className="mt-1 max-h-48 overflow-auto whitespace-pre-wrap break-words font-mono text-[12px]">{item.detail}</pre>
      ) : null}
      {agent && open ? (
        <div className="mt-2 flex flex-wrap gap-2">
          <label className="flex items-center gap-1">
            Agent
            <select className="h-7 rounded border border-line bg-panel px-1" value={sel.provider} onChange={(e) => setSel({ provider: e.target.value, model: "", effort: "" })}>
              {options.map((o) => (
                <option key={o.id} value={o.id}>{o.id}</option>
              ))}
            </select>
          </label>
          <label className="flex items-center gap-1">
            Model
            <select className="h-7 rounded border border-line bg-panel px-1" value={sel.model} onChange={(e) => setSel({ ...sel, model: e.target.value, effort: "" })}>
              <option value="">default</option>
              {models.map((m) => (
                <option key={m.id} value={m.id}>{m.name || m.id}</option>
              ))}
            </select>
          </label>
          <label className="flex items-center gap-1">
            Effort
            <select className="h-7 rounded border border-line bg-panel px-1" value={sel.effort} onChange={(e) => setSel({ ...sel, effort: e.target.value })}>
              <option value="">default</option>
              {efforts.map((x) => (
                <option key={x.id} value={x.id}>{x.id}</option>
              ))}
            </select>
          </label>
        </div>
      ) : null}
      {open ? (
        <div className="mt-3 flex flex-wrap gap-2">
          <Button size="sm" variant="primary" disabled={answer.isPending} onClick={() => send("once")}>
            Allow once
          </Button>
          <Button size="sm" disabled={answer.isPending} onClick={() => send("always")}>
            Always for this run
          </Button>
          <Button size="sm" variant="ghost" disabled={answer.isPending} onClick={() => send("deny")}>
            Deny
          </Button>
        </div>
      ) : (
        <p data-testid="permission-outcome" className="mt-1 text-muted">
          {item.decision === null
            ? item.supported
              ? "Waiting for the run."
              : "The agent's tool refused this on its own."
            : item.decision === "expired"
              ? "Not answered before the run ended."
              : `${item.decision === "deny" ? "Denied" : "Allowed"}${item.by === "cancel" ? " (the run ended)" : item.by === "auto" ? " automatically" : ""}.`}
        </p>
      )}
      {answer.error ? <p role="alert" className="mt-1 text-danger">{errorText(answer.error)}</p> : null}
    </section>
  );
}

const statusText: Record<string, string> = {
  accepted: "Starting…",
  running: "Working…",
  completed: "Done",
  failed: "Failed",
  cancelled: "Cancelled",
  interrupted: "Interrupted",
  unknown: "Ended without a report",
};

function MemoryIndicator({ runId }: { runId: string }) {
  const [open, setOpen] = useState(false);
  const memory = useQuery({ queryKey: keys.runMemory(runId), queryFn: () => api.runMemory(runId), enabled: open });
  return (
    <span className="relative">
      <button type="button" className="underline decoration-dotted" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        memory
      </button>
      {open ? (
        <span role="dialog" aria-label="What the run was given from memory" className="absolute bottom-6 left-0 z-10 w-80 rounded-md border border-line bg-panel p-2 text-fg shadow-lg">
          {memory.isPending ? "Reading…" : memory.error ? errorText(memory.error) : memory.data?.citations.length ? (
            <ul className="flex flex-col gap-1">
              {memory.data.citations.map((c, i) => (
                <li key={i} className="break-words font-mono text-[11px]">
                  {typeof c.text === "string" ? c.text : typeof c.title === "string" ? c.title : JSON.stringify(c)}
                </li>
              ))}
            </ul>
          ) : (
            "The run was given nothing from memory."
          )}
        </span>
      ) : null}
    </span>
  );
}

// The footer redraws only when what it shows changes, not with every delta.
const sameFooter = (a: { run: RunView }, b: { run: RunView }) =>
  a.run.id === b.run.id &&
  a.run.status === b.run.status &&
  a.run.cancelRequested === b.run.cancelRequested &&
  a.run.usage === b.run.usage &&
  a.run.failure === b.run.failure &&
  a.run.provider === b.run.provider &&
  a.run.model === b.run.model;

export const RunFooter = memo(function RunFooter({ run }: { run: RunView }) {
  const cancel = useMutation({ mutationFn: () => api.cancelRun(run.id) });
  const live = !isTerminal(run.status);
  const u = run.usage;
  return (
    <div data-testid="run-footer" data-status={run.status} className="flex flex-wrap items-center gap-3 text-[12px] text-muted">
      <span data-testid="run-status" className={cx(run.status === "failed" && "text-danger", live && "animate-pulse")}>
        {run.cancelRequested && live ? "Stopping…" : statusText[run.status]}
        {run.failure ? `: ${run.failure.detail || run.failure.code.replace(/_/g, " ")}` : ""}
      </span>
      {run.provider ? <span>{run.provider}{run.model ? ` · ${run.model}` : ""}</span> : null}
      {u ? (
        <span data-testid="run-usage">
          {u.inputTokens !== null || u.outputTokens !== null ? `${u.inputTokens ?? "?"} in · ${u.outputTokens ?? "?"} out` : ""}
          {u.costUsd !== null ? ` · $${u.costUsd.toFixed(4)}` : ""}
        </span>
      ) : null}
      <MemoryIndicator runId={run.id} />
      {live ? (
        <Button size="sm" variant="ghost" onClick={() => cancel.mutate()} disabled={cancel.isPending || run.cancelRequested}>
          <CircleStop aria-hidden className="h-3.5 w-3.5" />
          Stop
        </Button>
      ) : null}
      {cancel.error ? <span role="alert" className="text-danger">{errorText(cancel.error)}</span> : null}
    </div>
  );
}, sameFooter);
