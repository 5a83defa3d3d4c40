/*
 * Serves an open file over HTTP with conditional requests and byte ranges. ServeFile derives the
 * validators from the modification time and size, lets check decide whether the request ends
 * early, then has parseRange turn the Range header into offsets. The answer is described as a list
 * of Part values, and send either builds it in memory or streams it. Headers must be set before
 * send, which writes the status. File bytes are read with pread, so the descriptor's own position
 * is neither used nor moved.
 */
#include <unistd.h>

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "common/ids/ids.h"
#include "common/mime/mime.h"
#include "server/internal/httpapi/repoapi/repoapi.h"

namespace morvalix::httpapi::repoapi {
namespace {

// Answers up to this size are built whole (with their length); larger ones
// are streamed in pieces of kPiece, so a big file never sits in memory.
constexpr std::int64_t kBufferLimit = 8 << 20;
constexpr std::size_t kPiece = 256 << 10;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole text must be a non-negative decimal number: "12x", an empty string, "-5" and values
// too big for 64 bits give nothing.
std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::string http_date(std::int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm gmt{};
  gmtime_r(&t, &gmt);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return buf;
}

// The entity tags of an If-Match or If-None-Match list; "*" stands alone.
std::vector<std::string_view> tags(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    // Without a further comma the position is npos, and substr then takes the rest of the list.
    // Empty items, as in "a,,b", are dropped.
    const std::size_t comma = list.find(',');
    const std::string_view t = trim(list.substr(0, comma));
    if (!t.empty()) out.push_back(t);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Weak comparison ignores the W/ mark, so W/"x" and "x" are equal. It serves If-None-Match;
// If-Match needs the strict form.
bool weak_match(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// The value none means no If-Match and no readable If-Unmodified-Since came with the request; it
// lets the request go on just as yes does.
enum class Cond { none, yes, no };

struct Preconditions {
  int status = 0;     // 304 or 412 ends the request
  bool range = true;  // false: If-Range failed, the whole file goes
};

// RFC 9110 section 13.2.2, in its order.
Preconditions check(const http::Request& r, const std::string& etag, std::int64_t mtime) {
  Preconditions p;
  const bool get = r.method == "GET" || r.method == "HEAD";
  Cond c = Cond::none;
  // If-Unmodified-Since counts only when If-Match is absent. An If-Match list without a matching
  // tag leaves no in place and ends in 412.
  if (auto im = r.headers.get("If-Match")) {
    c = Cond::no;
    for (auto t : tags(*im)) {
      if (t == "*" || (t == etag && !t.starts_with("W/"))) c = Cond::yes;
    }
  } else if (auto ius = r.headers.get("If-Unmodified-Since")) {
    // A date that cannot be parsed leaves the condition at none, as if the header had not been
    // sent.
    if (auto t = parseHTTPDate(*ius)) c = mtime <= *t ? Cond::yes : Cond::no;
  }
  if (c == Cond::no) {
    p.status = 412;
    return p;
  }
  if (auto inm = r.headers.get("If-None-Match")) {
    for (auto t : tags(*inm)) {
      if (t == "*" || weak_match(t, etag)) {
        // A match tells a reader that its copy is current (304), but for other methods it means
        // the condition failed (412).
        p.status = get ? 304 : 412;
        return p;
      }
    }
  } else if (auto ims = r.headers.get("If-Modified-Since"); ims && get) {
    // Both sides are whole seconds, so a file changed in the very second named counts as
    // unmodified.
    if (auto t = parseHTTPDate(*ims); t && mtime <= *t) {
      p.status = 304;
      return p;
    }
  }
  if (auto ir = r.headers.get("If-Range"); ir && r.headers.has("Range")) {
    const std::string_view v = trim(*ir);
    if (v.starts_with("\"") || v.starts_with("W/")) {
      p.range = v == etag;
    } else {
      auto t = parseHTTPDate(v);
      // The date must equal the file's time exactly; an older, newer or unreadable one turns the
      // range off and the whole file is sent.
      p.range = t && *t == mtime;
    }
  }
  return p;
}

// Appends n bytes from the given offset to out. On an error or an early end of file it cuts out
// back to what was really read and returns false, so no zero bytes from the resize remain.
bool read_at(int fd, std::int64_t off, std::size_t n, std::string& out) {
  const std::size_t base = out.size();
  out.resize(base + n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t k = ::pread(fd, out.data() + base + got, n - got, static_cast<off_t>(off) + static_cast<off_t>(got));
    // A signal interrupted the read before it got data; it is tried again from the same place.
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      out.resize(base + got);
      return false;
    }
    got += static_cast<std::size_t>(k);
  }
  return true;
}

// One piece of the answer: literal bytes, or a stretch of the file.
struct Part {
  std::string text;
  std::int64_t start = 0, length = 0;
};

void send(http::ResponseWriter& w, const http::Request& r, int status, const std::vector<Part>& parts, int fd) {
  std::int64_t total = 0;
  for (const Part& p : parts) total += static_cast<std::int64_t>(p.text.size()) + p.length;
  // The length is announced before any file data is read, so a read that falls short later cannot
  // correct it.
  w.header().set("Content-Length", std::to_string(total));
  if (total <= kBufferLimit) {
    std::string body;
    body.reserve(static_cast<std::size_t>(total));
    for (const Part& p : parts) {
      body += p.text;
      if (p.length > 0 && !read_at(fd, p.start, static_cast<std::size_t>(p.length), body)) {
        // The body is now shorter than the announced length, so the connection must not carry
        // another answer after this one.
        w.close_after();
        break;
      }
    }
    // Written for HEAD too: the server counts it for Content-Length and
    // sends none of it.
    w.write_header(status);
    w.write(body);
    return;
  }
  w.write_header(status);
  if (r.method == "HEAD" || !w.can_flush()) {
    w.flush();
    return;
  }
  for (const Part& p : parts) {
    if (!p.text.empty() && !w.write(p.text)) return;
    // A part of pure text has length 0 and skips this loop. A 9 MiB file takes 36 rounds of 256
    // KiB.
    for (std::int64_t at = p.start, end = p.start + p.length; at < end;) {
      if (r.stop.stop_requested()) return;
      std::string piece;
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(kPiece), end - at));
      if (!read_at(fd, at, n, piece)) {
        w.close_after();
        return;
      }
      if (!w.write(piece) || !w.flush()) return;
      at += static_cast<std::int64_t>(n);
    }
  }
}

}  // namespace

