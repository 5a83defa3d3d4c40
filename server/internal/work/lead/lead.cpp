// The facade's operations the lead stage answers: the user's decisions and
// notes.
#include "server/internal/work/engine/engine.h"
#include "server/internal/work/lead/lead.h"

namespace morvalix::work {

Result<store::Plan> Service::Decide(const Context& ctx, const std::string& plan_id, const Decision& d) {
  return lead_->Decide(ctx, plan_id, d);
}

Result<store::PlanMessage> Service::Message(const Context& ctx, const std::string& plan_id,
                                            const MessageRequest& req) {
  return lead_->Message(ctx, plan_id, req);
}

}  // namespace morvalix::work
