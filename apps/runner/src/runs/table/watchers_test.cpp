/*
 * Checks that the run table's quota watches follow its registry: begun with the table, replaced on
 * install, ended at shutdown. The test adapter spawns a coroutine that counts its start, waits for
 * its cancel and then counts its end. Each registry gets its own counters, so the old and the new
 * watch can be told apart.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/runs/table/table.h"
#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/outbox.h"

namespace morvalix::runner::runs::table {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An adapter whose quota watch counts its starts and ends.
struct Counts {
  // Atomic, since a watch may count on another thread than the one that reads.
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

asio::awaitable<void> watching(std::shared_ptr<Counts> n, Control c) {
  ++n->started;
  // Waits here until the table cancels the watch, so "ended" grows only after a cancel.
  co_await c.cancelled();
  ++n->ended;
}

class Watched final : public providers::ProviderAdapter {
 public:
  explicit Watched(std::shared_ptr<Counts> n) : n_(std::move(n)) {}
  std::string_view id() const override { return "watched"; }
  contract::Capabilities capabilities() const override { return {}; }
  std::vector<contract::ModelInfo> models() const override { return {}; }
  contract::AuthInfo auth() const override { return {}; }
  std::optional<RunHandle> watch_quota(const asio::any_io_executor& ex, Emitter) const override {
    // The lambda holds its own reference to the counters, so they stay valid if the adapter is
    // dropped while its watch is still ending.
    return RunHandle::spawn(ex, [n = n_](Control c) { return watching(n, std::move(c)); });
  }
  RunHandle start(const asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart>, Emitter) const override {
    return RunHandle::spawn(ex, [](Control) -> asio::awaitable<void> { co_return; });
  }

 private:
  std::shared_ptr<Counts> n_;
};

providers::Registry with(std::shared_ptr<Counts> n) {
  providers::Registry r;
  r.adapters["watched"] = std::make_shared<Watched>(std::move(n));
  return r;
}

asio::awaitable<void> settle() {
  // A fixed pause that lets spawned or cancelled watches get to their counters before these are
  // read.
  asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

TEST(RunTableQuota, WatchersFollowTheRegistryAndEndAtShutdown) {
  auto first = std::make_shared<Counts>();
  auto second = std::make_shared<Counts>();
  testing::run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RunTable t(with(first), std::make_shared<transport::Outbox>(), testing::io_executor(ex));
    co_await settle();
    EXPECT_EQ(first->started.load(), 1);
    // A new registry ends the old watch before the new one starts.
    t.install(with(second));
    co_await settle();
    EXPECT_EQ(first->ended.load(), 1);
    EXPECT_EQ(second->started.load(), 1);
    EXPECT_EQ(second->ended.load(), 0);
    // Ends the second watch too, though no other registry replaces it.
    co_await t.shutdown(std::chrono::steady_clock::now() + 1s);
    co_await settle();
    EXPECT_EQ(second->ended.load(), 1);
  }(), 2);
}

}  // namespace
}  // namespace morvalix::runner::runs::table
