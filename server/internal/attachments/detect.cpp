/*
 * Decides what kind of attachment a block of bytes is and whether it is accepted. The bytes lead:
 * a known image or PDF signature settles the type, and without one the data must be text. The
 * declared media type can then refuse a mismatch or give text a more exact type, but it cannot
 * turn one kind into another. The size is checked last, because the limit depends on the kind
 * found.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>

#include "common/text/text.h"
#include "server/internal/attachments/attachments.h"

namespace morvalix::attachments {
namespace {

// Only the first bytes of a file take part in sniffing.
constexpr std::size_t kSniffLen = 512;

constexpr std::string_view kTextualApplicationTypes[] = {
    "application/json",   "application/xml",  "application/javascript", "application/x-yaml",
    "application/yaml",   "application/toml", "application/x-sh",       "application/sql",
};

// RFC 2045 token characters.
bool token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  // Compared as unsigned, so bytes from 0x80 up are refused along with DEL even where char is
  // signed.
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Advances s past the token it returns; an empty result means s did not start with a token
// character and is unchanged.
std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && token_char(s[n])) ++n;
  auto tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "type/subtype" of a declared media type, lowercased and without
// parameters; none when it is not a well-formed media type with
// well-formed parameters.
std::optional<std::string> parse_media_type(std::string_view v) {
  auto semi = v.find(';');
  std::string_view base = trim_ws(v.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  std::string_view b = base;
  // A lone token without a slash passes too: "text" parses as "text", which textual() later
  // rejects.
  if (take_token(b).empty()) return std::nullopt;
  if (!b.empty()) {
    if (b.front() != '/') return std::nullopt;
    b.remove_prefix(1);
    if (take_token(b).empty() || !b.empty()) return std::nullopt;
  }
  std::set<std::string> seen;
  for (;;) {
    rest = trim_ws(rest);
    if (rest.empty()) break;
    if (rest == ";") break;  // a trailing semicolon is tolerated
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    rest = trim_ws(rest);
    auto key = take_token(rest);
    if (key.empty()) return std::nullopt;
    rest = trim_ws(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    rest = trim_ws(rest);
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      // A backslash skips the character after it, so an escaped quote does not end the value: in
      // "a\"b" the scan goes 1, 2, 4, 5 and closes at index 5, and 6 characters are removed.
      while (i < rest.size()) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          i += 2;
          continue;
        }
        if (rest[i] == '"') {
          closed = true;
          break;
        }
        ++i;
      }
      if (!closed) return std::nullopt;
      rest.remove_prefix(i + 1);
    } else if (take_token(rest).empty()) {
      return std::nullopt;
    }
    // Keys are compared in lower case, so "a=1; A=2" counts as a duplicate and voids the whole
    // declaration.
    if (!seen.insert(lower(key)).second) return std::nullopt;
  }
  return lower(base);
}

// The image and PDF signatures of the MIME Sniffing standard: exact byte
// patterns at the start, no leading white space skipped.
std::optional<std::string_view> sniff(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLen));
  auto starts = [&](std::string_view sig) { return data.starts_with(sig); };
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF chunk size and are not compared; 4 + 4 + 6 gives the 14 bytes
  // needed.
  if (data.size() >= 14 && starts("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("%PDF-")) return "application/pdf";
  return std::nullopt;
}

// Meant for results of sniff(): whatever is not PDF counts as an image.
std::string_view kind_of(std::string_view mime) { return mime == "application/pdf" ? kKindPDF : kKindImage; }

bool textual(std::string_view mime) {
  return mime.starts_with("text/") || std::ranges::find(kTextualApplicationTypes, mime) != std::end(kTextualApplicationTypes);
}

}  // namespace

// An unknown kind gets 0, so under this limit any non-empty file of that kind is too large.
std::int64_t limit(std::string_view kind) {
  if (kind == kKindImage) return kImageLimit;
  if (kind == kKindText) return kTextLimit;
  if (kind == kKindPDF) return kPDFLimit;
  return 0;
}

Result<Detected> Detect(std::string_view data, std::string_view declared) {
  std::optional<std::string> decl;
  // A declaration that does not parse leaves decl empty and is treated like none at all.
  if (!declared.empty()) decl = parse_media_type(declared);

  Detected out;
  if (auto sniffed = sniff(data)) {
    // application/octet-stream says nothing about the content, so it agrees with any signature;
    // PNG bytes declared image/jpeg are refused.
    if (decl && *decl != "application/octet-stream" && *decl != *sniffed) return fail(ErrUnsupported);
    out.kind = kind_of(*sniffed);
    out.mime = *sniffed;
  } else {
    // A zero byte is valid UTF-8, so it needs its own test.
    if (data.find('\0') != std::string_view::npos || !text::valid_utf8(data)) return fail(ErrUnsupported);
    // Text cannot be the image or PDF it was declared as.
    if (decl && (decl->starts_with("image/") || *decl == "application/pdf")) return fail(ErrUnsupported);
    out.kind = kKindText;
    // Other declared types fall back: application/x-python with text content becomes text/plain.
    out.mime = decl && textual(*decl) ? *decl : "text/plain";
  }
  if (static_cast<std::int64_t>(data.size()) > limit(out.kind)) return fail(ErrTooLarge);
  return out;
}

}  // namespace morvalix::attachments
