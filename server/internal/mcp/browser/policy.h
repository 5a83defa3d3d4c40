// The pure half of the browser tools' policy: which origin a URL belongs to
// and whether it is a local page the agent may use without asking, and the
// marking of page content as untrusted text before an agent reads it.
// Functions of their arguments only; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::mcp::browser {

struct PageOrigin {
  // Scheme "://" lower-case host (IPv6 in brackets), with ":port" unless it
  // is the scheme's default; empty for about:blank and data: pages.
  std::string origin;
  // localhost, 127.0.0.1 or ::1 (and the two origin-less pages).
  bool local = false;
};

// The normalised origin of `url`; tool::ErrInvalid for anything but http or
// https with a host and no user information (about:blank and data: aside).
Result<PageOrigin> Origin(std::string_view url);

// What page text may reach an agent: every "<" escaped, cut to `limit`
// characters (16,000 for 0 or less, at most 64,000), between the
// "<untrusted_page_content>" markers on lines of their own.
std::string Untrusted(std::string_view text, int limit);

}  // namespace morvalix::mcp::browser
