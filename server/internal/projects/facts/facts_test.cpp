/*
 * Checks the cache's sharing, expiry, invalidation and shutdown against a loader and a clock that
 * the tests control, and Read against a real checkout. The loader names its answer after the
 * number of the read, so a branch of "read2" proves that a second read took place. Tests that need
 * a read in flight follow one order: hold it, start a reader thread, wait until the loader was
 * called, act, then release it or let a stop end it.
 */
#include "server/internal/projects/facts/facts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "server/internal/projects/test_repo.h"

// g++ 12 warns about std::stop_source's own constructor (it passes *this).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace morvalix::projects::facts {
namespace {

using namespace std::chrono_literals;
using projects::testing::git;
using projects::testing::TempDir;
using projects::testing::write_text;

// A loader whose reads count themselves, can be held until released, and
// answer a branch named after the read's number ("read1", "read2", ...).
class FakeLoader {
 public:
  Facts operator()(std::stop_token stop, const std::string&) {
    int n = ++calls_;
    std::unique_lock l(mu_);
    // With held_ at 1, read 1 waits (1 < 1 is false) and read 2 passes (1 < 2). A stop also ends
    // the wait, and the read still answers with its number.
    cv_.wait(l, stop, [&] { return held_ < n; });
    ++returned_;
    return Facts{.Missing = false, .Git = projects::Git{"read" + std::to_string(n), n}, .Commands = {}};
  }
  // Reads numbered up to n wait for release(n) (or their bound).
  void hold_until(int n) {
    std::lock_guard l(mu_);
    held_ = n;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      held_ = 0;
    }
    cv_.notify_all();
  }
  int calls() const { return calls_; }
  int returned() const { return returned_; }
  // Returns once read n has begun, held or not, since the count goes up before the wait.
  void wait_calls(int n) const {
    while (calls_ < n) std::this_thread::yield();
  }

 private:
  std::atomic<int> calls_{0};
  std::atomic<int> returned_{0};
  std::mutex mu_;
  std::condition_variable_any cv_;
  int held_ = 0;
};

struct FakeClock {
  // Atomic because the cache's read threads take the time from it while the test may move it.
  std::atomic<Clock::rep> ticks{Clock::time_point(std::chrono::hours(1000)).time_since_epoch().count()};
  Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks.load())); }
  void advance(Clock::duration d) { ticks += d.count(); }
};

// The cache is the last member and so the first destroyed: it joins its reads while the loader and
// clock they use still exist.
struct Fixture {
  FakeLoader loader;
  FakeClock clock;
  Cache cache{Options{.TTL = kTTL,
                      .Now = [this] { return clock.now(); },
                      .Load = [this](std::stop_token s, const std::string& p) { return loader(s, p); },
                      .ReadLimit = kReadLimit}};
};

std::string branch(const Facts& f) { return f.Git ? f.Git->branch : ""; }

TEST(Cache, ConcurrentReadersShareOneRead) {
  Fixture fx;
  fx.loader.hold_until(1);
  std::vector<std::string> got(8);
  std::vector<std::jthread> readers;
  for (int i = 0; i < 8; ++i) readers.emplace_back([&, i] { got[i] = branch(fx.cache.Get({}, "/p")); });
  fx.loader.wait_calls(1);
  fx.loader.release();
  // Joins the readers, so the results are complete before they are compared.
  readers.clear();
  for (const auto& g : got) EXPECT_EQ(g, "read1");
  EXPECT_EQ(fx.loader.calls(), 1);
  // Another folder is a read of its own.
  EXPECT_EQ(branch(fx.cache.Get({}, "/q")), "read2");
}

TEST(Cache, EntriesExpireAfterTheTTL) {
  Fixture fx;
  EXPECT_EQ(branch(fx.cache.Get({}, "/p")), "read1");
  // 4999 ms is inside the 5 s TTL; the next 1 ms reaches the expiry exactly, which already counts
  // as expired.
  fx.clock.advance(4999ms);
  EXPECT_EQ(branch(fx.cache.Get({}, "/p")), "read1");
  fx.clock.advance(1ms);
  EXPECT_EQ(branch(fx.cache.Get({}, "/p")), "read2");
  EXPECT_EQ(fx.loader.calls(), 2);
}

TEST(Cache, InvalidateForcesANewRead) {
  Fixture fx;
  EXPECT_EQ(branch(fx.cache.Get({}, "/p")), "read1");
  fx.cache.Invalidate("/p");
  fx.cache.Invalidate("/never-read");
  EXPECT_EQ(branch(fx.cache.Get({}, "/p")), "read2");
  EXPECT_EQ(branch(fx.cache.Get({}, "/p")), "read2");
}

