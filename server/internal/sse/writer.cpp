/*
 * Sends server-sent events over an HTTP response. Writer::New sends the headers and a padding
 * comment before it hands out a Writer, so events follow a response that has already started.
 * Frames are built as text, singly or appended to a batch for Frames(), and each send is a write
 * and then a flush; if either fails, the caller gets a client gone error.
 */
#include "server/internal/sse/writer.h"

#include <charconv>
#include <string>

namespace morvalix::sse {

namespace {

// A comment line of 2048 blanks and the blank line that ends it.
const std::string& prelude() {
  static const std::string p = ":" + std::string(2048, ' ') + "\n\n";
  return p;
}

Error gone(std::string_view prefix) { return Error(std::string(prefix) + ": client gone"); }

}  // namespace

Result<Writer> Writer::New(http::ResponseWriter& w) {
  // Checked before any header is set, so the response is still untouched when this fails.
  if (!w.can_flush()) return fail(ErrNoFlush);
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache, no-transform");
  w.header().set("X-Accel-Buffering", "no");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write_header(200);
  if (!w.write(prelude()) || !w.flush()) return fail(gone("sse prelude"));
  return Writer(w);
}

// Leaves the frame open after the data field name; the caller adds the data, without line breaks,
// and then kFrameEnd.
void AppendFrameHead(std::string& out, std::int64_t id, std::string_view name) {
  // A 64-bit integer needs at most 20 characters with its sign, so to_chars cannot run out of
  // room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  out += "id: ";
  out.append(digits, end);
  out += "\nevent: ";
  out += name;
  out += "\ndata: ";
}

void AppendFrame(std::string& out, std::int64_t id, std::string_view name, std::string_view data) {
  out.reserve(out.size() + data.size() + name.size() + 40);
  AppendFrameHead(out, id, name);
  out += data;
  out += kFrameEnd;
}

std::string Frame(std::int64_t id, std::string_view name, std::string_view data) {
  std::string frame;
  AppendFrame(frame, id, name, data);
  return frame;
}

Result<void> Writer::Event(std::int64_t id, std::string_view name, std::string_view data) {
  if (!w_->write(Frame(id, name, data))) return fail(gone("sse write"));
  if (!w_->flush()) return fail(gone("sse write"));
  return {};
}

Result<void> Writer::Frames(std::string_view frames) {
  if (frames.empty()) return {};
  if (!w_->write(frames)) return fail(gone("sse write"));
  if (!w_->flush()) return fail(gone("sse write"));
  return {};
}

Result<void> Writer::Heartbeat() {
  if (!w_->write(kHeartbeat) || !w_->flush()) return fail(gone("sse heartbeat"));
  return {};
}

}  // namespace morvalix::sse
