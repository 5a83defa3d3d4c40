// The kernel's forwards into the lead stage, for the other stages, the
// public operations and the stages' tests, which reach it through the
// service.
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lead/lead.h"

namespace morvalix::work {


Result<store::Plan> Service::Decide(const Context& ctx, const std::string& plan_id, const Decision& d) {
  return lead_->Decide(ctx, plan_id, d);
}
Result<void> Service::resumeDecision(const Context& ctx, Tx& x, const std::string& option,
                                     const std::string& answer) {
  return lead_->resumeDecision(ctx, x, option, answer);
}


Result<void> Service::dispatchTriages(const Context& ctx, Held& held, Scheduled& plans) {
  return lead_->dispatchTriages(ctx, held, plans);
}
void Service::observeTriage(const Context& ctx, Tx& x, const contract::Envelope& e) {
  lead_->observeTriage(ctx, x, e);
}
Result<void> Service::interruptTriage(const Context& ctx, Tx& x) { return lead_->interruptTriage(ctx, x); }

Result<store::PlanMessage> Service::Message(const Context& ctx, const std::string& plan_id,
                                            const MessageRequest& req) {
  return lead_->Message(ctx, plan_id, req);
}
Result<std::vector<store::PlanMessage>> Service::roleNotes(const Context& ctx, Tx& x, runs::RoleStart& start) {
  return lead_->roleNotes(ctx, x, start);
}
Result<void> Service::deliverNotes(const Context& ctx, Tx& x, const std::vector<store::PlanMessage>& notes,
                                   const std::string& run_id) {
  return lead_->deliverNotes(ctx, x, notes, run_id);
}
Result<void> Service::routeFinishedNotes(const Context& ctx, Tx& x) { return lead_->routeFinishedNotes(ctx, x); }
Result<std::optional<store::PlanMessage>> Service::followupMessage(const Context& ctx, Tx& x, const std::string& to,
                                                                   const std::vector<std::string>& attachment_ids,
                                                                   const std::string& text) {
  return lead_->followupMessage(ctx, x, to, attachment_ids, text);
}
Result<void> Service::queueFollowupMessage(const Context& ctx, Tx& x, const std::optional<store::PlanMessage>& note) {
  return lead_->queueFollowupMessage(ctx, x, note);
}

bool Service::consultRunEnded(const Context& ctx, Held& held, const runs::RoleEnd& end) {
  return lead_->consultRunEnded(ctx, held, end);
}
bool Service::observeConsult(const Context& ctx, Held& held, const contract::Envelope& e) {
  return lead_->observeConsult(ctx, held, e);
}

}  // namespace morvalix::work