TEST(Cache, InvalidateDuringAReadMakesWaitersReadAgain) {
  Fixture fx;
  fx.loader.hold_until(1);
  std::string got;
  std::jthread reader([&] { got = branch(fx.cache.Get({}, "/p")); });
  fx.loader.wait_calls(1);
  // Takes the entry away under the held read: read 1 no longer finds its entry in the map, stores
  // nothing, and the waiter starts read 2.
  fx.cache.Invalidate("/p");
  fx.loader.release();
  reader.join();
  EXPECT_EQ(got, "read2");
  EXPECT_EQ(fx.loader.calls(), 2);
}

TEST(Cache, StoppedCallerGetsEmptyFactsWhileTheReadCompletes) {
  Fixture fx;
  std::stop_source already;
  already.request_stop();
  // A caller stopped beforehand never enters the loop in Get, so no read starts.
  EXPECT_EQ(fx.cache.Get(already.get_token(), "/p"), Facts{});
  EXPECT_EQ(fx.loader.calls(), 0);

  fx.loader.hold_until(1);
  std::stop_source caller;
  // Starts out unlike Facts{}, so the comparison below fails if Get never assigned it.
  Facts got{.Missing = true, .Git = std::nullopt, .Commands = {}};
  std::jthread reader([&] { got = fx.cache.Get(caller.get_token(), "/p"); });
  fx.loader.wait_calls(1);
  caller.request_stop();
  reader.join();
  EXPECT_EQ(got, Facts{});
  fx.loader.release();
  // The abandoned read fills the cache for the next caller.
  EXPECT_EQ(branch(fx.cache.Get({}, "/p")), "read1");
  EXPECT_EQ(fx.loader.calls(), 1);
}

TEST(Cache, ReadPastItsLimitLeavesNoEntry) {
  FakeLoader loader;
  Cache cache(Options{.TTL = kTTL,
                      .Now = [] { return Clock::now(); },
                      .Load = [&](std::stop_token s, const std::string& p) { return loader(s, p); },
                      .ReadLimit = 50ms});
  loader.hold_until(1);  // the first read only ends when its bound stops it
  // Read 1 does return its answer after 50 ms, but load throws it away and erases the entry; the
  // waiting caller then starts read 2, which is not held.
  EXPECT_EQ(branch(cache.Get({}, "/p")), "read2");
  EXPECT_EQ(loader.calls(), 2);
}

TEST(Cache, GoingStopsAndJoinsAReadInFlight) {
  // Freed right after the cache: a read left running would touch it.
  auto loader = std::make_unique<FakeLoader>();
  loader->hold_until(1);  // the read ends only when it is stopped
  {
    // With a limit of one hour, only the cache's destructor can stop the read within the test.
    Cache cache(Options{.TTL = kTTL,
                        .Now = [] { return Clock::now(); },
                        .Load = [&](std::stop_token s, const std::string& p) { return (*loader)(s, p); },
                        .ReadLimit = std::chrono::hours(1)});
    std::stop_source caller;
    std::jthread reader([&] { (void)cache.Get(caller.get_token(), "/p"); });
    loader->wait_calls(1);
    caller.request_stop();
    reader.join();
  }
  EXPECT_EQ(loader->returned(), 1);
  loader.reset();
}

TEST(Read, MissingFolderAndRealCheckout) {
  TempDir tmp;
  auto repo = tmp.path() / "repo";
  auto gone = (tmp.path() / "gone").string();
  EXPECT_EQ(Read({}, gone), (Facts{.Missing = true, .Git = std::nullopt, .Commands = {}}));

  write_text(repo / "go.mod", "module x\n");
  git(repo, {"init", "-q"});
  git(repo, {"add", "go.mod"});
  git(repo, {"commit", "-q", "-m", "x"});
  // Written after the commit, so it is the one untracked file behind the dirty count of 1.
  write_text(repo / "uv.lock", "");
  Facts f = Read({}, repo.string());
  EXPECT_FALSE(f.Missing);
  EXPECT_EQ(f.Git, (projects::Git{"main", 1}));
  EXPECT_EQ(f.Commands.Gate.Source, "go.mod");
  EXPECT_EQ(f.Commands.Setup.Command, "uv sync --frozen");

  // A folder that disappears shows up missing once its entry is dropped.
  Cache cache(DefaultOptions());
  EXPECT_FALSE(cache.Get({}, repo.string()).Missing);
  std::filesystem::rename(repo, gone);
  // Still answered from the entry read before the rename, as its TTL has not passed.
  EXPECT_FALSE(cache.Get({}, repo.string()).Missing);
  cache.Invalidate(repo.string());
  EXPECT_TRUE(cache.Get({}, repo.string()).Missing);
}

}  // namespace
}  // namespace morvalix::projects::facts
