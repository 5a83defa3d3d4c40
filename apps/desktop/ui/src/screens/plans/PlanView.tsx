// One plan: its brief, the lead's work on it, the decisions it waits for,
// its tasks on a board by work state, the review of its change, merging and
// follow-ups. Every action is the plan route its state allows.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { ArrowLeft } from "lucide-react";
import { memo, useCallback, useId, useState, type FormEvent, type ReactNode } from "react";
import { Link, useNavigate, useParams } from "react-router-dom";
import { ApiError, errorText } from "../../api/errors";
import { planKeys, plansApi, type Plan, type TaskState } from "../../api/plans";
import { useCurrentProject } from "../../app/current";
import { Button } from "../../ui/button";
import { cx } from "../../ui/cx";
import { actionsFor, board, columns, statusLabel, type Card } from "./model";
import { usePlans } from "./live";
import { Review } from "./Review";

function Section({ title, children, label }: { title: string; children: ReactNode; label?: string }) {
  return (
    <section aria-label={label ?? title} className="flex flex-col gap-2 rounded-lg border border-line bg-panel p-4">
      <h2 className="text-sm font-semibold">{title}</h2>
      {children}
    </section>
  );
}

// A plan route called from a button: the list is read again after it, and
// a refusal is shown as the server's sentence beside the form, which keeps
// what the user typed.
function usePlanAction<A>(plan: Plan, fn: (a: A) => Promise<unknown>) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: fn,
    onSettled: () => {
      void qc.invalidateQueries({ queryKey: planKeys.plans(plan.project_id) });
      void qc.invalidateQueries({ queryKey: planKeys.mergeCheck(plan.id).slice(0, 3) });
    },
  });
}

function Refusal({ error }: { error: unknown }) {
  if (!error) return null;
  return (
    <p role="alert" className="text-[13px] text-danger">
      {errorText(error)}
    </p>
  );
}

function TextForm({ label, action, onSend, rows = 2, initial = "" }: {
  label: string;
  action: string;
  onSend: (text: string) => Promise<unknown>;
  rows?: number;
  initial?: string;
}) {
  const [text, setText] = useState(initial);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [sent, setSent] = useState(false);
  const id = useId();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!text.trim()) return;
    setBusy(true);
    setError(null);
    setSent(false);
    try {
      await onSend(text);
      setText("");
      setSent(true);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <form aria-label={label} onSubmit={submit} className="flex flex-col gap-1.5">
      <label htmlFor={id} className="text-[13px] font-medium">
        {label}
      </label>
      <textarea id={id} rows={rows} value={text} onChange={(e) => setText(e.target.value)} className="rounded-md border border-line bg-bg px-3 py-2 text-sm" />
      <div className="flex items-center gap-2">
        <Button type="submit" size="sm" disabled={busy || !text.trim()}>
          {action}
        </Button>
        {sent ? <span className="text-[13px] text-muted">Done.</span> : null}
      </div>
      <Refusal error={error} />
    </form>
  );
}

function briefGoal(brief: unknown): string {
  const g = (brief as { goal?: { text?: unknown } } | null)?.goal?.text;
  return typeof g === "string" ? g : "";
}

function Brief({ plan }: { plan: Plan }) {
  const editable = actionsFor(plan).has("edit_brief");
  const goal = briefGoal(plan.brief);
  const save = (text: string) => {
    const brief = (plan.brief && typeof plan.brief === "object" ? plan.brief : {}) as Record<string, unknown>;
    const prevGoal = (brief.goal && typeof brief.goal === "object" ? brief.goal : {}) as Record<string, unknown>;
    return plansApi.editBrief(plan.id, { ...brief, goal: { ...prevGoal, text } });
  };
  return (
    <Section title="Brief">
      {plan.request ? <p className="text-[13px] text-muted">Asked: {plan.request}</p> : null}
      {goal ? <p data-testid="brief-goal" className="text-sm">{goal}</p> : <p className="text-sm text-muted">The lead is writing the brief.</p>}
      {editable ? <BriefEditor key={goal} goal={goal} onSave={save} plan={plan} /> : null}
    </Section>
  );
}

