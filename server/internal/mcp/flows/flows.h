// The agents' UI test flow tools: test_cheat_sheet (the guide to the flow
// format), test_validate, test_run and test_judge. The server never judges
// a check step: a run stops with its checks awaiting judgement, the answer
// carries the picture of each, and the agent gives its verdict with
// test_judge. Every error reaches the agent as a bare code after Filter.
// Stateless; the definitions are built once.
#pragma once

#include "common/error/error.h"
#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp::flows {

// The call has no flow service.
inline constexpr Sentinel ErrUnavailable{"flows_unavailable"};

const tool::Definition& CheatSheet();
const tool::Definition& Validate();
const tool::Definition& Run();
const tool::Definition& Judge();

// The error the agent sees: invalid arguments, the flow codes and flow
// errors as they are; anything else "flow_storage_error".
Error Filter(const Error& err);

}  // namespace morvalix::mcp::flows
