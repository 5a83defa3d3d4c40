// url: reading an absolute URL as a web browser reads it (the WHATWG URL
// rules' pre-processing: outer blanks, tabs and newlines, backslashes in
// special schemes, slashes after the scheme, upper-case schemes, IDNA and
// the IPv4 forms of hosts) over Boost.URL's RFC 3986 parser. Whatever that
// cannot read is refused rather than guessed at, so a caller that admits a
// URL admits what the browser will load. Pure; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::url {

inline constexpr Sentinel ErrInvalid{"invalid url"};

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // as written (percent-encoded)
  std::string password;
  bool has_host = false;  // an authority was given ("//...")
  // Special schemes: lower case ASCII (IDNA applied), IPv4 as four dotted
  // numbers, IPv6 in brackets; the trailing dot of a name kept.
  std::string host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
};

// The schemes whose hosts are domains: http, https, ws, wss, ftp, file.
bool special(std::string_view scheme);

// Fails with ErrInvalid.
Result<Url> parse(std::string_view input);

}  // namespace morvalix::url