function BriefEditor({ goal, onSave, plan }: { goal: string; onSave: (t: string) => Promise<unknown>; plan: Plan }) {
  const explore = usePlanAction(plan, () => plansApi.explore(plan.id));
  const qc = useQueryClient();
  return (
    <div className="flex flex-col gap-2">
      <TextForm
        label="Goal"
        action="Save brief"
        initial={goal}
        onSend={async (t) => {
          await onSave(t);
          await qc.invalidateQueries({ queryKey: planKeys.plans(plan.project_id) });
        }}
      />
      <div>
        <Button variant="primary" size="sm" onClick={() => explore.mutate(undefined)} disabled={explore.isPending}>
          Explore
        </Button>
      </div>
      <Refusal error={explore.error} />
    </div>
  );
}

function LeadWork({ plan }: { plan: Plan }) {
  const reasons = plan.validation?.reasons ?? [];
  const activity = plan.work?.activity;
  const closing = plan.work?.closing;
  return (
    <Section title="Lead">
      <p className="text-[13px]">
        The lead's exploration, validation and routing stream in{" "}
        <Link className="text-accent underline" to={`/chat/${encodeURIComponent(plan.thread_id)}`}>
          the plan's thread
        </Link>
        .
      </p>
      {plan.status === "exploring" || plan.status === "validating" || plan.status === "briefing" ? (
        <p role="status" className="text-[13px] text-muted">{statusLabel(plan.status)}…</p>
      ) : null}
      {activity?.step ? <p className="text-[13px] text-muted">Now: {activity.step}{activity.command ? ` — ${activity.command}` : ""}</p> : null}
      {reasons.length ? (
        <ul aria-label="Validation" className="list-disc pl-5 text-[13px] text-danger">
          {reasons.map((r) => <li key={r}>{r}</li>)}
        </ul>
      ) : null}
      {plan.error ? <p className="text-[13px] text-danger">{plan.error}</p> : null}
      {closing?.text ? <p className="whitespace-pre-wrap text-[13px]">{closing.text}</p> : null}
    </Section>
  );
}

function Decisions({ plan }: { plan: Plan }) {
  const needed = plan.plan?.decisions_needed ?? [];
  const decision = plan.work?.decision;
  const canDecide = actionsFor(plan).has("decide");
  const [answer, setAnswer] = useState("");
  const [answers, setAnswers] = useState<Record<string, string>>({});
  const decide = usePlanAction(plan, (o: string) => plansApi.decide(plan.id, o, o === "answer" ? answer : undefined));
  const decisions = usePlanAction(plan, () =>
    plansApi.decisions(plan.id, needed.map((d) => ({ id: d.id, answer: answers[d.id] ?? "" }))),
  );
  if (!canDecide && (needed.length === 0 || plan.status !== "ready")) return null;
  return (
    <Section title="Decisions">
      {canDecide && decision ? (
        <div data-testid="decision-card" className="flex flex-col gap-2 rounded-md border border-warn/50 p-3">
          <p className="text-sm font-medium">{decision.category ? sentence(statusLabel(decision.category)) : "A decision"}{decision.task_id ? ` · ${decision.task_id}` : ""}</p>
          {decision.detail ? <p className="whitespace-pre-wrap text-[13px]">{decision.detail}</p> : null}
          {decision.options?.includes("answer") ? (
            <>
              <label htmlFor="decision-answer" className="text-[13px] font-medium">Your answer</label>
              <input id="decision-answer" value={answer} onChange={(e) => setAnswer(e.target.value)} className="h-8 rounded-md border border-line bg-bg px-2 text-sm" />
            </>
          ) : null}
          <div className="flex gap-2">
            {(decision.options ?? []).map((o) => (
              <Button key={o} size="sm" variant={o === "stop" ? "danger" : "primary"} disabled={decide.isPending || (o === "answer" && !answer.trim())} onClick={() => decide.mutate(o)}>
                {optionLabel(o)}
              </Button>
            ))}
          </div>
          <Refusal error={decide.error} />
        </div>
      ) : null}
      {plan.status === "ready" && needed.length ? (
        <form aria-label="Open questions" className="flex flex-col gap-2" onSubmit={(e) => { e.preventDefault(); decisions.mutate(undefined); }}>
          {needed.map((d) => (
            <div key={d.id} className="flex flex-col gap-1">
              <label htmlFor={`q-${d.id}`} className="text-[13px] font-medium">{d.question ?? d.id}</label>
              {d.options?.length ? (
                <select id={`q-${d.id}`} value={answers[d.id] ?? ""} onChange={(e) => setAnswers({ ...answers, [d.id]: e.target.value })} className="h-8 rounded-md border border-line bg-bg px-2 text-sm">
                  <option value="">Choose…</option>
                  {d.options.map((o) => <option key={o} value={o}>{o}</option>)}
                </select>
              ) : (
                <input id={`q-${d.id}`} value={answers[d.id] ?? ""} onChange={(e) => setAnswers({ ...answers, [d.id]: e.target.value })} className="h-8 rounded-md border border-line bg-bg px-2 text-sm" />
              )}
            </div>
          ))}
          <div><Button type="submit" size="sm">Send answers</Button></div>
          <Refusal error={decisions.error} />
        </form>
      ) : null}
    </Section>
  );
}

