/*
 * Judges which addresses a tab may open and turns a parsed address back into text. allowed and
 * page share the rule in web, and page returns the serialised form of what was checked, not the
 * text it was given.
 */
#include <algorithm>

#include "apps/desktop/src/native_tabs/native_tabs.h"
#include "apps/desktop/src/shell/shell.h"

namespace morvalix::desktop::native_tabs {

bool web(const url::Url& u) {
  if (u.scheme != "http" && u.scheme != "https") return false;
  if (!u.has_host || u.host.empty()) return false;
  std::string host = u.host;
  while (!host.empty() && host.back() == '.') host.pop_back();
  return std::ranges::none_of(shell::kHttpHosts, [&](std::string_view own) { return host == own; });
}

bool allowed(std::string_view text) {
  // Needed before the parse, since web refuses the about scheme; page has no such exception.
  if (text == "about:blank") return true;
  auto u = url::parse(text);
  return u && web(*u);
}

Result<std::string> page(std::string_view text) {
  auto u = url::parse(text);
  if (!u || !web(*u)) return fail(Error(ErrUrlInvalid));
  return serialise(*u);
}

std::string serialise(const url::Url& u) {
  std::string out = u.scheme + ":";
  if (u.has_host) {
    out += "//";
    // A password without a name is kept: "p" alone gives ":p@", a name "u" alone "u@".
    if (!u.username.empty() || !u.password.empty()) {
      out += u.username;
      if (!u.password.empty()) out += ":" + u.password;
      out += "@";
    }
    out += u.host;
    if (u.port) out += ":" + std::to_string(*u.port);
  }
  // A web address always has a path, "/" at least.
  if (u.path.empty() && url::special(u.scheme)) {
    out += "/";
  } else {
    out += u.path;
  }
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

}  // namespace morvalix::desktop::native_tabs
