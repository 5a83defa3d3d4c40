// The runner's link loop: read the connection file afresh before every
// attempt, connect and run one session at a time, and wait with a doubling
// back-off (0.5 s, 1 s, 2 s, 4 s, 5 s, ...) after every failure; a stop
// signal, in any wait, leads to the shutdown sequence. Runs as one task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/config/config.h"

namespace morvalix::runner::transport {

class Outbox;
class Shutdown;

// How one connection attempt ended: connected (the session then ended, with
// or without an error to log) or failed before connecting.
struct AttemptEnd {
  bool connected = false;
  std::optional<std::string> error;  // the transport error's text, logged after "runner: "
};

struct LinkDeps {
  std::function<config::ConfigResult<config::Connection>()> load;
  // Connects and runs one session; it is abandoned when a stop is requested.
  std::function<boost::asio::awaitable<AttemptEnd>(const config::Connection&)> attempt;
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<Shutdown> shutdown;
  // Ends the run table's work within the stop deadline (runs come later).
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::time_point deadline)> stop_work;
};

// The delay after d: doubled, at most max, never overflowing.
std::chrono::milliseconds next_delay(std::chrono::milliseconds d, std::chrono::milliseconds max);

inline constexpr auto kStopDeadline = std::chrono::seconds(6);

// Returns after a stop request, once the outbox is closed and the work ended.
boost::asio::awaitable<void> run(const config::LinkSettings& settings, LinkDeps deps);

}  // namespace morvalix::runner::transport
