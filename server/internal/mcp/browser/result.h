// The last step of every tool call: a tool's error becomes the one text item
// the agent reads (browser errors with their fixed explanations, a cancelled
// or timed-out call as the user-control text), and a page change made while
// the user held the browser is appended as a note. Pure functions of one
// call; safe from any thread.
#pragma once

#include <string>

#include "common/error/error.h"
#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp::browser {

// The browser layer's codes that get an explanation.
inline constexpr Sentinel ErrUserDenied{"browser_user_denied"};
inline constexpr Sentinel ErrHumanCheck{"browser_human_check"};
inline constexpr Sentinel ErrStaleRef{"browser_stale_ref"};

inline constexpr std::string_view kUserControlText =
    "browser_user_control: stopped or timed out; retry after user hand-back";
inline constexpr std::string_view kPageChangedText =
    "Page changed during user control. Take a new browser_snapshot before the next action.";

// What the agent reads for an error (first match wins, through wrapping).
std::string ErrorText(const Error& err);

// The final tool result: with an error one text item holding ErrorText,
// no _meta and isError set; without one the tool's result unchanged; in both
// cases the page-change note when the call's browser reports one.
tool::Result Result(const tool::Call& call, morvalix::Result<tool::Result> out);

}  // namespace morvalix::mcp::browser
