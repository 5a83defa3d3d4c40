// The runner's stop signal: SIGINT or SIGTERM. Once listening starts, the
// handlers stay installed for the life of the process, so a second signal
// during the stop neither kills the runner nor shortens its wait. Shared by
// the link loop's waits; any task may wait.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/transport/notify.h"

namespace morvalix::runner::transport {

class Shutdown {
 public:
  // Starts listening on the calling coroutine's executor.
  static boost::asio::awaitable<std::shared_ptr<Shutdown>> listen();
  // A stop that no signal brought (tests).
  static std::shared_ptr<Shutdown> manual();

  ~Shutdown();

  // Completes once a stop was requested (at once when it already was).
  boost::asio::awaitable<void> signal() const;
  bool requested() const;
  void request();

  struct Impl;

 private:
  Shutdown();
  std::shared_ptr<Impl> impl_;
  Notify stop_;
};

}  // namespace morvalix::runner::transport
