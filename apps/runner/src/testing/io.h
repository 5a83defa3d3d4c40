// Test helpers of the runner: drive coroutines on a real io_context and
// capture the runner's log lines. Compiled once in io.cpp: the context, the
// strand and the spawn behind run_io are the same code for every test, and
// under the sanitizers generating it again in each test object cost seconds.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace morvalix::runner::testing {

// Runs the coroutine to its end on an io_context served by `threads` threads;
// rethrows what it threw. Like every task of the runner it runs on a strand;
// what it spawns on the context's own executor (io_executor) runs in parallel.
void run_io(boost::asio::awaitable<void> aw, int threads = 1);

// The io_context under the executor a test coroutine runs on, for work that
// must run in parallel with it rather than on its strand.
boost::asio::io_context::executor_type io_executor(const boost::asio::any_io_executor& ex);

// Starts the coroutine on `ex` and lets it run on its own, as co_spawn with
// detached does; an exception it throws ends it quietly. A coroutine lambda
// goes in as the function (its captures live as long as the coroutine), not
// as the awaitable it returns.
void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> aw);
void spawn(const boost::asio::any_io_executor& ex, std::function<boost::asio::awaitable<void>()> task);

// Collects the runner's log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  std::size_t count(std::string_view l) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace morvalix::runner::testing
