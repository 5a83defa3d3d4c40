/*
 * Reads, orders and prints semantic versions. parse cuts the text from the right, first the build
 * part, then the pre-release part, and what is left must be exactly three numbers. It refuses
 * numeric pre-release identifiers with leading zeros, and compare_identifier relies on that when
 * it orders numbers by length.
 */
#include "common/semver/semver.h"

#include <charconv>

namespace morvalix::semver {

namespace {

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // An empty text is not a number, although the loop finds nothing wrong with it.
  return !s.empty();
}

bool identifier_chars(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return !s.empty();
}

bool number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars reports an error above 64 bits: 18446744073709551615 passes and
  // 18446744073709551616 does not.
  return ec == std::errc() && end == s.data() + s.size();
}

// Keeps empty pieces, so "rc..1" gives "rc", "" and "1", and an empty text gives one empty piece
// for the caller to refuse. The pieces are views into s and live no longer than its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// One pre-release identifier against another: numeric below alphanumeric,
// numbers by value (their texts have no leading zeros, so by length first),
// other identifiers by their bytes.
std::weak_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    // With no leading zeros the longer number is the larger, so "2" is below "11"; nothing is
    // converted, so identifiers of any length work.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na) return std::weak_ordering::less;
  if (nb) return std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::weak_ordering Version::operator<=>(const Version& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  // When just one side has a pre-release, that side ranks lower: 1.0.0-rc.1 is below 1.0.0.
  if (pre.empty() != o.pre.empty()) return pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    if (auto c = compare_identifier(pre[i], o.pre[i]); c != 0) return c;
  }
  return pre.size() <=> o.pre.size();
}

Result<Version> parse(std::string_view text) {
  Version v;
  std::string_view rest = text;
  // The build part goes first because it may itself hold a "-": in 1.0.0+a-b the dash does not
  // start a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.')) {
      if (!identifier_chars(id)) return fail(ErrInvalid);
      v.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, as in 1.0.0-alpha-1.
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return fail(ErrInvalid);
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3 || !number(core[0], v.major) || !number(core[1], v.minor) || !number(core[2], v.patch)) {
    return fail(ErrInvalid);
  }
  return v;
}

std::string to_string(const Version& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre[i];
  for (std::size_t i = 0; i < v.build.size(); ++i) out += (i == 0 ? "+" : ".") + v.build[i];
  return out;
}

}  // namespace morvalix::semver