const optionLabels: Record<string, string> = {
  retry: "Retry",
  stop: "Stop the plan",
  answer: "Answer",
  ask_lead_to_replan: "Ask the lead to replan",
};

function sentence(s: string): string {
  return s ? s[0]!.toUpperCase() + s.slice(1) : s;
}

function optionLabel(o: string): string {
  return optionLabels[o] ?? o.replace(/_/g, " ");
}

// A card draws again only when its task's state or selection changes: a
// task move leaves the other tasks' records as they were.
const TaskCard = memo(function TaskCard({ card, selected, onOpen }: { card: Card; selected: boolean; onOpen: (id: string) => void }) {
  const s = card.state;
  return (
    <button
      type="button"
      data-testid="task-card"
      data-task={card.task.id}
      aria-pressed={selected}
      onClick={() => onOpen(card.task.id)}
      className={cx("flex w-full flex-col gap-1 rounded-md border bg-bg p-2 text-left", selected ? "border-accent" : "border-line hover:border-muted")}
    >
      <span className="text-[12px] text-muted">{card.task.id}{s?.worker_id ? ` · ${s.worker_id}` : ""}{s && s.round > 0 ? ` · round ${s.round}` : ""}</span>
      <span className="text-[13px] font-medium">{card.task.title ?? card.task.id}</span>
      {s?.evidence?.blocked_reason ? <span className="text-[12px] text-danger">{s.evidence.blocked_reason}</span> : null}
      {s?.evidence?.waiting ? <span className="text-[12px] text-muted">waiting: {s.evidence.waiting}</span> : null}
    </button>
  );
}, (a, b) => a.card.task === b.card.task && a.card.state === b.card.state && a.selected === b.selected && a.onOpen === b.onOpen);

function Board({ plan, open, onOpen }: { plan: Plan; open: string | null; onOpen: (id: string) => void }) {
  const cards = board(plan);
  return (
    <div role="region" aria-label="Board" className="grid grid-cols-6 gap-2">
      {columns.map((c) => (
        <div key={c.id} data-testid={`column-${c.id}`} className="flex min-h-24 flex-col gap-1.5 rounded-md bg-raised p-2">
          <h3 className="text-[12px] font-medium uppercase tracking-wide text-muted">
            {c.title} <span className="font-normal">{cards.get(c.id)!.length}</span>
          </h3>
          {cards.get(c.id)!.map((card) => (
            <TaskCard key={card.task.id} card={card} selected={open === card.task.id} onOpen={onOpen} />
          ))}
        </div>
      ))}
    </div>
  );
}

