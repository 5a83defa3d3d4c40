// policy: which DevTools methods the server may run in a guest, and which
// pages a guest browser may load. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::desktop::native_browser::policy {

inline constexpr std::size_t kMaxPageURL = std::size_t{1} << 20;

// http and https to any host but the shell's own, data:, and "about:blank"
// exactly. Never a user name or password, never file:, javascript:, blob:,
// the browser's own pages or a scheme another program would take.
bool page_url(std::string_view url);

inline constexpr Sentinel ErrInvalidRequest{"invalid_request"};
inline constexpr Sentinel ErrForbidden{"browser_native_command_forbidden"};

// What a method asks of its caller: free runs as it is, act only with an
// admission the guest's gate accepts, front is answered {} without the browser.
enum class Method { free, act, front };

// The method's class; "invalid_request" for params that are not an object or
// a navigation to a page page_url refuses, "browser_native_command_forbidden"
// for a method outside the table or a member that would reach past the
// guest's own session ("targetId", "browserContextId", "sessionId" but a
// screencast frame's ack).
Result<Method> classify(std::string_view method, const json::Value& params);

}  // namespace morvalix::desktop::native_browser::policy
