// The event stream and the thread history routes over the event bus:
//   GET /v1/events                  server-sent events: the compacted backlog
//                                   after the client's cursor, then live
//                                   envelopes; each "stream" event's id is the
//                                   envelope's cursor
//   GET /v1/threads/{id}/history    one thread's compacted history
// Handlers run on the HTTP core's handler threads (never on a network
// thread). An event stream holds its handler thread only while a short
// backlog is subscribed to, and only so many at once; a replay turn is waited for without a thread,
// the backlog's pages are read on the bus's replay workers, and everything
// is written from the network's loop, so any number of streams costs a
// bounded number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/replay/buffer.h"

namespace morvalix::httpapi::eventsapi {

inline constexpr auto kHeartbeat = std::chrono::seconds(15);
inline constexpr int kMaxHistoryRuns = 500;

// Whether a thread exists (the thread store's ThreadExists).
using ThreadExists = std::function<Result<bool>(const Context&, const std::string&)>;

// Event streams subscribed at once on their handlers' own threads (see
// serve_events); the others are subscribed on the bus's workers.
inline constexpr std::size_t kSubscribingHandlers = 8;

struct Options {
  std::chrono::milliseconds Heartbeat = kHeartbeat;
  std::size_t SubscribingHandlers = kSubscribingHandlers;
};

// Registers both routes on `mux`. `bus` and whatever `exists` refers to must
// outlive the mux's handlers.
void Routes(http::Mux& mux, replay::Buffer& bus, ThreadExists exists, Options opts = {});

// The cursor a client resumes after: "Last-Event-ID", else the "cursor"
// query value; unparsable or negative gives 0.
std::int64_t resume_cursor(const http::Request& r);

}  // namespace morvalix::httpapi::eventsapi
