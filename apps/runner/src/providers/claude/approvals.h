// The audit of tool calls a "full" access Claude run let the tool make
// without asking: the shared audit of providers/permission.
#pragma once

#include "apps/runner/src/providers/permission.h"

namespace morvalix::runner::providers::claude {

using permission::approved;
using permission::AutoApprovals;
using permission::detail;
using permission::kDetailChars;

}  // namespace morvalix::runner::providers::claude
