// The "team" tool: the agent of a plain project chat reads the project's
// team, plans and capacity, and, each time after the user allowed it on an
// approval card, hands a request to the team, writes to a plan's lead,
// cancels a plan or merges a finished one. Reads answer at once; writes call
// the plan and work operations the user interface uses. Stateless: the
// action table is built once and only read, so calls run side by side.
#pragma once

#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/mcp/tool/tool.h"
#include "server/internal/store/plan_types.h"
#include "server/internal/store/team_types.h"

namespace morvalix::mcp::teamtools {

// A team member the call needs is not wired; its code is "store_unavailable".
inline constexpr Sentinel ErrUnavailable{"team management unavailable"};

// Briefs and messages: at most this many characters once trimmed.
inline constexpr std::size_t kMaxText = 8000;
// The plan lists: the open plans of every project, and the newest finished
// ones of the chat's project.
inline constexpr std::int64_t kFinishedPage = 50;

const tool::Definition& Definition();

// Trimmed, not empty and at most kMaxText characters (code points).
bool validText(std::string_view text);

// ---- output rows ----
json::Value workers(const store::Team& team);
// null without a work state.
json::Value mergeState(const store::Plan& plan);
// The plan document's tasks joined with their stored states, then the
// stored states the document does not name.
json::Value tasks(const store::Plan& plan);
// The document's summary, else the request, else the brief's goal.
std::string summary(const store::Plan& plan);

}  // namespace morvalix::mcp::teamtools
