/*
 * Gathers bytes until a newline, then turns the line into at most one frame. add either stores or
 * merely counts, and take_line resets whichever of the two states is active, leaving the framer
 * ready for the next line.
 */
#include "apps/runner/src/framing/lines.h"

#include "common/text/text.h"

namespace morvalix::runner::framing {

void LineFramer::add(std::string_view piece) {
  if (overflow_) {
    *overflow_ += piece.size();
    return;
  }
  // A line of exactly max_ bytes is kept. Past that the count replaces the content: with a limit
  // of 10, 8 stored and 5 new bytes give an overflow_ of 13.
  if (buf_.size() + piece.size() > max_) {
    overflow_ = buf_.size() + piece.size();
    // Swapping with a temporary gives the buffer's memory back, which clear need not do.
    std::string().swap(buf_);
    return;
  }
  buf_.append(piece);
}

std::vector<Frame> LineFramer::push(std::string_view bytes) {
  std::vector<Frame> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) break;
    add(bytes.substr(start, nl - start));
    if (auto f = take_line()) out.push_back(std::move(*f));
    start = nl + 1;
  }
  add(bytes.substr(start));
  return out;
}

std::optional<Frame> LineFramer::take_line() {
  if (overflow_) {
    std::uint64_t n = *overflow_;
    overflow_.reset();
    return TooLarge{n};
  }
  std::string line;
  line.swap(buf_);
  if (!text::valid_utf8(line)) {
    // Name the first bad byte so the adapter's diagnostic can point at it.
    std::size_t i = 0;
    while (i < line.size()) {
      auto r = text::decode_rune(line, i);
      if (!r.valid) break;
      i += static_cast<std::size_t>(r.len);
    }
    return Invalid{"utf8: invalid utf-8 sequence of 1 bytes from index " + std::to_string(i)};
  }
  std::string_view v = line;
  while (!v.empty() && v.back() == '\r') v.remove_suffix(1);
  v = text::trim_space(v);
  if (v.empty()) return std::nullopt;
  try {
    return Json{json::Value::parse(v)};
  } catch (const json::Value::exception& e) {
    return Invalid{std::string("json: ") + e.what()};
  }
}

}  // namespace morvalix::runner::framing
