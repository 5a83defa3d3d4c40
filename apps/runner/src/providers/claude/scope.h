// Which of the tool's requests a Claude run answers by itself: the shared
// scope and full-access rules of providers/role_tools.
#pragma once

#include "apps/runner/src/providers/role_tools.h"

namespace morvalix::runner::providers::claude {

using role_tools::glob_match;
using role_tools::in_scope;
using role_tools::in_worktree;
using role_tools::relative_path;
inline bool full_access(const contract::RunStart& run, const json::Value& request) {
  return role_tools::full_access_claude(run, request);
}

}  // namespace morvalix::runner::providers::claude