function text(v: unknown): string {
  if (v === undefined || v === null || v === "") return "";
  return typeof v === "string" ? v : JSON.stringify(v, null, 2);
}

function TaskDetail({ plan, taskId }: { plan: Plan; taskId: string }) {
  const task = plan.plan?.tasks?.find((t) => t.id === taskId);
  const state: TaskState | undefined = plan.tasks?.find((t) => t.task_id === taskId);
  const report = state?.dev_report as { summary?: string } | undefined;
  const qa = state?.evidence?.qa;
  const shots = Array.isArray(qa?.screenshots) ? qa.screenshots : [];
  const checks = text(state?.evidence?.checks);
  return (
    <Section title={`${taskId}: ${task?.title ?? ""}`} label="Task">
      {task?.goal ? <p className="text-[13px]">{task.goal}</p> : null}
      <p className="text-[13px]">
        State: <span data-testid="task-state">{state?.status ?? "pending"}</span>. Its runs stream in{" "}
        <Link className="text-accent underline" to={`/chat/${encodeURIComponent(plan.thread_id)}`}>the plan's thread</Link>.
      </p>
      {report?.summary ? <p className="text-[13px]">Developer: {report.summary}</p> : null}
      {checks ? (
        <details>
          <summary className="cursor-pointer text-[13px] font-medium">Checks output</summary>
          <pre className="max-h-64 overflow-auto whitespace-pre-wrap rounded bg-raised p-2 font-mono text-[12px]">{checks}</pre>
        </details>
      ) : null}
      {qa ? (
        <div data-testid="qa-evidence" className="text-[13px]">
          QA: {qa.verdict ?? "—"}{qa.summary ? ` — ${qa.summary}` : ""}
          {shots.length ? <ul className="list-disc pl-5">{shots.map((s) => <li key={String(s)} className="font-mono text-[12px]">{String(s)}</li>)}</ul> : null}
        </div>
      ) : null}
      <h3 className="text-[13px] font-semibold">Lane diff</h3>
      <Review plan={plan} commits={state?.commits ?? []} lane={taskId} />
    </Section>
  );
}

function Merge({ plan }: { plan: Plan }) {
  const check = useQuery({
    queryKey: planKeys.mergeCheck(plan.id, `${plan.status}:${plan.work?.merged?.commit ?? ""}`),
    queryFn: () => plansApi.mergeCheck(plan.id),
    // The check takes a claim on the plan for a moment; one that meets
    // another claim (the team's own work, another check) is asked again,
    // for as long as the team's last steps can take on a busy machine.
    retry: (n, e) => e instanceof ApiError && e.code === "plan_state" && n < 40,
    retryDelay: 500,
  });
  const merge = usePlanAction(plan, () => plansApi.merge(plan.id));
  const merged = plan.work?.merged;
  const conflict = merge.error instanceof ApiError && merge.error.code === "merge_conflict" ? mergeFiles(merge.error) : null;
  return (
    <Section title="Merge">
      {merged ? (
        <p data-testid="merged" className="text-[13px]">Merged into {plan.work?.base_branch || "the checkout"} as <span className="font-mono">{merged.commit.slice(0, 10)}</span>.</p>
      ) : (
        <>
          <p data-testid="merge-check" className="text-[13px]">
            {check.data ? (check.data.ok ? `Ready to merge into ${check.data.branch ?? "the checkout"}.` : mergeReason(check.data.reason)) : check.error ? errorText(check.error) : "Checking…"}
          </p>
          {check.data?.detail?.files?.length ? (
            <FileList label={check.data.reason === "merge_conflict" ? "Conflicting files" : "Files in the way"} files={check.data.detail.files} />
          ) : null}
          <div className="flex gap-2">
            <Button variant="primary" size="sm" disabled={merge.isPending || !check.data?.ok} onClick={() => merge.mutate(undefined)}>Merge</Button>
            <Button size="sm" disabled={check.isFetching} onClick={() => void check.refetch()}>Check again</Button>
          </div>
          {conflict ? (
            <div role="alert" className="text-[13px] text-danger">
              The merge conflicts with the checkout; nothing was changed.
              <FileList label="Conflicting files" files={conflict} />
            </div>
          ) : (
            <Refusal error={merge.error} />
          )}
        </>
      )}
    </Section>
  );
}

