/*
 * Takes one file out of a multipart/form-data body that is already whole in memory. header_param
 * splits a header value with segments and unquotes the match; read_multipart uses it first to find
 * the boundary in the request's Content-Type, then to read each part's disposition. Parts are
 * walked as views into the body, and only the chosen part's data is copied. Each failure carries
 * ErrUploadInvalid.
 */
#include "server/internal/httpapi/threadapi/upload.h"

#include <vector>

#include "server/internal/httpapi/http/http.h"

namespace morvalix::httpapi::threadapi {

namespace {

// RFC 2046 limits a boundary to 70 characters.
constexpr std::size_t kMaxBoundary = 70;
// Part headers are a few short lines; a longer block is not a form part.
constexpr std::size_t kMaxPartHeaders = 16 << 10;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The ";"-separated segments of a header value; quoted strings may hold ";".
std::vector<std::string_view> segments(std::string_view v) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    // An escaped character inside quotes is skipped, so \" does not end the string.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last segment has no ";" after it, so the result always holds at least one entry, even for
  // an empty value.
  out.push_back(v.substr(start));
  return out;
}

std::string unquote(std::string_view v) {
  v = trim(v);
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    // The backslash is dropped and the next character kept, so "a\"b" gives a"b. One directly
    // before the closing quote has nothing to escape and stays.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

// data points into the request body, which must outlive the Part.
struct Part {
  std::string disposition;
  std::string content_type;
  std::string_view data;
};

// Reads the header block of one part: "Name: value" lines.
bool read_part_headers(std::string_view block, Part& p) {
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    if (line.empty()) continue;
    auto colon = line.find(':');
    // One line without a colon fails the whole block, and with it the upload.
    if (colon == std::string_view::npos) return false;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (http::iequals(name, "Content-Disposition")) p.disposition = std::string(value);
    else if (http::iequals(name, "Content-Type")) p.content_type = std::string(value);
  }
  return true;
}

}  // namespace

std::string media_type(std::string_view content_type) {
  return lower(trim(content_type.substr(0, content_type.find(';'))));
}

std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  auto segs = segments(value);
  // Segment 0 is the value itself, such as "form-data"; parameters start at 1 and the first match
  // wins.
  for (std::size_t i = 1; i < segs.size(); ++i) {
    std::string_view seg = trim(segs[i]);
    auto eq = seg.find('=');
    if (eq == std::string_view::npos) continue;
    if (http::iequals(trim(seg.substr(0, eq)), name)) return unquote(seg.substr(eq + 1));
  }
  return std::nullopt;
}

Result<UploadFile> read_multipart(std::string_view content_type, std::string_view body) {
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary) {
    return fail(Error("multipart: no usable boundary").also(ErrUploadInvalid));
  }
  const std::string dash = "--" + *boundary;
  // Counting the line break as part of the delimiter keeps it out of the file's data.
  const std::string delim = "\r\n" + dash;

  // The first delimiter opens the body or follows the preamble's line end.
  std::size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    pos = body.find(delim);
    if (pos == std::string_view::npos) return fail(Error("multipart: no first boundary").also(ErrUploadInvalid));
    pos += delim.size();
  }

  std::optional<Part> chosen;
  for (;;) {
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    // Transport padding may follow a delimiter before its line end.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return fail(Error("multipart: malformed boundary line").also(ErrUploadInvalid));
    pos += 2;
    // The search stops kMaxPartHeaders bytes after pos, so an unterminated block is not hunted for
    // through a large body.
    std::size_t head_end = body.substr(0, std::min(body.size(), pos + kMaxPartHeaders)).find("\r\n\r\n", pos);
    std::size_t data_start;
    std::string_view head;
    // With no headers the blank line follows at once, and head_end may be missing or lie inside
    // the data, so it is not used.
    if (body.substr(pos, 2) == "\r\n") {
      data_start = pos + 2;  // a part without headers
    } else if (head_end == std::string_view::npos) {
      return fail(Error("multipart: part headers unterminated").also(ErrUploadInvalid));
    } else {
      head = body.substr(pos, head_end - pos);
      data_start = head_end + 4;
    }
    std::size_t next = body.find(delim, data_start);
    if (next == std::string_view::npos) return fail(Error("multipart: part unterminated").also(ErrUploadInvalid));
    Part p;
    if (!read_part_headers(head, p)) return fail(Error("multipart: malformed part header").also(ErrUploadInvalid));
    p.data = body.substr(data_start, next - data_start);
    const bool has_file = header_param(p.disposition, "filename").has_value();
    const bool named_file = header_param(p.disposition, "name") == "file";
    // The first part with a filename is a fallback; a part named "file" replaces it and ends the
    // walk, so nothing after it is read.
    if (named_file || (has_file && !chosen)) chosen = p;
    if (named_file) break;
    pos = next + delim.size();
  }
  if (!chosen) return fail(Error("multipart: no file part").also(ErrUploadInvalid));
  UploadFile f;
  // A part named "file" may lack a filename; the empty name is then refused by serve_upload.
  f.name = header_param(chosen->disposition, "filename").value_or("");
  f.mime = chosen->content_type;
  f.data = std::string(chosen->data);
  return f;
}

}  // namespace morvalix::httpapi::threadapi
