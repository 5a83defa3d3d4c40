// The staff agent a request acts for, carried in its Context so that the
// history reads can keep one agent's threads from another.
#pragma once

#include <string>

#include "common/context/context.h"

namespace morvalix::store {

Context WithStaffAgent(const Context& ctx, std::string staff_agent_id);
// The staff agent of ctx; "" when none was set.
std::string StaffAgent(const Context& ctx);

}  // namespace morvalix::store
