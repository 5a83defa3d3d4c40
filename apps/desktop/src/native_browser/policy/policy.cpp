#include "apps/desktop/src/native_browser/policy/policy.h"

#include <algorithm>
#include <string>

#include "apps/desktop/src/shell/shell.h"
#include "common/url/url.h"

namespace morvalix::desktop::native_browser::policy {

bool page_url(std::string_view text) {
  if (text.size() > kMaxPageURL) return false;
  auto u = url::parse(text);
  if (!u) return false;
  if (!u->username.empty() || !u->password.empty()) return false;
  if (u->scheme == "http" || u->scheme == "https") {
    if (!u->has_host || u->host.empty()) return false;
    std::string host = u->host;
    while (!host.empty() && host.back() == '.') host.pop_back();
    return std::ranges::none_of(shell::kHttpHosts, [&](std::string_view own) { return host == own; });
  }
  if (u->scheme == "data") return true;
  // The blank page as written, nothing that only reads like it.
  if (u->scheme == "about") return text == "about:blank";
  return false;
}

}  // namespace morvalix::desktop::native_browser::policy
