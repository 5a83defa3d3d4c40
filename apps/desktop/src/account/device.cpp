/*
 * Turns the machine-info and machine-id files into two strings: a display name cut down to a small
 * set of characters, and a digest that stands for the machine. For the name, the last
 * PRETTY_HOSTNAME assignment is unquoted, and when it is absent or blank the host name takes its
 * place; both then pass through the same filter, so the name is not empty. For the key, the
 * identifier's first line is joined with the client id and the instance before it is hashed.
 * Nothing is cached, so a changed file shows at the next call.
 */
#include "apps/desktop/src/account/device.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "common/text/text.h"

namespace morvalix::desktop::account::device {

namespace {

bool kept(char32_t cp) {
  switch (cp) {
    case U' ':
    case U'.':
    case U'_':
    case U'\'':
    case U'\u2019':
    case U'(':
    case U')':
    case U'-':
      return true;
    default:
      break;
  }
  const auto c = static_cast<UChar32>(cp);
  // The mask takes letter numbers such as Ⅻ and other numbers such as ½ as well as the decimal
  // digits of any script.
  return u_isUAlphabetic(c) != 0 || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file gives an empty string, not nothing: inserting no characters sets the fail bit of
  // ss, while the check below looks at in.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// A value of the file's shell-like assignments: "..." with its backslash
// escapes, '...' as it stands, or the bare text.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The backslash is dropped and the next character taken as it stands; one at the very end has
    // nothing to escape and is kept.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

std::string host_name() {
  // The last byte is kept from gethostname and stays zero, so the text is terminated even when the
  // name fills the rest.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

std::string filter_name(std::string_view raw) {
  std::string out;
  if (!text::valid_utf8(raw)) return std::string(kFallbackName);
  const std::string_view trimmed = text::trim_space(raw);
  std::size_t count = 0;
  for (std::size_t i = 0; i < trimmed.size() && count < kNameLength;) {
    const auto r = text::decode_rune(trimmed, i);
    if (kept(r.cp)) {
      out.append(trimmed.substr(i, static_cast<std::size_t>(r.len)));
      // Counts characters that were kept, not bytes and not dropped ones, so symbols in between do
      // not shorten the name.
      ++count;
    }
    i += static_cast<std::size_t>(r.len);
  }
  if (out.empty()) return std::string(kFallbackName);
  return out;
}

std::optional<std::string> pretty_hostname(const std::string& machine_info_text) {
  std::optional<std::string> found;
  for (const auto& line : text::split_lines(machine_info_text)) {
    std::string_view l = text::trim_space(line);
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (!l.starts_with(kKey)) continue;
    // A later assignment wins, as in a shell.
    found = unquote(l.substr(kKey.size()));
  }
  if (!found || text::trim_space(*found).empty()) return std::nullopt;
  return found;
}

std::string name(const Settings& s) {
  std::optional<std::string> pretty;
  if (auto info = read_file(s.machine_info)) pretty = pretty_hostname(*info);
  // The choice is made before filtering: a pretty name of symbols alone ends as the fallback, not
  // as the host name.
  return filter_name(pretty ? *pretty : host_name());
}

std::optional<std::string> key(const Settings& s, std::string_view instance) {
  auto content = read_file(s.machine_id);
  if (!content) return std::nullopt;
  const auto lines = text::split_lines(*content);
  if (lines.empty()) return std::nullopt;
  const std::string_view id = text::trim_space(lines.front());
  if (id.empty()) return std::nullopt;
  std::string salted(client_id());
  salted.append(":").append(instance).append(":").append(id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(salted.data(), salted.size(), digest, &len, EVP_sha256(), nullptr) != 1) return std::nullopt;
  // For 32 digest bytes this is 4 * ((32 + 2) / 3) = 44 characters and one byte for the zero
  // EVP_EncodeBlock adds. One of the 44 is padding, which leaves 43.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b64;
}

}  // namespace morvalix::desktop::account::device
