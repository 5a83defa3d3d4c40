#include "tessdrive/src/core/ndjson_framer.h"

namespace morvalix::tessdrive::core {

RPCResult<std::vector<std::string>> NDJSONFramer::append(std::string_view bytes) {
  // Only the new bytes can hold a line feed: pending_ held none before.
  const std::size_t searched = pending_.size();
  pending_.append(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf = pending_.find('\n', searched); lf != std::string::npos; lf = pending_.find('\n', start)) {
    const std::size_t n = lf - start;
    if (n > limit_) return refuse(RPCFailure::invalid_request());
    std::size_t len = n;
    if (len > 0 && pending_[start + len - 1] == '\r') --len;
    lines.emplace_back(pending_, start, len);
    start = lf + 1;
  }
  pending_.erase(0, start);
  if (pending_.size() > limit_) return refuse(RPCFailure::invalid_request());
  return lines;
}

RPCResult<void> NDJSONFramer::finish() const {
  if (!pending_.empty()) return refuse(RPCFailure::parse_error());
  return {};
}

}  // namespace morvalix::tessdrive::core
