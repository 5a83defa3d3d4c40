// The read-only "tests" tool: the agent of a project chat reads the
// project's tests without running them: the UI test flows and the API tests
// (requests with expectations) with their latest results, recent runs, and
// one run. Decoded strictly, answered through the chat operations (scrubbed
// JSON, or {"code"} as an error result). Without a flow service the flow
// half answers "flow_storage_error". Stateless.
#pragma once

#include <cstdint>

#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp::testtools {

// Runs of each kind when no limit is given, and the most a call may ask for.
inline constexpr std::int64_t kDefaultLimit = 20;
inline constexpr std::int64_t kMaxLimit = 100;

const tool::Definition& Definition();

}  // namespace morvalix::mcp::testtools