const mergeReasons: Record<string, string> = {
  plan_not_verified: "The plan is not verified yet.",
  already_merged: "The plan is merged already.",
  checkout_dirty: "The checkout has changes of its own to these files: commit or put them away first.",
  merge_conflict: "The plan's change conflicts with the checkout in these files.",
};

function mergeReason(reason: string | undefined): string {
  return (reason && mergeReasons[reason]) || sentence(statusLabel(reason ?? "not ready")) + ".";
}

function mergeFiles(e: ApiError): string[] {
  const files = (e.body as { detail?: { files?: unknown } } | undefined)?.detail?.files;
  return Array.isArray(files) ? files.map(String) : [];
}

function FileList({ label, files }: { label: string; files: string[] }) {
  return (
    <ul aria-label={label} className="list-disc pl-5 font-mono text-[12px]">
      {files.map((f) => <li key={f}>{f}</li>)}
    </ul>
  );
}

function Controls({ plan }: { plan: Plan }) {
  const a = actionsFor(plan);
  const start = usePlanAction(plan, () => plansApi.start(plan.id));
  const dequeue = usePlanAction(plan, () => plansApi.dequeue(plan.id));
  const cancel = usePlanAction(plan, () => plansApi.cancel(plan.id));
  const auto = usePlanAction(plan, (p: { auto_relay?: boolean | null; auto_approve?: boolean | null }) => plansApi.automation(plan.id, p));
  const err = start.error ?? dequeue.error ?? cancel.error ?? auto.error;
  const relay = plan.automation?.auto_relay;
  const approve = plan.automation?.auto_approve;
  return (
    <div className="flex flex-col gap-2">
      <div className="flex flex-wrap items-center gap-2">
        {a.has("start") ? <Button variant="primary" onClick={() => start.mutate(undefined)} disabled={start.isPending}>Start</Button> : null}
        {a.has("dequeue") ? <Button onClick={() => dequeue.mutate(undefined)}>Dequeue</Button> : null}
        {a.has("cancel") ? <Button variant="danger" onClick={() => cancel.mutate(undefined)} disabled={cancel.isPending}>Cancel plan</Button> : null}
        {a.has("automation") ? (
          <>
            <label className="ml-2 flex items-center gap-1.5 text-[13px]">
              <input type="checkbox" checked={relay === true} onChange={(e) => auto.mutate({ auto_relay: e.target.checked })} />
              Relay to the lead on its own
            </label>
            <label className="flex items-center gap-1.5 text-[13px]">
              <input type="checkbox" checked={approve === true} onChange={(e) => auto.mutate({ auto_approve: e.target.checked })} />
              Approve on its own
            </label>
          </>
        ) : null}
      </div>
      <Refusal error={err} />
    </div>
  );
}

function LeadChange({ plan }: { plan: Plan }) {
  const lead = plan.team_snapshot?.workers?.find((w) => w.role === "lead");
  const [provider, setProvider] = useState(lead?.provider ?? "claude");
  const [model, setModel] = useState(lead?.model ?? "");
  const [effort, setEffort] = useState(lead?.effort ?? "");
  const change = usePlanAction(plan, () => plansApi.lead(plan.id, provider, model, effort));
  return (
    <form aria-label="Change lead" className="flex flex-wrap items-end gap-2" onSubmit={(e) => { e.preventDefault(); change.mutate(undefined); }}>
      {([["Lead provider", provider, setProvider], ["Lead model", model, setModel], ["Lead effort", effort, setEffort]] as const).map(([l, v, set]) => (
        <label key={l} className="flex flex-col gap-1 text-[13px] font-medium">
          {l}
          <input value={v} onChange={(e) => set(e.target.value)} className="h-8 w-36 rounded-md border border-line bg-bg px-2 text-sm font-normal" />
        </label>
      ))}
      <Button type="submit" size="sm" disabled={change.isPending}>Change lead</Button>
      <Refusal error={change.error} />
    </form>
  );
}