// Tries the three HTTP date forms in turn and takes the first that uses up the whole text, so
// trailing words are refused. The copy into a string is needed because strptime wants a terminated
// one.
std::optional<std::int64_t> parseHTTPDate(std::string_view s) {
  const std::string text(trim(s));
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), format, &tm);
    // timegm reads the fields as UTC; mktime would shift the result by the server's time zone.
    if (end != nullptr && *end == '\0') return static_cast<std::int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

// An empty result without an error means no range was asked for. A malformed item fails the whole
// header, even after good ones.
Result<std::vector<ByteRange>> parseRange(std::string_view header, std::int64_t size) {
  std::vector<ByteRange> out;
  if (header.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return fail(ErrInvalidRange);
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  for (std::string_view item : tags(header)) {
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) return fail(ErrInvalidRange);
    const std::string_view first = trim(item.substr(0, dash)), last = trim(item.substr(dash + 1));
    ByteRange b;
    if (first.empty()) {
      // The last N bytes.
      auto n = number(last);
      if (last.empty() || !n) return fail(ErrInvalidRange);
      // For size 100, "-10" starts at 90 with length 10, while "-500" is cut to the full 100 bytes
      // from 0.
      b.start = size - std::min(*n, size);
      b.length = size - b.start;
    } else {
      auto start = number(first);
      if (!start) return fail(ErrInvalidRange);
      if (*start >= size) {
        no_overlap = true;
        continue;
      }
      b.start = *start;
      if (last.empty()) {
        b.length = size - b.start;
      } else {
        auto end = number(last);
        if (!end || *end < b.start) return fail(ErrInvalidRange);
        // The end in the header is inclusive and may lie past the file: "90-999" of 100 bytes
        // gives min(999, 99) - 90 + 1 = 10.
        b.length = std::min(*end, size - 1) - b.start + 1;
      }
    }
    out.push_back(b);
  }
  // A range past the end is an error only if no other range was usable.
  if (no_overlap && out.empty()) return fail(ErrNoOverlap);
  return out;
}

