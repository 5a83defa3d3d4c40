// Cuts the byte stream an agent tool prints into lines and each line into a
// Frame: one JSON value, a note that it was not UTF-8 or not JSON, or a note
// that it was longer than the limit (only counted, never stored). One framer
// belongs to one reader task; no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/json.h"

namespace morvalix::runner::framing {

// Longest line a child's standard output may print, without its newline.
inline constexpr std::uint64_t kMaxLineBytes = 32 * 1024 * 1024;

struct Json {
  json::Value value;
  bool operator==(const Json&) const = default;
};
struct Invalid {
  std::string message;  // "utf8: ..." or "json: ..."
  bool operator==(const Invalid&) const = default;
};
struct TooLarge {
  std::uint64_t bytes = 0;  // the whole line, without its newline
  bool operator==(const TooLarge&) const = default;
};
using Frame = std::variant<Json, Invalid, TooLarge>;

class LineFramer {
 public:
  explicit LineFramer(std::uint64_t max = kMaxLineBytes) : max_(max) {}

  // Frames completed by these bytes, in order.
  std::vector<Frame> push(std::string_view bytes);
  // The frame of the bytes gathered so far, as if a newline had come (end of
  // stream); nothing for a blank line.
  std::optional<Frame> take_line();

 private:
  void add(std::string_view piece);

  std::optional<std::uint64_t> overflow_;  // set while skipping an over-long line
  std::string buf_;
  std::uint64_t max_;
};

}  // namespace morvalix::runner::framing
