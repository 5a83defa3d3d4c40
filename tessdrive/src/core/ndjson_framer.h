// Line framing of the helper's input: bytes in, complete lines out, each
// without its line feed (and without one carriage return before it). A line
// longer than the limit fails the stream; a framer that failed is not used
// again. Owned by the one thread that reads the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tessdrive/src/core/rpc_failure.h"

namespace morvalix::tessdrive::core {

inline constexpr std::size_t kLineLimit = 1'048'576;

class NDJSONFramer {
 public:
  explicit NDJSONFramer(std::size_t limit = kLineLimit) : limit_(limit) {}

  // The lines the new bytes complete, in order, empty ones included.
  // invalid_request when a line, or the rest without a line feed, is longer
  // than the limit; the length counts a carriage return before the line
  // feed, and the lines of a failing call are dropped with it.
  RPCResult<std::vector<std::string>> append(std::string_view bytes);
  // At the end of input: parse_error when an unterminated line is left,
  // which is never decoded.
  RPCResult<void> finish() const;

 private:
  std::size_t limit_;
  std::string pending_;
};

}  // namespace morvalix::tessdrive::core
