// Teammate consults: the read-only question of one run to the lead or the
// analyst, answered by a consult run of its own while the asking run goes
// on. The asker waits on the consult's answer slot without the engine's lock.
//
// The open consults, keyed by the consult run's id, live in memory only and
// are guarded by the engine's lock: every step here takes a Held or Tx,
// except AskTeammate, which takes the lock through the kernel and waits
// without it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "server/internal/work/engine/engine.h"

namespace morvalix::work {

// The consult's question and answer noted on the asking run's checkpoint,
// their tails kept, and only the latest notes; the checkpoint is the plan's
// own copy, so no lock is needed beyond the one its execution is used under.
void noteConsult(Checkpoint& c, const ConsultCall& call, const std::string& answer);

class Lead;

// Owned by the lead, whose blocks and packet facts a consult shares.
class Consults {
 public:
  Consults(Service& s, Lead& lead) : s_(s), lead_(lead) {}
  Consults(const Consults&) = delete;
  Consults& operator=(const Consults&) = delete;

  // The engine closes: an agent's question waits outside the lock, and no
  // answer can come now.
  void Close(Held&);
  // The operation behind the agent tool "ask_teammate"; refusals carry the
  // code the agent sees.
  Result<std::string> AskTeammate(const Context& ctx, const std::string& to, const std::string& question,
                                  const runs::Scope& caller);
  // True when the ended run was a consult; its asker gets the answer.
  bool consultEnded(const Context& ctx, Held& held, const runs::RoleEnd& end);
  // Cancels the open consults asked by the run (plan_id empty) or, with a
  // plan id, every open consult of that plan.
  void cancelConsults(const Context& ctx, Held& held, const std::string& parent_id, const std::string& plan_id = {});
  // A consult run's usage counts against its plan's budget; true when the
  // event was a consult's.
  bool observeConsult(const Context& ctx, Held& held, const contract::Envelope& e);
  // Whether the consult run is still open.
  bool isOpen(Held&, const std::string& run_id) const { return consults_.contains(run_id); }

 private:
  struct StartedConsult {
    std::string run_id;
    std::shared_ptr<ConsultSlot> answer;
  };
  Result<StartedConsult> startConsult(const Context& ctx, Held& held, const std::string& to,
                                      const std::string& question, const runs::Scope& caller);
  Result<StartedConsult> startPlanningConsult(const Context& ctx, Tx& x, const std::string& to,
                                              const std::string& question, const runs::Scope& caller);
  bool consultOpen(Execution& x, const runs::Scope& caller);
  bool consultCaller(Execution& x, const std::string& run_id);
  // Starts the consult run with its memory, which is looked up with the lock
  // given up while the caller's run goes on; the consult is dropped when the
  // fresh plan no longer passes `still`. A memory failure is returned marked
  // ErrConsultMemoryMark, for the asker to read.
  Result<std::string> dispatchConsult(const Context& ctx, Tx& x, runs::RoleStart start,
                                      const std::function<bool(Execution& fresh)>& still);
  static std::string consultStartError(const Error& err);
  void consultEvent(const Execution& x, const ConsultCall& call, const std::string& answer);

  Service& s_;
  Lead& lead_;
  std::map<std::string, ConsultCall> consults_;  // consult run id -> open consult
};

}  // namespace morvalix::work
