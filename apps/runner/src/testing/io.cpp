/*
 * Drives test coroutines on a real io_context and records log lines. The main coroutine's
 * completion stops the context, the helper threads are joined, and only then is its exception
 * passed on. Detached work can share the coroutine's executor or go to the bare context to run in
 * parallel. Log lines may arrive on any thread, so a mutex guards them.
 */
#include "apps/runner/src/testing/io.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "apps/runner/src/runlog/runlog.h"

namespace morvalix::runner::testing {

void run_io(boost::asio::awaitable<void> aw, int threads) {
  boost::asio::io_context io(threads);
  std::exception_ptr failure;
  // failure needs no lock: it is written before the stop and read after the threads are joined.
  boost::asio::co_spawn(boost::asio::make_strand(io), std::move(aw), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread serves the context as well; with threads = 1 the pool
  // stays empty.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  // Blocking helpers on threads of their own still count as work here; let
  // them deliver before the context goes, within a bound.
  io.restart();
  // A stopped context would return at once, hence the restart. This returns early when no work is
  // left, so the two seconds are an upper bound.
  io.run_for(std::chrono::seconds(2));
  // Comes after the joins, since destroying a thread that is still joinable ends the program.
  if (failure) std::rethrow_exception(failure);
}

boost::asio::io_context::executor_type io_executor(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  // The cast is unchecked: ex must belong to an io_context, not to some other execution context
  // such as a thread pool.
  return static_cast<boost::asio::io_context&>(ctx).get_executor();
}

void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> aw) {
  boost::asio::co_spawn(ex, std::move(aw), boost::asio::detached);
}

void spawn(const boost::asio::any_io_executor& ex, std::function<boost::asio::awaitable<void>()> task) {
  boost::asio::co_spawn(ex, std::move(task), boost::asio::detached);
}

LogCapture::LogCapture() {
  // The sink keeps a pointer to this object, which is why the destructor has to clear it.
  runlog::set_sink([this](std::string_view l) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(l);
  });
}

LogCapture::~LogCapture() { runlog::set_sink({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::size_t LogCapture::count(std::string_view l) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Counts whole lines that are equal, not lines that contain l.
  for (const auto& x : lines_) n += x == l;
  return n;
}

}  // namespace morvalix::runner::testing
