// Waiting for the answer to one JSON-RPC request of a child that speaks
// line JSON-RPC on its standard streams: the child's items are read until
// the response with the request's id arrives, and what comes meanwhile (its
// own requests, notifications, standard-error lines) goes to the caller's
// hooks. Runs on the task that owns the Process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/framing/jsonrpc.h"
#include "apps/runner/src/process/process.h"

namespace morvalix::runner::process {

struct Meanwhile {
  // A standard-error line; without a hook it is dropped.
  std::function<void(const std::string&)> stderr_line;
  // A request of the child; without a hook it is dropped unanswered.
  std::function<boost::asio::awaitable<void>(framing::Request)> request;
  // A notification; true ends the wait without a response.
  std::function<bool(const framing::Notification&)> notification;
  // A line that is not JSON ends the wait as the end of the output does;
  // otherwise it is skipped, like responses to other ids.
  bool strict = false;
};

// The response to request `id` ("error" present, null included, when the
// child answered with an error); none when the output ended first, or a
// hook ended the wait. id 0 matches no request: the wait then lasts until
// the output ends or a hook ends it.
boost::asio::awaitable<std::optional<framing::Response>> answer(Process& proc, std::uint64_t id,
                                                                const Meanwhile& meanwhile = {});

}  // namespace morvalix::runner::process
