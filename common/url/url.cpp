/*
 * Reads an absolute URL much as a browser does and returns its parts in normalised form. parse
 * first tidies the text and percent-encodes what RFC 3986 does not allow, then lets Boost.URL
 * split it. For special schemes the host is decoded, mapped to ASCII through ICU and, if its last
 * label looks like a number, rewritten as a dotted IPv4 address. Input that fails at one of these
 * steps gives ErrInvalid, not a partial result.
 */
#include "common/url/url.h"

#include "common/url/icu_data.h"

#include <unicode/uidna.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace morvalix::url {

namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Percent-encodes what RFC 3986 has no place for in this part of the text,
// and the characters of `encode_too` besides.
void encode_into(std::string& out, std::string_view part, std::string_view encode_too) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    // A percent sign followed by two hex digits is kept as an escape already made; otherwise it
    // becomes %25, so "%4" turns into "%254". Bytes from 0x7F up are encoded one by one, which
    // spells out UTF-8 text as its bytes.
    const bool stray_percent = c == '%' && !(i + 2 < part.size() && hex(part[i + 1]) && hex(part[i + 2]));
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos ||
        encode_too.find(static_cast<char>(c)) != std::string_view::npos || stray_percent) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

// WHATWG's number of an IPv4 part: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (char c : s) {
    int d = digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
    // A digit outside the base spoils the whole part: "08" is octal by its leading zero and so is
    // no number. A bare "0x" has no digits left and counts as 0.
    if (d >= base) return std::nullopt;
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (n > 0xFFFFFFFFull) n = 0x100000000ull;  // past any part's range; keeps it from wrapping
  }
  return n;
}

// Splits at the dots and drops one empty label at the end, so "1.2.3.4." has four parts. The
// result has at least one label, even for an empty host, which lets ends_in_number call back()
// unchecked.
std::vector<std::string_view> labels(std::string_view host) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    auto dot = host.find('.', start);
    out.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (out.size() > 1 && out.back().empty()) out.pop_back();
  return out;
}

// Decides whether a host must be an IPv4 address. A last label such as "08" counts although it is
// not valid octal, so that host is refused by ipv4 and not passed on as a domain name.
bool ends_in_number(std::string_view host) {
  auto last = labels(host).back();
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && digit(c);
  if (all_digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (!hex(c)) return false;
    }
    return true;
  }
  return false;
}

Result<std::string> ipv4(std::string_view host) {
  auto parts = labels(host);
  if (parts.size() > 4) return fail(Error(ErrInvalid));
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail(Error(ErrInvalid));
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return fail(Error(ErrInvalid));
  }
  // The last part fills all the bytes that the earlier ones leave. "127.1" has two parts, so the
  // last may go up to 2^24 - 1, and the address is 127 * 2^24 + 1, or 127.0.0.1.
  const std::uint64_t room = std::uint64_t{1} << (8 * (5 - nums.size()));
  if (nums.back() >= room) return fail(Error(ErrInvalid));
  std::uint64_t addr = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (addr >> 24) & 0xFF, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF, addr & 0xFF);
}

const UIDNA* uts46() {
  // Opened once, at the first host that needs it, and shared from then on. The data tables must be
  // in place before ICU opens the mapping. A failure is remembered as well, and domain_to_ascii
  // then refuses every domain.
  static const UIDNA* idna = []() -> const UIDNA* {
    if (!detail::use_system_icu_data()) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    // As browsers read hosts: nontransitional, joiners and bidi checked,
    // hyphens and DNS lengths not.
    UIDNA* u = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? u : nullptr;
  }();
  return idna;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  // The length limit also keeps the sizes below well inside the 32-bit integers that ICU takes.
  if (idna == nullptr || domain.size() > 65536) return fail(Error(ErrInvalid));
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  // The status covers failures of the call, including an output buffer that is too small; faults
  // in the name itself are reported apart, in info.errors.
  if (U_FAILURE(status) || n < 0 || static_cast<std::size_t>(n) > out.size()) return fail(Error(ErrInvalid));
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~ignored) != 0) return fail(Error(ErrInvalid));
  out.resize(static_cast<std::size_t>(n));
  if (out.empty()) return fail(Error(ErrInvalid));
  // Checked on the result, since decoding and mapping can bring forth characters that would cut
  // the URL differently when it is put together again: "a%2Fb" arrives here as "a/b".
  for (unsigned char c : out) {
    if (c <= 0x20 || c == 0x7F || std::string_view("#/:<>?@[\\]^|%").find(static_cast<char>(c)) != std::string_view::npos) {
      return fail(Error(ErrInvalid));
    }
  }
  return out;
}

}  // namespace

// The comparison is exact, so the scheme must be in lower case already, as parse makes it.
bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

