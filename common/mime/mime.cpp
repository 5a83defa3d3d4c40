/*
 * Names the MIME type of a file from its extension, or from its first bytes when the extension
 * tells nothing. TypeOf asks TypeByExtension, which looks in the system's table, and turns to
 * Sniff on an empty answer. Sniff tries HTML tags, XML, fixed signatures and a search for binary
 * bytes, in that order, and ends at plain text, so it has an answer for every input. The parsed
 * table is the only state shared between calls.
 */
#include "common/mime/mime.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>

#include "common/fs/fs.h"

namespace morvalix::mime {
namespace {

using namespace std::string_view_literals;

constexpr const char* kTable = "/etc/mime.types";
constexpr off_t kMaxTable = 4 << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string with_charset(std::string type) {
  // "text/css" becomes "text/css; charset=utf-8"; a type that already carries a parameter is left
  // as it is.
  if (type.starts_with("text/") && type.find(';') == std::string::npos) type += "; charset=utf-8";
  return type;
}

// "type ext ext ..." lines, "#" comments; the first line naming an
// extension wins.
std::map<std::string, std::string> parse_table(std::string_view table) {
  std::map<std::string, std::string> m;
  std::istringstream in{std::string(table)};
  for (std::string line; std::getline(in, line);) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    // Blank lines, and lines that held only a comment, have no type left to read.
    if (!(words >> type)) continue;
    while (words >> ext) m.emplace(lower(ext), lower(type));
  }
  return m;
}

const std::map<std::string, std::string>& table() {
  // Read once, at the first lookup, and kept for the life of the process, so later edits to the
  // file are not seen. A failed read leaves an empty table, and TypeOf then goes by content alone.
  static const std::map<std::string, std::string> t = parse_table(fs::read_regular_file(kTable, kMaxTable).value_or(""));
  return t;
}

bool ws(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A byte no text file holds.
bool binary_byte(unsigned char c) { return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f); }

// Only data is raised to upper case, so pat must be given in upper case or it can never match.
bool starts_ci(std::string_view data, std::string_view pat) {
  if (data.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(pat[i])) return false;
  }
  return true;
}

// An HTML tag that opens the document: the name, then a space or ">".
bool html_tag(std::string_view data, std::string_view tag) {
  // A byte must follow the name, or data[tag.size()] would read past the end. That byte also tells
  // tags apart: "<p>" matches "<P", "<pre>" does not.
  if (!starts_ci(data, tag) || data.size() <= tag.size()) return false;
  const char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// prefix carries its own length because several signatures hold zero bytes. The sv suffix in the
// table matters for that: from a plain literal, one starting with \x00 would become an empty
// prefix, which matches any data.
struct Signature {
  std::string_view prefix;
  std::size_t at;
  std::string_view type;
};

// Exact signatures at fixed offsets (the MIME Sniffing standard's table).
constexpr Signature kSignatures[] = {
    {"%PDF-"sv, 0, "application/pdf"},
    {"%!PS-Adobe-"sv, 0, "application/postscript"},
    {"\xFE\xFF"sv, 0, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, 0, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, 0, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, 0, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, 0, "image/x-icon"},
    {"BM"sv, 0, "image/bmp"},
    {"GIF87a"sv, 0, "image/gif"},
    {"GIF89a"sv, 0, "image/gif"},
    {"\x89PNG\r\n\x1a\n"sv, 0, "image/png"},
    {"\xFF\xD8\xFF"sv, 0, "image/jpeg"},
    {"WEBPVP"sv, 8, "image/webp"},
    {"FORM"sv, 0, "audio/aiff"},
    {"ID3"sv, 0, "audio/mpeg"},
    {"OggS\x00"sv, 0, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, 0, "audio/midi"},
    {"WAVE"sv, 8, "audio/wave"},
    {"AVI "sv, 8, "video/avi"},
    {"\x1A\x45\xDF\xA3"sv, 0, "video/webm"},
    {"ftyp"sv, 4, "video/mp4"},
    {"wOFF"sv, 0, "font/woff"},
    {"wOF2"sv, 0, "font/woff2"},
    {"OTTO"sv, 0, "font/otf"},
    {"\x00\x01\x00\x00"sv, 0, "font/ttf"},
    {"\x1F\x8B\x08"sv, 0, "application/x-gzip"},
    {"PK\x03\x04"sv, 0, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, 0, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, 0, "application/x-rar-compressed"},
    {"\x00" "asm"sv, 0, "application/wasm"},
};

constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE",
    "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

}  // namespace

// Parses the given text at each call, unlike TypeByExtension, which uses the table kept in memory.
std::string lookup(std::string_view table_text, std::string_view ext) {
  const auto m = parse_table(table_text);
  const std::string key = lower(ext.starts_with(".") ? ext.substr(1) : ext);
  auto it = m.find(key);
  return it == m.end() ? std::string() : with_charset(it->second);
}

std::string TypeByExtension(std::string_view ext) {
  if (ext.starts_with(".")) ext.remove_prefix(1);
  if (ext.empty()) return "";
  const auto& t = table();
  auto it = t.find(lower(ext));
  return it == t.end() ? std::string() : with_charset(it->second);
}

std::string Sniff(std::string_view data) {
  // Everything below sees this much at most; a binary byte further on does not change the answer.
  data = data.substr(0, std::min(data.size(), kSniffLen));
  std::string_view trimmed = data;
  while (!trimmed.empty() && ws(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  // Tags are looked for after leading white space, while the signatures below are tested on the
  // untrimmed data, where their offsets hold.
  for (std::string_view tag : kHTMLTags) {
    if (html_tag(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Signature& s : kSignatures) {
    // The length test comes first because substr throws when s.at lies past the end. "WEBPVP" at 8
    // needs at least 14 bytes.
    if (data.size() >= s.at + s.prefix.size() && data.substr(s.at, s.prefix.size()) == s.prefix) {
      // The types found at offset 8 are all RIFF containers, so the same letters there without
      // "RIFF" in front do not count.
      if (s.at == 8 && !data.starts_with("RIFF")) continue;
      return std::string(s.type);
    }
  }
  // Has to come after the signatures: UTF-16 text with a byte order mark commonly holds zero bytes
  // and would be called binary here.
  if (std::ranges::any_of(data, [](char c) { return binary_byte(static_cast<unsigned char>(c)); })) {
    return "application/octet-stream";
  }
  // Empty data ends here too, having matched nothing above.
  return "text/plain; charset=utf-8";
}

std::string TypeOf(std::string_view name, std::string_view data) {
  // Only the last extension counts: "a.tar.gz" gives ".gz". A name such as ".profile" has none, so
  // its content decides.
  const std::string ext = std::filesystem::path(name).extension().string();
  if (std::string t = TypeByExtension(ext); !t.empty()) return t;
  return Sniff(data);
}

}  // namespace morvalix::mime
