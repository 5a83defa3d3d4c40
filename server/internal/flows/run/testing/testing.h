// Stand-ins for a device and for time, for tests of the run loop and of
// what builds on it. FakeDriver answers from a script and records every
// call; FakeClock's time moves only through Wait and Advance. Neither is
// locked: a run calls them from its one thread, and a test reads them after
// Run has returned.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/flows/match/match.h"
#include "server/internal/flows/run/run.h"

namespace morvalix::flows::run::testing {

// One operation the driver was asked for.
struct Call {
  std::string op;  // "tap", "long_press", "type", "swipe", "button", "launch", "open_url", "screenshot", "tree"
  flowfile::Point at;  // tap and long_press; the start of a swipe
  flowfile::Point to;  // the end of a swipe
  std::string text;  // typed text, button name, app or URL
  bool clear_state = false;

  bool operator==(const Call&) const = default;
};

class FakeDriver final : public Driver {
 public:
  // Every capability and the buttons of a phone, unless a test says less.
  FakeDriver();

  // Reads of the tree, in order: each read takes the front one; the last
  // one left is given again for every later read. tree_at, when set,
  // answers instead, given the read's number from 0.
  std::deque<match::Node> trees;
  std::function<Result<std::shared_ptr<const match::Node>>(int read)> tree_at;
  command::Capabilities caps;
  // What Screenshot gives.
  std::string png = "\x89PNG fake";
  // Runs before each operation answers (to move a clock, or to throw);
  // given the call as recorded.
  std::function<void(const Call&)> before;

  // The n-th call (from 1) of op fails with error; n 0: every call.
  void Fail(std::string op, morvalix::Error error, int n = 0);

  // Every call, in order; reads of the tree included.
  std::vector<Call> calls;
  // The calls of op alone.
  std::vector<Call> CallsOf(std::string_view op) const;

  command::Capabilities Capabilities() override { return caps; }
  Result<void> Button(const morvalix::Context& ctx, const std::string& name) override;
  Result<void> Launch(const morvalix::Context& ctx, const std::string& app, bool clear_state) override;
  Result<void> LongPress(const morvalix::Context& ctx, flowfile::Point at) override;
  Result<void> OpenURL(const morvalix::Context& ctx, const std::string& url) override;
  Result<std::string> Screenshot(const morvalix::Context& ctx) override;
  Result<void> Swipe(const morvalix::Context& ctx, flowfile::Point from, flowfile::Point to) override;
  Result<void> Tap(const morvalix::Context& ctx, flowfile::Point at) override;
  Result<std::shared_ptr<const match::Node>> Tree(const morvalix::Context& ctx) override;
  Result<void> Type(const morvalix::Context& ctx, const std::string& text) override;

 private:
  // Records the call, runs before, and gives the scripted failure, if any.
  Result<void> answer(const morvalix::Context& ctx, Call call);

  struct Failure {
    morvalix::Error error;
    int n = 0;
  };
  std::multimap<std::string, Failure, std::less<>> failures_;
  std::map<std::string, int, std::less<>> counts_;
  std::shared_ptr<const match::Node> last_;  // the last of trees, once it is the only one
};

class FakeClock final : public Clock {
 public:
  TimePoint Now() override { return now_; }
  // A child that the clock itself never ends: steps end by the deadline the
  // run loop keeps against Now.
  std::pair<morvalix::Context, std::function<void()>> Timeout(const morvalix::Context& ctx, Duration d) override;
  // Moves the time on by d at once, unless ctx has ended.
  Result<void> Wait(const morvalix::Context& ctx, Duration d) override;

  void Advance(Duration d) { now_ += d; }
  // Time since the clock was made.
  Duration Elapsed() const { return now_ - kStart; }
  // Every span Wait was asked for, in order.
  std::vector<Duration> waits;

 private:
  static constexpr TimePoint kStart = TimePoint(std::chrono::hours(1000));
  TimePoint now_ = kStart;
};

// A tree node with the given text, visible and enabled, without children.
match::Node Element(std::string text, match::Frame frame = {0, 0, 100, 40});
// A screen (1280 by 800 at 0, 0) holding the nodes.
match::Node Screen(std::vector<match::Node> children);

// Flow files by name, for Request::fs.
class MemoryFS final : public source::FS {
 public:
  explicit MemoryFS(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}
  Result<std::string> Open(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

}  // namespace morvalix::flows::run::testing
