// The lead stage: blocks and the user's decisions, the lead slot (routing
// of blocked and finished lanes, the lead's review of a delivery, the
// triage of notes), the application of the lead's routes, the user's notes
// and messages, and the teammate consults.
// The hand-offs between workers and a block's resolution are the kernel's
// helpers (engine/internal.h), which every stage calls alike.
//
// What the slot holds lives in the plan's checkpoint; the stage's only
// state in memory is its open consults. Every step runs under the engine's
// lock (a Tx or a Held), except Decide, Message, consultOpen and
// AskTeammate, which take it through the kernel; diffs and memory lookups
// give it up through the Tx's own outside() and unlocked().
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lead/consults.h"

namespace morvalix::work {

class Lead final : public LeadOps {
 public:
  explicit Lead(Service& s) : s_(s), consults_(s, *this) {}
  Lead(const Lead&) = delete;
  Lead& operator=(const Lead&) = delete;

  // The stage's steps for the intake's step table: the lead's review of a
  // delivery, the triage run's end and events, a consult's events, the
  // slot's recovery, its cancel, and the hand-offs the other stages ask.
  std::unique_ptr<Stage> stage();
  // The engine closes: no consult answer can come now.
  void Close(Held& held) { consults_.Close(held); }

  // ---- what the other stages ask of the lead ----
  // The current checkpoint stops on the category: an infrastructure
  // interruption first waits for one more try at its step; in pipeline 2
  // the lead slot routes what the user need not answer (all but auth,
  // permission, budget, quota and interruptions); the rest waits for the
  // user's decision.
  Result<void> Block(const Context& ctx, Tx& x, const std::string& category, const std::string& detail,
                     BlockTo to = BlockTo::kRouted) override;
  Result<void> blockUser(const Context& ctx, Tx& x, const std::string& category, const std::string& detail);

  // ---- the user's decisions ----
  Result<store::Plan> Decide(const Context& ctx, const std::string& plan_id, const Decision& d);
  Result<void> resumeDecision(const Context& ctx, Tx& x, const std::string& option, const std::string& answer);

  // ---- pipeline 2's review of a delivered task (mu_ held) ----
  Result<void> leadReview(const Context& ctx, Tx& x);

  // ---- the lead's review and its routes ----
  // The lead's review packet of the slot's finished task (diff outside mu_).
  Result<json::Ordered> reviewPacket(const Context& ctx, Tx& x);
  // Carries out the lead's validated route for a block already resolved.
  Result<void> applyLeadRoute(const Context& ctx, Tx& x, const store::WorkDecision& block,
                              const reports::LeadRoute& route);
  // A task without a lane of its own gets a fresh one carrying the brief.
  Result<void> recreateRepairLane(const Context& ctx, Tx& x, const std::string& brief);

  // ---- the triage slot (mu_ held) ----
  Result<void> dispatchTriages(const Context& ctx, Held& held, Scheduled& plans);
  void observeTriage(const Context& ctx, Tx& x, const contract::Envelope& e);
  // After a server restart: the slot's run is gone; retried once, then the
  // user decides.
  Result<void> interruptTriage(const Context& ctx, Tx& x);

  // ---- the user's notes (mu_ held, but Message, which takes it) ----
  Result<store::PlanMessage> Message(const Context& ctx, const std::string& plan_id, const MessageRequest& req);
  // The queued notes a role run takes: their texts join its packet's
  // "user_notes"; deliverNotes marks them once the run started.
  Result<std::vector<store::PlanMessage>> roleNotes(const Context& ctx, Tx& x, runs::RoleStart& start);
  Result<void> deliverNotes(const Context& ctx, Tx& x, const std::vector<store::PlanMessage>& notes,
                            const std::string& run_id);
  Result<void> routeFinishedNotes(const Context& ctx, Tx& x);
  // The note that carries a follow-up's attachments (none without any),
  // checked as for a working plan but not stored; queueFollowupMessage
  // stores it once the follow-up is accepted.
  Result<std::optional<store::PlanMessage>> followupMessage(const Context& ctx, Tx& x, const std::string& to,
                                                            const std::vector<std::string>& attachment_ids,
                                                            const std::string& text);
  Result<void> queueFollowupMessage(const Context& ctx, Tx& x, const std::optional<store::PlanMessage>& note);

