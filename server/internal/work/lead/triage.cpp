// Triage of user notes and the lead slot's life: a note to "lead" or "auto"
// while the plan works is triaged by a short lead run, one note at a time,
// oldest first, in the slot lead routing shares. This file also watches the
// slot's run (routing or triage) for failures and budget, pauses the slot
// when the user must step in, and stops it when the plan is cancelled or the
// runner is lost. All under mu_.
#include "common/contract/payloads.h"
#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/plans/leadtext/leadtext.h"
#include "server/internal/runs/errors.h"
#include "server/internal/work/engine/internal.h"
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lead/lead.h"

namespace morvalix::work {

namespace {

// The routes named here have to agree with those that reports::Triage() accepts and applyTriage()
// carries out. The text says reviewer; leadTriageContract() swaps the word for pipeline 2.
constexpr std::string_view kLeadTriageV2 =
    "Output contract (lead-triage.v2, fixed by the app):\n"
    "Write note and reply in the language of the user's note; do not translate it. Keep code, identifiers, file "
    "paths, commands, test profiles and JSON keys as they are.\n"
    "Triage the user's note against the brief and the current task definitions, statuses and assignees. Work "
    "read-only and do not produce a replacement plan.\n"
    "Return exactly one fenced JSON block with one of:\n"
    "{\"route\":\"developer\",\"worker_id\":\"<developer or custom worker id>\",\"note\":\"...\"}\n"
    "{\"route\":\"reviewer\",\"note\":\"...\"}\n"
    "{\"route\":\"replan\",\"note\":\"...\"}\n"
    "{\"route\":\"none\",\"reply\":\"...\"}\n"
    "Use only an unpaused developer or custom worker of the supplied team. Replan only the remaining work: running "
    "lanes finish and done tasks stay fixed. No other fields. A note is non-empty and at most 8000 characters.\n";

// Goes on searching behind the inserted text, so a replacement that contains the pattern is not
// replaced again: a to aa turns aba into aabaa. The pattern must not be empty, since an empty one
// matches at every position.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

// Other pipelines get the fixed text plus the question policy. For pipeline 2 every reviewer in
// that whole text, the policy included, becomes qa, and the analyst route is added last.
std::string leadTriageContract(std::int64_t pipeline) {
  std::string text = std::string(kLeadTriageV2) + std::string(plans::leadtext::question_policy());
  if (pipeline != 2) return text;
  return replaceAll(std::move(text), "reviewer", "qa") +
         "\nPipeline 2 also permits {\"route\":\"analyst\",\"note\":\"...\"}. Honour handoff_to. Analyst/QA notes go "
         "to the next corresponding run.";
}

// Returns the first note in stored order that is in triage, or null when there is none. The
// pointer leads into the plan's own message list, so callers copy the note or look it up again
// after steps that may change the list.
store::PlanMessage* Lead::triagingNote(Tx& x) {
  if (!x.p.messages) return nullptr;
  for (auto& m : *x.p.messages) {
    if (m.status == store::kMessageTriaging) return &m;
  }
  return nullptr;
}

Result<void> Lead::dispatchTriages(const Context& ctx, Held& held, Scheduled& plans) {
  // Taken once and not renewed: after mu_ has been given up a single time, each later plan in this
  // pass is loaded again before use.
  const std::uint64_t loaded_at = s_.unlocks_;
  for (auto& sp : plans) {
    // A lead's memory query gives mu_ up: the plans loaded before it may
    // have moved on meanwhile.
    if (s_.unlocks_ != loaded_at) {
      auto fresh = s_.load(ctx, sp.x->p.id);
      if (!fresh) return fail(fresh.error());
      sp.x = std::move(*fresh);
      if (!sp.x->p.work || planEnded(sp.x->p.status)) continue;
    }
    Tx x(held, *sp.x);
    x.c = &x.pc.plan;
    if (auto r = routeFinishedNotes(ctx, x); !r) return r;
    if (auto r = startTriage(ctx, x); !r) {
      // A stale transaction ends the work on this plan alone and the pass goes on; any other error
      // ends the pass for the plans behind it too.
      if (x.stale) continue;
      return r;
    }
  }
  return {};
}

// Starts the slot's next run if there is one to start, and otherwise returns success without a
// change, so it may be called at any time. A pending start-up retry or a pause holds the slot, a
// blocked task goes before notes, and a run already under way keeps the next one out.
Result<void> Lead::startTriage(const Context& ctx, Tx& x) {
  TriageState& slot = x.pc.triage;
  if (x.pc.startup_retries.contains("triage") || slot.interrupted) return {};
  if (slot.block) return startRouting(ctx, x);
  store::PlanMessage* found = triagingNote(x);
  if (found == nullptr || !x.p.work || !slot.run_id.empty() || !s_.handOff(&StageHandoffs::runnerReady, x.held)) {
    return {};
  }
  // Copied because the memory query below can give mu_ up, and the pointer leads into the plan's
  // message list.
  const store::PlanMessage note = *found;
  // A new note starts with a clean slot. The same note keeps its attempts and last error, so a
  // retry is still counted as one and can tell the lead what was wrong.
  if (slot.message_id != note.id) {
    slot = TriageState{};
    slot.message_id = note.id;
  }
  x.c = &x.pc.plan;
  // Counts the run about to start: with 39 used, it asks whether 40 still fits. observeTriage()
  // passes the plain count, as its run is already included.
  if (overBudget(x, x.p.work->runs_used + 1)) return pauseTriage(ctx, x, "budget", "plan_budget_exhausted");
  auto settings = s_.opts_.Store->AgentSettings(ctx);
  if (!settings) return fail(settings.error());
  const store::Worker* found_lead = workerIDOrRole(x.team(), "lead");
  // Without a lead in the team the run starts from an empty worker, with no id, provider or model
  // set.
  const store::Worker lead = found_lead ? *found_lead : store::Worker{};

  json::Writer tasks;
  tasks.begin_array();
  for (const auto& t : x.p.tasks.value_or(std::vector<store::AgentTask>{})) store::write_json(tasks, t);
  tasks.end_array();
  plans::leadtext::TriagePlan shown{x.p.brief, x.p.plan, tasks.take(), x.team().team.workers};

  runs::RoleStart s;
  s.Role = "lead";
  s.Fresh = true;
  s.UserMessages = routedUserMessages(x, note);
  s.Worker = lead;
  s.ThreadID = x.p.thread_id;
  s.PlanID = x.p.id;
  s.WorkerID = lead.id;
  s.TaskID = x.p.id + ":triage";
  s.Attachments = x.p.request_attachments;
  s.Attachments.insert(s.Attachments.end(), note.attachments.begin(), note.attachments.end());
  s.Instructions = leadTriageContract(x.p.pipeline);
  // The error is empty on the first try; on the second it holds the reason the last answer was
  // refused.
  s.Text = plans::leadtext::Triage(shown, note.text, slot.error);
  s.Provider = lead.provider;
  s.Model = lead.model;
  s.Effort = lead.effort;
  s.Cwd = x.p.work->worktree;
  s.Limits = runs::Limits{settings->max_developers, settings->max_agent_runs};
  if (auto r = s_.leadMemory(ctx, x, s); !r) return r;

  auto run = s_.opts_.Runs->StartRole(ctx, s);
  if (!run) {
    // No room or a busy thread is not a failure: the note stays in triage and a later dispatch
    // tries again. Other errors close the note through failTriage().
    if (run.error().is(runs::ErrCapacity) || run.error().is(runs::ErrThreadBusy)) return s_.save(ctx, x);
    log::warn("start triage", {{"plan", x.p.id}, {"err", run.error()}});
    return failTriage(ctx, x, "triage_run_unavailable");
  }
  startedSlot(x, *run);
  // The slot is stored before the note is marked as delivered, so if this save fails the note
  // names no run that the checkpoint does not know.
  if (auto r = s_.save(ctx, x); !r) return r;
  store::PlanMessage* delivered = triagingNote(x);
  delivered->delivered_run_id = *run;
  delivered->delivered_at = s_.now();
  if (auto r = s_.opts_.Store->SavePlanMessage(ctx, *delivered); !r) return r;
  messageEvent(x, *delivered);
  return {};
}

// Follows the slot's run, routing or triage alike, by its events: it notes signs of life, adds up
// usage, and pauses the slot on a failure or a spent budget.
void Lead::observeTriage(const Context& ctx, Tx& x, const contract::Envelope& e) {
  TriageState& slot = x.pc.triage;
  const auto seq = static_cast<std::int64_t>(e.seq);
  // Drops events already seen, so that a repeat does not count usage twice. Browser events pass
  // whatever their number: with seq at 7, one numbered 5 is handled and seq stays 7, while another
  // event numbered 5 is ignored.
  if (seq <= slot.seq && !e.event_id.starts_with("browser:")) return;
  slot.seq = std::max(slot.seq, seq);
  if (e.type == "run.started" || e.type == "permission.required" || e.type == "usage.updated") slot.started = true;
  if (e.type == "run.failed") {
    auto v = jsonread::parse(e.payload);
    std::string code, detail;
    if (v && v->is_object()) {
      code = v->value("code", std::string());
      detail = v->value("detail", std::string());
    }
    // Before any sign of life the engine's start-up retry starts it again.
    if (slot.started || !(startFailure(code) || code == "cli_exit")) {
      // The code alone, or code and detail joined: cli_exit with the detail no login reads as
      // cli_exit: no login.
      const std::string text = detail.empty() ? code : code + ": " + detail;
      if (auto r = pauseTriage(ctx, x, failureCategory(code), text); !r) {
        log::error("pause lead slot", {{"plan", x.p.id}, {"err", r.error()}});
      }
      return;
    }
  }
  if (e.type == "usage.updated") {
    if (auto delta = usageDelta(e.payload, slot.usage)) {
      // The slot's usage is what the next delta is measured against, so it has to grow by the same
      // amount as the plan's total.
      slot.usage += *delta;
      x.p.work->tokens_used += *delta;
      if (overBudget(x, x.p.work->runs_used)) {
        // A run that is no longer active needs no cancelling and is not logged. Whatever the
        // cancel returns, the slot is paused next.
        if (auto r = s_.opts_.Runs->Cancel(ctx, slot.run_id); !r && !r.error().is(runs::ErrRunNotActive)) {
          log::warn("cancel over-budget lead run", {{"plan", x.p.id}, {"run", slot.run_id}, {"err", r.error()}});
        }
        if (auto r = pauseTriage(ctx, x, "budget", "plan_budget_exhausted"); !r) {
          log::error("pause lead slot", {{"plan", x.p.id}, {"err", r.error()}});
        }
        return;
      }
    }
  }
  if (auto r = s_.save(ctx, x); !r) log::error("lead slot event", {{"plan", x.p.id}, {"err", r.error()}});
}

// Blocks the slot's lane for the user and keeps the slot taken until resumeTriage(). The run id is
// left alone, since a cancelled run still has to end; triageEnded() then clears it.
Result<void> Lead::pauseTriage(const Context& ctx, Tx& x, const std::string& category,
                               const std::string& detail) {
  x.c = slotLane(x);
  x.pc.triage.interrupted = true;
  if (auto r = blockUser(ctx, x, category, detail); !r) return r;
  if (category != "auth") return {};
  // The lead's own run needs the login, whoever's step was blocked.
  const store::Worker* lead = workerIDOrRole(x.team(), "lead");
  const std::string provider = lead ? lead->provider : std::string();
  x.c->blocked->provider = provider;
  // The open decision may belong to another task that was blocked earlier; its provider must not
  // be replaced by the lead's.
  if (x.p.work->decision && x.p.work->decision->task_id == x.c->blocked->task_id) {
    x.p.work->decision->provider = provider;
  }
  // The provider was set after blockUser(), so it needs a save of its own.
  return s_.save(ctx, x);
}

// Takes the end of the slot's run. A paused slot drops the answer and just frees the run, a block
// goes to routingEnded(), and a note's answer is checked here and then applied or asked for again.
Result<void> Lead::triageEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end) {
  TriageState& slot = x.pc.triage;
  if (slot.interrupted) {
    s_.forget(x.held, end.RunID);
    slot.run_id.clear();
    return s_.save(ctx, x);
  }
  if (slot.block) return routingEnded(ctx, x, end);
  s_.forget(x.held, end.RunID);
  // Cleared before any retry, because startTriage() does nothing while the slot still names a run.
  slot.run_id.clear();
  x.c = &x.pc.plan;
  if (x.p.status != "working" && x.p.status != "blocked" && x.p.status != "queued") return s_.save(ctx, x);
  if (end.Outcome != "run.completed") return failTriage(ctx, x, end.Outcome);

  auto parsed = reports::Triage(end.Text, x.team().team.workers);
  std::string invalid = parsed.error;
  if (parsed.ok() && triageTargetDone(x, parsed.report)) {
    invalid = "worker_done: choose replan or reply; that worker has no remaining task";
  }
  if (!invalid.empty()) {
    slot.error = invalid;
    // The first bad answer has attempts at 1 and is asked for again; the second has 2 and closes
    // the note. The error is saved before the retry, so it is kept even if no run can start now.
    if (slot.attempts > 1) return failTriage(ctx, x, "invalid_triage_output");
    if (auto r = s_.save(ctx, x); !r) return r;
    return startTriage(ctx, x);
  }
  return applyTriage(ctx, x, parsed.raw, parsed.report);
}

// Tells whether a note would reach someone with no work left. A developer is looked up by worker
// id, the other roles by name; none and replan address no worker and so are not refused.
bool Lead::triageTargetDone(Tx& x, const reports::TriageRoute& answer) {
  if (answer.route == "developer") return !workerPending(x, answer.worker_id.value_or(""));
  if (answer.route == "reviewer" || answer.route == "qa" || answer.route == "analyst") {
    return !workerPending(x, answer.route);
  }
  return false;
}

Result<void> Lead::applyTriage(const Context& ctx, Tx& x, const std::string& answer_json,
                               const reports::TriageRoute& answer) {
  if (answer.route == "replan") {
    if (auto r = triageReplan(ctx, x, answer.note.value_or("")); !r) return r;
  }
  // Looked up again, since the replan above may have changed the messages; with no note left in
  // triage there is nothing to close.
  store::PlanMessage* found = triagingNote(x);
  if (found == nullptr) return {};
  store::PlanMessage note = *found;
  note.route = store::RawJSON{answer_json};
  std::optional<store::PlanMessage> child;
  if (answer.route != "none" && answer.route != "replan") {
    const std::string target = answer.route == "developer" ? answer.worker_id.value_or("") : answer.route;
    auto allowed = triageHandoff(ctx, x, target, note);
    // A refused hand-off has blocked the work; the note waits in triage.
    if (!allowed || !*allowed) return allowed ? Result<void>{} : fail(allowed.error());
    // The target gets a new queued message with the lead's wording and the user's attachments,
    // while the user's own note keeps the raw answer as its route.
    child = store::PlanMessage{};
    child->plan_id = x.p.id;
    child->to = target;
    child->text = answer.note.value_or("");
    child->status = std::string(store::kMessageQueued);
    child->attachments = note.attachments;
  }
  return routeMessage(ctx, x, child, note);
}

// True lets the note pass, false means the hand-off was refused and the work is blocked, and an
// error means the check itself failed. Pipelines other than 2 have no such check.
Result<bool> Lead::triageHandoff(const Context& ctx, Tx& x, const std::string& target,
                                 const store::PlanMessage& note) {
  if (x.p.pipeline != 2) return true;
  const store::Worker* lead = workerIDOrRole(x.team(), "lead");
  const store::Worker* to = workerIDOrRole(x.team(), target);
  // Stands for a target the team does not have, so that systemRoute() gets a worker and not null;
  // static keeps its address valid.
  static const store::Worker none;
  return systemRoute(s_, ctx, x, note.text, lead, to ? to : &none);
}

Result<void> Lead::triageReplan(const Context& ctx, Tx& x, const std::string& note) {
  x.c = &x.pc.plan;
  // One replan per plan: a further request becomes a block with the category replan_limit, and the
  // step stays as it is.
  if (x.pc.replans > 0) return Block(ctx, x, "replan_limit", note);
  x.pc.automatic_replan = true;
  x.pc.plan.step = "replan_wait";
  if (const store::PlanMessage* m = triagingNote(x)) x.pc.plan.attachments = m->attachments;
  if (auto r = blockUser(ctx, x, "review_dispute", note); !r) return r;
  return s_.handOff(&StageHandoffs::replan, ctx, x);
}

// Gives up on what the slot holds. A block goes to the user with the code as detail; a note is
// closed with an empty reply and no message to a worker, and the code goes out as a diagnostic
// once that has succeeded.
Result<void> Lead::failTriage(const Context& ctx, Tx& x, const std::string& code) {
  if (x.pc.triage.block) return routingUser(ctx, x, "interrupted", code);
  store::PlanMessage* found = triagingNote(x);
  if (found == nullptr) return {};
  store::PlanMessage note = *found;
  note.route = store::RawJSON{R"({"reply":"","route":"none"})"};
  if (auto r = routeMessage(ctx, x, std::nullopt, note); !r) return r;
  json::Writer w;
  w.begin_object().member("plan_id", x.p.id).member("message_id", note.id).member("code", code).end_object();
  s_.event(x, "plan.message_diagnostic", w.take());
  return {};
}

Result<void> Lead::stopTriages(const Context& ctx, Tx& x, const std::string& code) {
  TriageState& slot = x.pc.triage;
  if (!slot.run_id.empty()) {
    if (auto r = s_.opts_.Runs->Cancel(ctx, slot.run_id); !r && !r.error().is(runs::ErrRunNotActive)) {
      log::warn("cancel lead slot run", {{"plan", x.p.id}, {"run", slot.run_id}, {"err", r.error()}});
    }
    s_.forget(x.held, slot.run_id);
    slot.run_id.clear();
  }
  if (slot.block) {
    // A cancelled plan has nobody left to ask, so the block is dropped with the slot; otherwise it
    // goes to the user.
    if (x.p.status == store::kPlanCancelled) {
      slot = TriageState{};
      return s_.save(ctx, x);
    }
    return failTriage(ctx, x, code);
  }
  // Ends because each failTriage() takes one note out of triage. That holds only with no block in
  // the slot, as a block would be handled in place of the notes, so the branch above returns
  // first.
  while (triagingNote(x) != nullptr) {
    if (auto r = failTriage(ctx, x, code); !r) return r;
  }
  return s_.save(ctx, x);
}

// Handles a slot whose run was lost. The first loss at a step leaves the slot free to run again, a
// second one pauses it for the user.
Result<void> Lead::interruptTriage(const Context& ctx, Tx& x) {
  TriageState& slot = x.pc.triage;
  x.c = slotLane(x);
  s_.forget(x.held, slot.run_id);
  slot.run_id.clear();
  // The lost run does not count against the two answers allowed.
  slot.attempts = std::max<std::int64_t>(0, slot.attempts - 1);
  // Recovery from a stall does not use up the one free retry.
  if (x.recoveringStall) return s_.save(ctx, x);
  const std::string mark = startupMark("triage", *x.c);
  // A missing mark is created as false by the lookup, so the first loss enters here. For a note or
  // block at the step developer the mark is triage:developer.
  if (!x.pc.infrastructure_retries[mark]) {
    x.pc.infrastructure_retries[mark] = true;
    auto rec = x.pc.startup_retries.find("triage");
    // The next dispatch pass runs it again.
    if (rec == x.pc.startup_retries.end() || rec->second.attempts == 0) return s_.save(ctx, x);
  }
  return pauseTriage(ctx, x, "interrupted", std::string(runs::kServerRestarted));
}

// Returns false when the slot is not paused or the user's answer concerns another checkpoint,
// which leaves the answer to the caller. True means the pause is lifted, even if no run could
// start yet.
Result<bool> Lead::resumeTriage(const Context& ctx, Tx& x) {
  TriageState& slot = x.pc.triage;
  if (!slot.interrupted || slotLane(x) != x.c) return false;
  // Has to be cleared first: startTriage() returns at once while it is set.
  slot.interrupted = false;
  if (auto r = resolveBlock(s_, ctx, x); !r) return fail(r.error());
  if (auto r = startTriage(ctx, x); !r) return fail(r.error());
  return true;
}

}  // namespace morvalix::work