void ServeFile(http::ResponseWriter& w, const http::Request& r, const std::string& name, int fd, std::int64_t size,
               std::int64_t mtime_ns) {
  // HTTP dates hold whole seconds, so the nanoseconds are dropped here. The entity tag below keeps
  // them and can tell apart two changes within one second.
  const std::int64_t mtime = mtime_ns / 1000000000;
  const std::string etag = fmt::format("\"{:x}-{:x}\"", mtime_ns, size);
  w.header().set("Last-Modified", http_date(mtime));
  w.header().set("ETag", etag);
  const Preconditions pre = check(r, etag, mtime);
  if (pre.status != 0) {
    w.write_header(pre.status);
    return;
  }
  // The result of the read is ignored: a file shorter than the sniff length simply gives a shorter
  // head.
  std::string head;
  (void)read_at(fd, 0, static_cast<std::size_t>(std::min<std::int64_t>(size, mime::kSniffLen)), head);
  const std::string type = mime::TypeOf(name, head);
  w.header().set("Content-Type", type);
  w.header().set("Accept-Ranges", "bytes");

  std::vector<ByteRange> ranges;
  if (pre.range) {
    auto parsed = parseRange(r.headers.get("Range").value_or(""), size);
    if (!parsed) {
      if (parsed.error().is(ErrNoOverlap)) w.header().set("Content-Range", fmt::format("bytes */{}", size));
      w.header().del("Content-Length");
      http::error_text(w, parsed.error().message(), 416);
      return;
    }
    ranges = std::move(*parsed);
  }
  // Ranges that add up to more than the file are a client's mistake (or
  // abuse): the whole file is cheaper than their parts.
  std::int64_t sum = 0;
  for (const ByteRange& b : ranges) sum += b.length;
  // For 100 bytes, "bytes=0-99,0-0" adds up to 101, so the list is emptied and the 200 below is
  // sent.
  if (sum > size) ranges.clear();

  if (ranges.empty()) return send(w, r, 200, {Part{"", 0, size}}, fd);
  auto content_range = [&](const ByteRange& b) {
    // The header's end is inclusive, hence the minus one: start 0 and length 10 of 100 bytes give
    // "bytes 0-9/100".
    return fmt::format("bytes {}-{}/{}", b.start, b.start + b.length - 1, size);
  };
  if (ranges.size() == 1) {
    w.header().set("Content-Range", content_range(ranges[0]));
    return send(w, r, 206, {Part{"", ranges[0].start, ranges[0].length}}, fd);
  }
  const std::string boundary = ids::random_hex(15).value_or("3d6b6a416f9b5f1e4c2a");
  std::vector<Part> parts;
  // The line break before a later delimiter belongs to the delimiter, not to the file bytes of the
  // part before it.
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    parts.push_back(Part{fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                                     boundary, content_range(ranges[i]), type),
                         ranges[i].start, ranges[i].length});
  }
  parts.push_back(Part{fmt::format("\r\n--{}--\r\n", boundary), 0, 0});
  // Replaces the file's own type, which has moved into the header of each part.
  w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  send(w, r, 206, parts, fd);
}

}  // namespace morvalix::httpapi::repoapi
