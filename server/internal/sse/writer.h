// Server-sent events framing shared by every event stream: the headers, a
// 2 KiB prelude that pushes past proxies' and browsers' first buffers, event
// frames and heartbeat comments, each flushed at once. Not safe for use from
// several threads: each stream writes from its own handler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"

namespace morvalix::sse {

inline constexpr Sentinel ErrNoFlush{"response writer does not support flushing"};

// The bytes of one event and of a heartbeat, for streams fed without a Writer.
std::string Frame(std::int64_t id, std::string_view name, std::string_view data);
// The same frame appended to `out`.
void AppendFrame(std::string& out, std::int64_t id, std::string_view name, std::string_view data);
// A frame in three parts, for data written from where it lies: the head
// (up to and including "data: "), the data, then kFrameEnd.
void AppendFrameHead(std::string& out, std::int64_t id, std::string_view name);
inline constexpr std::string_view kFrameEnd = "\n\n";
inline constexpr std::string_view kHeartbeat = ": hb\n\n";

class Writer {
 public:
  // Fails with ErrNoFlush, writing nothing, when the response cannot be flushed.
  static Result<Writer> New(http::ResponseWriter& w);

  Result<void> Event(std::int64_t id, std::string_view name, std::string_view data);
  // Frames made with AppendFrame, written and flushed together.
  Result<void> Frames(std::string_view frames);
  Result<void> Heartbeat();

 private:
  explicit Writer(http::ResponseWriter& w) : w_(&w) {}
  http::ResponseWriter* w_;
};

}  // namespace morvalix::sse
