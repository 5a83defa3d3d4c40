// The plan service's errors, told apart by identity through any wrapping;
// the plan routes map each to its client code.
#pragma once

#include <memory>
#include <string>

#include "common/error/error.h"

namespace morvalix::plans {

inline constexpr Sentinel ErrInvalid{"invalid plan request"};
inline constexpr Sentinel ErrPlanState{"plan status does not allow this"};
inline constexpr Sentinel ErrThreadEmpty{"thread has no chat messages"};

// A team that cannot carry a plan; the reason names the broken rule.
struct TeamInvalid : ErrorDetail {
  std::string reason;
};

// "team_invalid: <reason>", carrying the reason for the reply.
inline Error team_invalid(std::string reason) {
  auto d = std::make_shared<TeamInvalid>();
  d->reason = std::move(reason);
  std::string text = "team_invalid: " + d->reason;
  return Error(std::move(text)).with_detail(std::move(d));
}

}  // namespace morvalix::plans
