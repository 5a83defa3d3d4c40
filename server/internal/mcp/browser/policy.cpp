/*
 * Turns a URL into a normalised origin with a local flag, and wraps page text in markers. Origin
 * works from a parsed URI and refuses what it cannot name as an http or https host; Untrusted
 * escapes first and cuts second.
 */
#include "server/internal/mcp/browser/policy.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include "common/text/text.h"
#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp::browser {

namespace {

constexpr int kDefaultUntrustedChars = 16000;
constexpr int kMaxUntrustedChars = 64000;

std::string lower(std::string s) {
  // Taken as unsigned char because std::tolower is undefined for negative values other than EOF.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

Result<PageOrigin> Origin(std::string_view url) {
  if (url == "about:blank" || url.starts_with("data:")) return PageOrigin{"", true};
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail(tool::ErrInvalid);
  const std::string scheme = lower(std::string(u->scheme()));
  if (scheme != "http" && scheme != "https") return fail(tool::ErrInvalid);
  if (u->has_userinfo()) return fail(tool::ErrInvalid);
  // host_address is the decoded host, an IPv6 literal without its brackets.
  const std::string host = lower(std::string(u->host_address()));
  if (host.empty()) return fail(tool::ErrInvalid);
  std::string port(u->port());
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  // Only an IPv6 literal has a colon in its host, and it needs its brackets back before a port can
  // follow.
  std::string part = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) part += ":" + port;
  return PageOrigin{scheme + "://" + part, host == "localhost" || host == "127.0.0.1" || host == "::1"};
}

std::string Untrusted(std::string_view text, int limit) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      escaped += "&lt;";
    } else {
      escaped += c;
    }
  }
  if (limit <= 0) limit = kDefaultUntrustedChars;
  limit = std::min(limit, kMaxUntrustedChars);
  // The limit counts characters and resize counts bytes; rune_offset converts, so a multi-byte
  // character is not split.
  escaped.resize(text::rune_offset(escaped, static_cast<std::size_t>(limit)));
  return "<untrusted_page_content>\n" + escaped + "\n</untrusted_page_content>";
}

}  // namespace morvalix::mcp::browser
