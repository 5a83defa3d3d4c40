// policy: which pages a guest browser may load. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvalix::desktop::native_browser::policy {

inline constexpr std::size_t kMaxPageURL = std::size_t{1} << 20;

// http and https to any host but the shell's own, data:, and "about:blank"
// exactly. Never a user name or password, never file:, javascript:, blob:,
// the browser's own pages or a scheme another program would take.
bool page_url(std::string_view url);

}  // namespace morvalix::desktop::native_browser::policy
