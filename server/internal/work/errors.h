// The work engine's errors that reach the plan routes.
#pragma once

#include <memory>
#include <string>

#include "common/error/error.h"

namespace morvalix::work {

inline constexpr Sentinel ErrFollowupRequired{"verified plan requires a follow-up task"};

// A merge refused before it started (code "plan_not_verified" or the merge
// check's reason) or failed while it ran (code "merge_failed"); the text is
// the code.
struct MergeError : ErrorDetail {
  std::string code;
  // The detail as JSON text: the failure text of "merge_failed", the merge
  // check's detail record of a refusal; empty when there is none.
  std::string detail_json;
};

inline Error merge_error(std::string code, std::string detail_json = {}) {
  auto d = std::make_shared<MergeError>();
  d->code = std::move(code);
  d->detail_json = std::move(detail_json);
  std::string text = d->code;
  return Error(std::move(text)).with_detail(std::move(d));
}

}  // namespace morvalix::work
