// Test helpers of the runner: drive coroutines on a real io_context and
// capture the runner's log lines.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "apps/runner/src/runlog/runlog.h"

namespace morvalix::runner::testing {

// Runs the coroutine to its end on an io_context served by `threads` threads;
// rethrows what it threw. Like every task of the runner it runs on a strand;
// what it spawns on the context's own executor (io_executor) runs in parallel.
inline void run_io(boost::asio::awaitable<void> aw, int threads = 1) {
  boost::asio::io_context io(threads);
  std::exception_ptr failure;
  boost::asio::co_spawn(boost::asio::make_strand(io), std::move(aw), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  // Blocking helpers on threads of their own still count as work here; let
  // them deliver before the context goes, within a bound.
  io.restart();
  io.run_for(std::chrono::seconds(2));
  if (failure) std::rethrow_exception(failure);
}

// The io_context under the executor a test coroutine runs on, for work that
// must run in parallel with it rather than on its strand.
inline boost::asio::io_context::executor_type io_executor(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return static_cast<boost::asio::io_context&>(ctx).get_executor();
}

// Collects the runner's log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    runlog::set_sink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { runlog::set_sink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t count(std::string_view l) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& x : lines_) n += x == l;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace morvalix::runner::testing