export default function PlanView() {
  const { planId } = useParams();
  const project = useCurrentProject();
  const plans = usePlans(project?.id ?? null);
  const navigate = useNavigate();
  const [open, setOpen] = useState<string | null>(null);
  const toggle = useCallback((id: string) => setOpen((o) => (o === id ? null : id)), []);
  const qc = useQueryClient();
  const plan = plans.data?.plans.find((p) => p.id === planId);
  if (plans.isPending) return <p className="p-8 text-sm text-muted">Loading the plan…</p>;
  if (!plan) {
    return (
      <div className="p-8 text-sm">
        <p>There is no such plan in this project.</p>
        <Link className="text-accent underline" to="/team">Back to the plans</Link>
      </div>
    );
  }
  const a = actionsFor(plan);
  const planCommits = (plan.work?.commits ?? []).map((c) => c.sha);
  return (
    <div className="mx-auto flex w-full max-w-7xl flex-col gap-4 px-8 py-6">
      <header className="flex items-center gap-3">
        <Link to="/team" aria-label="Back to the plans" className="rounded p-1 text-muted hover:bg-raised hover:text-fg">
          <ArrowLeft aria-hidden className="h-4 w-4" />
        </Link>
        <h1 className="min-w-0 flex-1 truncate text-xl font-semibold">{plan.plan?.summary || plan.request || "Plan"}</h1>
        <span data-testid="plan-state" className="rounded-full bg-raised px-2.5 py-0.5 text-[13px]">{statusLabel(plan.status)}</span>
      </header>
      <Controls plan={plan} />
      <div className="grid grid-cols-2 gap-4">
        <Brief plan={plan} />
        <LeadWork plan={plan} />
      </div>
      <Decisions plan={plan} />
      {a.has("merge") || plan.work?.merged ? <Merge plan={plan} /> : null}
      {plan.plan?.tasks?.length ? (
        <Section title="Tasks">
          <Board plan={plan} open={open} onOpen={toggle} />
        </Section>
      ) : null}
      {open ? <TaskDetail plan={plan} taskId={open} /> : null}
      {planCommits.length ? (
        <Section title="The plan's change" label="Plan diff">
          <Review plan={plan} commits={planCommits} />
        </Section>
      ) : null}
      <div className="grid grid-cols-2 gap-4">
        {a.has("message") ? (
          <Section title="Message the lead">
            <TextForm label="Message to the lead" action="Send" onSend={(t) => plansApi.message(plan.id, t)} />
          </Section>
        ) : null}
        {a.has("revise") ? (
          <Section title="Revise">
            <TextForm label="What to change in the plan" action="Revise" onSend={(t) => plansApi.revise(plan.id, t)} />
          </Section>
        ) : null}
        {a.has("followup") ? (
          <Section title="Follow-up">
            <TextForm
              label="What else to do"
              action="Ask for a follow-up"
              onSend={async (t) => {
                // A merged plan's branch is gone: more work is a new plan of
                // the same thread; an unmerged one takes it as a new task.
                const next = plan.work?.merged ? await plansApi.createPlan(plan.thread_id, t) : await plansApi.followup(plan.id, t);
                await qc.invalidateQueries({ queryKey: planKeys.plans(plan.project_id) });
                if (next.id && next.id !== plan.id) navigate(`/team/plans/${encodeURIComponent(next.id)}`);
              }}
            />
          </Section>
        ) : null}
        {a.has("lead") ? (
          <Section title="Lead">
            <LeadChange plan={plan} />
          </Section>
        ) : null}
      </div>
    </div>
  );
}