Result<Url> parse(std::string_view input) {
  // Outer C0 controls and spaces go, and tabs and newlines anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  Url out;
  // A scheme is required and starts with a letter; there is no base URL against which to read a
  // relative one.
  if (text.empty() || !alpha(text[0])) return fail(Error(ErrInvalid));
  std::size_t colon = 1;
  while (colon < text.size() && (alpha(text[colon]) || digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') return fail(Error(ErrInvalid));
  for (std::size_t i = 0; i < colon; ++i) out.scheme += lower(text[i]);
  std::string rest = text.substr(colon + 1);
  const bool is_special = special(out.scheme);

  auto cut = rest.find_first_of(is_special ? "?#" : "#");
  if (is_special) {
    // Before the query a backslash is a slash, and a special scheme other
    // than file always has an authority, however many slashes lead to it.
    for (std::size_t i = 0; i < std::min(cut, rest.size()); ++i) {
      if (rest[i] == '\\') rest[i] = '/';
    }
    if (out.scheme != "file") {
      std::size_t slashes = 0;
      while (slashes < rest.size() && rest[slashes] == '/') ++slashes;
      rest = "//" + rest.substr(slashes);
    }
  }

  // Percent-encoded as the browser sends it, so RFC 3986 can read it.
  std::string encoded = out.scheme + ":";
  // The fragment is cut off first, so a question mark after the # belongs to it and starts no
  // query.
  const auto hash = rest.find('#');
  const std::string_view before = std::string_view(rest).substr(0, hash);
  const auto qmark = before.find('?');
  std::string_view head = before.substr(0, qmark);
  std::size_t authority_end = 0;
  std::string authority;
  if (head.starts_with("//")) {
    authority_end = head.find('/', 2);
    if (authority_end == std::string_view::npos) authority_end = head.size();
    // Brackets stay as they are here, because an IPv6 host needs them; in the path, query and
    // fragment they are encoded. The encoded authority is also kept on its own for the comparison
    // after parsing.
    encode_into(authority, head.substr(2, authority_end - 2), "");
    encoded += "//" + authority;
  }
  encode_into(encoded, head.substr(authority_end), "[]");
  if (qmark != std::string_view::npos) {
    encoded += '?';
    encode_into(encoded, before.substr(qmark + 1), "[]");
  }
  if (hash != std::string::npos) {
    encoded += '#';
    encode_into(encoded, std::string_view(rest).substr(hash + 1), "#[]");
  }

  auto parsed = boost::urls::parse_uri(encoded);
  if (!parsed) return fail(Error(ErrInvalid));
  // A view into encoded, which must stay alive and unchanged while u is read; the parts are
  // therefore copied into strings.
  const boost::urls::url_view& u = *parsed;
  out.username = std::string(u.encoded_user());
  out.password = std::string(u.encoded_password());
  out.has_host = u.has_authority();
  // Boost.URL takes the longest IPv4 address at the start of a host and
  // reads what follows it as the path ("1.2.3.4.5"): the authority must be
  // the one given.
  if (out.has_host && u.encoded_authority() != authority) return fail(Error(ErrInvalid));
  if (out.has_host) {
    if (!is_special || u.host_type() == boost::urls::host_type::ipvfuture) {
      if (u.host_type() == boost::urls::host_type::ipvfuture) return fail(Error(ErrInvalid));
      // Other schemes keep their host as written, percent-encoded and with its case, without
      // domain mapping or IPv4 rewriting.
      out.host = std::string(u.encoded_host());
    } else if (u.host_type() == boost::urls::host_type::ipv6) {
      std::string h(u.encoded_host());
      // Only the case of the hex digits is evened out; zeros are not shortened.
      for (char& c : h) c = lower(c);
      out.host = h;
    } else {
      // Decoded, because the ASCII mapping wants the UTF-8 text and not its escapes.
      const std::string decoded = u.host();
      if (decoded.empty()) {
        if (out.scheme != "file") return fail(Error(ErrInvalid));
      } else {
        auto ascii = domain_to_ascii(decoded);
        if (!ascii) return fail(ascii.error());
        // Tested after the mapping, so that full-width digits, which it turns into ASCII ones, are
        // also seen as an address.
        if (ends_in_number(*ascii)) {
          auto v4 = ipv4(*ascii);
          if (!v4) return fail(v4.error());
          out.host = *v4;
        } else {
          out.host = *ascii;
        }
        // "localhost" names no host for file:, as the browser reads it.
        if (out.scheme == "file" && out.host == "localhost") out.host.clear();
      }
    }
    // A colon with nothing after it counts as no port.
    if (u.has_port() && !u.port().empty()) {
      std::uint32_t p = 0;
      for (char c : u.port()) {
        if (!digit(c)) return fail(Error(ErrInvalid));
        p = p * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so a long run of digits cannot wrap round to a small port.
        if (p > 65535) return fail(Error(ErrInvalid));
      }
      if (default_port(out.scheme) != p) out.port = static_cast<std::uint16_t>(p);
    }
  } else if (is_special && out.scheme != "file") {
    return fail(Error(ErrInvalid));
  }
  out.path = std::string(u.encoded_path());
  if (u.has_query()) out.query = std::string(u.encoded_query());
  if (u.has_fragment()) out.fragment = std::string(u.encoded_fragment());
  return out;
}

}  // namespace morvalix::url
