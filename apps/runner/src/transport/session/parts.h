// The parts of one connected session that its reader, its watches and its
// writer share. The writer compiles in writer.cpp, apart from the reader and
// the watches in session.cpp: each of the two is a heavy coroutine
// instantiation of its own. The stream's operations compile apart (ws.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/config/config.h"
#include "apps/runner/src/transport/session/connect.h"
#include "apps/runner/src/transport/session/instance.h"

namespace morvalix::runner::transport::session {

using Clock = std::chrono::steady_clock;
// A session's end: an error text to log, or none for a clean end.
using End = std::optional<std::string>;

// What the writer has in flight, for the write watch. Written and read on
// the session's strand only.
struct Writing {
  static constexpr Clock::time_point kNone = Clock::time_point::max();
  Clock::time_point since = kNone;
};

// What the coroutines of one connected session share; all run on its strand.
struct Shared {
  std::shared_ptr<Ws> ws;
  std::shared_ptr<Instance> instance;
  config::LinkSettings settings;
  SessionState state;
  Clock::time_point last_read = Clock::now();
  Writing writing;
};

// Waits until the time given; an error of the timer ends the wait as well.
boost::asio::awaitable<void> sleep_until(Clock::time_point at);

// Writes the hello (again whenever it changes), the outbox's frames from the
// session's start on, and a ping every ping_every, until a write fails or the
// outbox closes.
boost::asio::awaitable<End> writer(std::shared_ptr<Shared> s);

}  // namespace morvalix::runner::transport::session
