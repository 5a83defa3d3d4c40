/*
 * Stores a staff agent id in a Context and reads it back through the same private key.
 */
#include "server/internal/store/staff_context.h"

#include <memory>

namespace morvalix::store {
namespace {

// The address is the key; the value 0 is not read.
const char kStaffAgentKey = 0;

}  // namespace

Context WithStaffAgent(const Context& ctx, std::string staff_agent_id) {
  return ctx.with_value(&kStaffAgentKey, std::make_shared<const std::string>(std::move(staff_agent_id)));
}

std::string StaffAgent(const Context& ctx) {
  auto v = ctx.value(&kStaffAgentKey);
  if (!v) return {};
  return *static_cast<const std::string*>(v.get());
}

}  // namespace morvalix::store