  // ---- teammate consults ----
  Result<std::string> AskTeammate(const Context& ctx, const std::string& to, const std::string& question,
                                  const runs::Scope& caller) {
    return consults_.AskTeammate(ctx, to, question, caller);
  }
  // A consult run's end (true when it was one) and its runner events.
  bool consultRunEnded(const Context& ctx, Held& held, const runs::RoleEnd& end);
  bool observeConsult(const Context& ctx, Held& held, const contract::Envelope& e);
  // Whether the consult run is still open; takes the lock.
  bool consultOpen(const std::string& run_id);

 private:
  // Blocks (mu_ held).
  Result<void> blockTask(const Context& ctx, Tx& x, const std::string& category, const std::string& detail);
  void applyDecision(Tx& x, const std::string& option, const std::string& answer);

  // The lead slot: routing of blocked and finished lanes (mu_ held).
  // The current lane's block takes the lead slot, or queues for it.
  Result<void> startLeadReview(const Context& ctx, Tx& x);
  Result<void> routeBlock(const Context& ctx, Tx& x, const std::string& category, const std::string& detail);
  Result<void> startLeadRouting(const Context& ctx, Tx& x);
  Result<void> routeQueued(const Context& ctx, Tx& x);
  Result<void> startRouting(const Context& ctx, Tx& x);
  Result<void> routingEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end);
  Result<void> routingUser(const Context& ctx, Tx& x, const std::string& category, const std::string& detail);
  // The worker whose step the current lane is at, with its defaults.
  store::Worker sourceWorker(const Execution& x) const;
  // Refusals are plain errors whose text the next routing run is shown.
  Result<void> validateRoute(Tx& x, const std::string& access, const reports::LeadRoute& route);
  Result<void> validateReviewRoute(Tx& x, bool finished, const reports::LeadRoute& route);
  Result<void> validateSpecialist(Tx& x, bool finished, const reports::LeadRoute& route);
  Result<void> validateRoutingOwner(Tx& x, const std::string& access, const store::Worker& worker);
  // The lane of the slot's block, else the plan's checkpoint.
  Checkpoint* slotLane(Tx& x);
  // The slot took a run: counted, tracked; the caller saves.
  void startedSlot(Tx& x, const std::string& run_id);
  // A route to a developer or custom worker, whose id the route names.
  Result<void> routeDeveloper(const Context& ctx, Tx& x, const reports::LeadRoute& route);
  // The plan head merged, uncommitted, into a lane whose integration stopped
  // on conflicts; the lane returns to its developer.
  Result<void> prepareConflictFix(const Context& ctx, Tx& x);

  // The lead slot: triage of notes and the slot's run (mu_ held).
  Result<void> startTriage(const Context& ctx, Tx& x);
  Result<void> triageEnded(const Context& ctx, Tx& x, const runs::RoleEnd& end);
  Result<void> pauseTriage(const Context& ctx, Tx& x, const std::string& category, const std::string& detail);
  // The plan was cancelled ("plan_cancelled") or the runner lost while the
  // slot's run started ("runner_disconnected").
  Result<void> stopTriages(const Context& ctx, Tx& x, const std::string& code);
  Result<void> failTriage(const Context& ctx, Tx& x, const std::string& code);
  Result<void> applyTriage(const Context& ctx, Tx& x, const std::string& answer_json,
                           const reports::TriageRoute& answer);
  Result<bool> triageHandoff(const Context& ctx, Tx& x, const std::string& target,
                             const store::PlanMessage& note);
  Result<void> triageReplan(const Context& ctx, Tx& x, const std::string& note);
  bool triageTargetDone(Tx& x, const reports::TriageRoute& answer);
  // The user's answer to a paused slot whose block is the current lane's:
  // true when it was one and the slot goes on.
  Result<bool> resumeTriage(const Context& ctx, Tx& x);
  // The first note waiting for the lead's triage, or null.
  store::PlanMessage* triagingNote(Tx& x);

  // The user's notes (mu_ held).
  void messageEvent(const Execution& x, const store::PlanMessage& note);
  Result<void> validateMessage(const Execution& x, const std::string& to, const std::string& text) const;
  Result<store::PlanMessage> deliverMessage(const Context& ctx, Tx& x, const std::string& run_id,
                                            store::PlanMessage note);
  // Whether the worker (or the reviewer, QA, the analyst) still has a task to do.
  bool workerPending(const Execution& x, const std::string& to) const;
  Result<store::PlanMessage> routeWorkerNote(const Context& ctx, Tx& x, store::PlanMessage note);
  Result<void> routeMessage(const Context& ctx, Tx& x, const std::optional<store::PlanMessage>& child,
                            const store::PlanMessage& note);

  Service& s_;
  // The open consults (the engine's lock).
  Consults consults_;
};

}  // namespace morvalix::work
