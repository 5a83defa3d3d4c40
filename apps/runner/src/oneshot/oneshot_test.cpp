/*
 * Feeds fixed event lists to ask_tracked and ask through a fake provider adapter and checks the
 * answer text, usage, error code and log lines that come back. A test builds a Scripted adapter,
 * the fixture runs the question to its end on an io context, and the adapter's play coroutine
 * records what the run was given in a shared Seen. The fixture points TMPDIR at a private root, so
 * an empty root after a question shows that its directory was removed. Runs made with hold stay
 * open until cancelled, which is how the limits and the cancel path are reached.
 */
#include "apps/runner/src/oneshot/oneshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/providers/echo/echo.h"
#include "apps/runner/src/testing/io.h"
#include "common/contract/payloads.h"

namespace morvalix::runner::oneshot {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using contract::Event;
using contract::EventType;

// The message id is the same throughout because the collector sorts text by part id alone.
Event delta(const std::string& part, const std::string& text) {
  return contract::make_event(contract::MessageDelta{"m1", part, text});
}
Event snapshot(const std::string& part, const std::string& text) {
  return contract::make_event(contract::MessageSnapshot{"m1", part, text, 1, 1});
}
// An empty optional stands for a figure the provider did not report; the collector leaves that
// total as it was.
Event usage(bool cumulative, std::optional<std::uint64_t> in, std::optional<std::uint64_t> out,
            std::optional<double> cost) {
  contract::Usage u;
  u.cumulative = cumulative;
  u.input_tokens = in;
  u.output_tokens = out;
  u.cost_usd = cost;
  return contract::make_event(u);
}
Event completed() { return contract::make_event(EventType::run_completed); }
// The collector reads just the code; "detail" must show up in neither the answer nor the log.
Event failed(EventType type, const std::string& code) {
  return contract::make_event(type, contract::Failure{code, "detail"});
}

// What the fake run saw of its question.
struct Seen {
  // Guards run and dir_existed, which play fills in; the atomics below are used without it.
  std::mutex mu;
  std::optional<contract::RunStart> run;
  bool dir_existed = false;
  // Set after the locked block in play, so whoever sees it true also finds run filled in.
  std::atomic<bool> started{false};
  std::atomic<bool> cancel_seen{false};
  // Counts the events emit accepted; fire_after watches it to learn that the run is under way.
  std::atomic<int> emitted{0};
};

// Takes everything by value: the coroutine frame then owns its copies and stays valid after the
// lambda that called it is gone.
asio::awaitable<void> play(std::vector<Event> events, bool hold, std::shared_ptr<const contract::RunStart> command,
                           runs::Emitter emitter, std::shared_ptr<Seen> seen, runs::Control control) {
  {
    std::lock_guard lock(seen->mu);
    seen->run = *command;
    // Has to be checked while the run is alive, since ask_tracked removes the directory before the
    // test gets its answer.
    seen->dir_existed = command->cwd && fs::is_directory(*command->cwd);
  }
  seen->started = true;
  for (const auto& e : events) {
    // emit takes its event by move and e is const, so a copy is handed over.
    Event copy = e;
    if (!co_await emitter.emit(std::move(copy))) break;
    ++seen->emitted;
  }
  if (hold) {
    // A run that never ends its event stream on its own.
    co_await control.cancelled();
    // Reached only once the wait for the signal is over. ask_tracked cancels the handle and waits
    // for the task's end before returning, so tests can read the flag straight after the answer.
    seen->cancel_seen = true;
  }
}

// Plays a fixed list of events; with hold, then waits for the cancel signal.
class Scripted final : public providers::ProviderAdapter {
 public:
  // With hold false the run's task ends after the last event; that closes the question's queue and
  // lets the collector finish, even if no terminal event was played.
  Scripted(std::vector<Event> events, bool hold) : events_(std::move(events)), hold_(hold) {}
  std::string_view id() const override { return "scripted"; }
  contract::Capabilities capabilities() const override { return {}; }
  std::vector<contract::ModelInfo> models() const override { return {}; }
  contract::AuthInfo auth() const override { return {}; }
  std::optional<runs::RunHandle> watch_quota(const asio::any_io_executor&, runs::Emitter) const override {
    return std::nullopt;
  }
  runs::RunHandle start(const asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart> command,
                        runs::Emitter emitter) const override {
    // The lambda keeps a bare this, so the adapter must outlive the run; tests hold it in a
    // shared_ptr across the whole question.
    return runs::RunHandle::spawn(ex, [this, command, emitter](runs::Control c) {
      return play(events_, hold_, command, emitter, seen, std::move(c));
    });
  }
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

 private:
  std::vector<Event> events_;
  bool hold_;
};

// Leaves cwd and one_shot alone, because ask_tracked sets both and the first test checks that it
// did.
contract::RunStart question(std::string text = "what?") {
  contract::RunStart r;
  r.run_id = "brief-t1";
  r.provider = "scripted";
  r.model = "m";
  r.effort = "low";
  r.text = std::move(text);
  return r;
}

// A temporary parent directory as $TMPDIR for the test's questions.
class OneShot : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied into a string, as the pointer from getenv may not survive the setenv below.
    if (old) saved_ = old;
    // Worked out before TMPDIR changes, because temp_directory_path reads that variable itself.
    root_ = fs::temp_directory_path() / ("oneshot-test-" + contract::new_uuid_v4());
    fs::create_directories(root_);
    ::setenv("TMPDIR", root_.c_str(), 1);
  }
  void TearDown() override {
    // A variable that was unset before must be unset again, not left as an empty string.
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(root_);
  }
  // Questions create their directories directly under root_, so one left behind makes this false.
  bool root_empty() const { return fs::is_empty(root_); }

  TrackedAnswer ask_with(const std::shared_ptr<Scripted>& adapter, runs::Control cancel = {}, Limits limits = {}) {
    TrackedAnswer out;
    // The coroutine reaches its captures through the lambda object, a temporary that lives until
    // run_io returns; the question must therefore be finished inside that call.
    testing::run_io(
        [&]() -> asio::awaitable<void> {
          contract::RunStart run = question();
          std::shared_ptr<const providers::ProviderAdapter> base = adapter;
          out = co_await ask_tracked(std::move(base), std::move(run), std::move(cancel), limits);
        }(),
        2);
    return out;
  }

  fs::path root_;
  // Empty when TMPDIR was not set before the test.
  std::optional<std::string> saved_;
};

// Turns "no error" into an empty string, so success and failure can be compared in the same way.
std::string error_of(const TrackedAnswer& a) { return a.error ? a.error->message() : ""; }

TEST_F(OneShot, CollectsPartsInFirstAppearanceOrderInAFreshDirectory) {
  // p1 takes slot 0 and p2 slot 1. The third delta goes back to slot 0, giving "Hello world", a
  // newline, then "second": order follows the first sight of an id, not the last write.
  auto adapter = std::make_shared<Scripted>(
      std::vector<Event>{delta("p1", "Hello "), delta("p2", "second"), delta("p1", "world"), completed()}, false);
  TrackedAnswer a = ask_with(adapter);
  EXPECT_EQ(error_of(a), "");
  EXPECT_EQ(a.text, "Hello world\nsecond");

  std::lock_guard lock(adapter->seen->mu);
  ASSERT_TRUE(adapter->seen->run.has_value());
  const auto& run = *adapter->seen->run;
  EXPECT_TRUE(run.one_shot);
  EXPECT_EQ(run.run_id, "brief-t1");
  EXPECT_EQ(run.text, "what?");
  ASSERT_TRUE(run.cwd.has_value());
  const fs::path cwd(*run.cwd);
  EXPECT_EQ(cwd.parent_path(), root_);
  EXPECT_TRUE(cwd.filename().string().starts_with("morvalix-oneshot-"));
  // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(cwd.filename().string().size(), std::string("morvalix-oneshot-").size() + 36);
  EXPECT_TRUE(adapter->seen->dir_existed);
  EXPECT_FALSE(fs::exists(cwd));
  EXPECT_TRUE(root_empty());
}

TEST_F(OneShot, SnapshotReplacesWhatWasAppended) {
  // p1 grows to "draft more" and is then replaced whole by "final", keeping its first place; p3 is
  // first seen in a snapshot and still gets a slot at the end.
  auto adapter = std::make_shared<Scripted>(
      std::vector<Event>{delta("p1", "draft "), delta("p1", "more"), snapshot("p1", "final"), delta("p2", "x"),
                         snapshot("p3", "new by snapshot"), completed()},
      false);
  TrackedAnswer a = ask_with(adapter);
  EXPECT_EQ(error_of(a), "");
  EXPECT_EQ(a.text, "final\nx\nnew by snapshot");
}

TEST_F(OneShot, AddsUpUsage) {
  struct Case {
    std::string label;
    std::vector<Event> events;
    AnswerUsage want;
  };
  // A cumulative report overwrites the total: 10 and then a cumulative 4 gives 4, not 14, and a
  // later increment of 1 makes 5. The costs are sums of powers of two, so comparing the doubles
  // with == is exact.
  const std::vector<Case> cases = {
      {"none", {completed()}, {}},
      {"increments add up", {usage(false, 10, 5, 0.25), usage(false, 3, 2, 0.5), completed()}, {13, 7, 0.75}},
      {"cumulative replaces", {usage(false, 10, 5, 0.25), usage(true, 4, 1, 0.125), completed()}, {4, 1, 0.125}},
      {"increment after cumulative", {usage(true, 4, 1, 1.0), usage(false, 1, 1, 1.0), completed()}, {5, 2, 2.0}},
      {"only output tokens leaves the others", {usage(false, 10, 5, 1.0), usage(false, {}, 7, {}), completed()},
       {10, 12, 1.0}},
      {"increment from absent starts at zero", {usage(false, {}, 3, {}), completed()}, {{}, 3, {}}},
  };
  for (const auto& c : cases) {
    auto adapter = std::make_shared<Scripted>(c.events, false);
    TrackedAnswer a = ask_with(adapter);
    EXPECT_EQ(a.usage, c.want) << c.label;
    EXPECT_EQ(error_of(a), "") << c.label;
  }
}

TEST_F(OneShot, RunEndsWithoutCompletion) {
  struct Case {
    std::string label;
    std::vector<Event> events;
    std::string want_error;
    std::string want_text;
    std::vector<std::string> want_log;
  };
  // The error starts as provider_error and only the code model_invalid changes it; other codes,
  // such as cli_exit, appear in the log alone. Text gathered so far is kept, because the collector
  // itself finished. A later completion drops the error but not the log line already written.
  const std::vector<Case> cases = {
      {"model invalid keeps the text",
       {delta("p1", "partial"), failed(EventType::run_failed, "model_invalid")},
       "model_invalid",
       "partial",
       {"runner: one-shot task failed: model_invalid"}},
      {"other failure", {delta("p1", "t"), failed(EventType::run_failed, "cli_exit")}, "provider_error", "t",
       {"runner: one-shot task failed: cli_exit"}},
      {"unknown with model invalid", {failed(EventType::run_unknown, "model_invalid")}, "model_invalid", "",
       {"runner: one-shot task failed: model_invalid"}},
      {"interrupted", {failed(EventType::run_interrupted, "runner_restart")}, "provider_error", "",
       {"runner: one-shot task failed: runner_restart"}},
      {"stream ends without a terminal event", {delta("p1", "half")}, "provider_error", "half", {}},
      {"completion wins over an earlier failure",
       {failed(EventType::run_failed, "model_invalid"), delta("p1", "ok"), completed()},
       "",
       "ok",
       {"runner: one-shot task failed: model_invalid"}},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that lines logged by one case are not compared in the next.
    testing::LogCapture log;
    auto adapter = std::make_shared<Scripted>(c.events, false);
    TrackedAnswer a = ask_with(adapter);
    EXPECT_EQ(error_of(a), c.want_error) << c.label;
    EXPECT_EQ(a.text, c.want_text) << c.label;
    EXPECT_EQ(log.lines(), c.want_log) << c.label;
  }
}

TEST_F(OneShot, OutputLimit) {
  const std::string half(kOutputLimit / 2, 'a');
  struct Case {
    std::string label;
    std::vector<Event> events;
    std::string want_error;
    std::size_t want_size;
  };
  // Half is 524288 bytes. Two halves make 1048576, equal to the limit and so allowed; the joining
  // newline is not counted, hence a size one above it. Completion does not stop the count, so text
  // after it can still go over. In the last case the snapshot cuts 524288 to 1, and 524288 +
  // 524287 more bring the total to exactly 1048576.
  const std::vector<Case> cases = {
      {"exactly the limit", {delta("p1", half), delta("p2", half), completed()}, "", kOutputLimit + 1},
      {"one byte more", {delta("p1", half), delta("p2", half + "b"), completed()}, "output_limit", 0},
      {"past the limit after completion", {delta("p1", "ok"), completed(), delta("p2", half + half + "!")},
       "output_limit", 0},
      // A snapshot that shrinks a part brings the total back under the limit.
      {"shrunk by a snapshot", {delta("p1", half), snapshot("p1", "s"), delta("p2", half + half.substr(1)), completed()},
       "", kOutputLimit + 1},
  };
  for (const auto& c : cases) {
    auto adapter = std::make_shared<Scripted>(c.events, false);
    TrackedAnswer a = ask_with(adapter);
    EXPECT_EQ(error_of(a), c.want_error) << c.label;
    EXPECT_EQ(a.text.size(), c.want_size) << c.label;  // parts joined with one "\n"
  }
  EXPECT_TRUE(root_empty());
}

TEST_F(OneShot, OutputLimitEndsTheQuestionWithoutWaitingForTheRun) {
  // One byte too many in a run that then holds: the collector has to end the question on its own.
  auto adapter = std::make_shared<Scripted>(std::vector<Event>{delta("p1", std::string(kOutputLimit + 1, 'x'))}, true);
  TrackedAnswer a = ask_with(adapter, {}, Limits{.time = 30s});
  // Had the question waited for the run, the 30 s limit would have ended it with provider_error
  // instead.
  EXPECT_EQ(error_of(a), "output_limit");
  EXPECT_TRUE(a.text.empty());
  EXPECT_TRUE(adapter->seen->cancel_seen);
}

// Polls every 5 ms, since the counter is a plain atomic with nothing to wait on.
asio::awaitable<void> fire_after(std::shared_ptr<runs::CancelState> state, std::shared_ptr<Seen> seen) {
  // Fires once the run has emitted its first event.
  while (seen->emitted.load() == 0) {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Set before the notification, so that a woken waiter finds the flag already true.
  state->fired = true;
  state->notify.notify_all();
}

TEST_F(OneShot, CancelEndsTheQuestionAndTheRun) {
  auto adapter = std::make_shared<Scripted>(std::vector<Event>{usage(false, 7, 1, {}), delta("p1", "text")}, true);
  auto state = std::make_shared<runs::CancelState>();
  TrackedAnswer a;
  const auto t0 = std::chrono::steady_clock::now();
  testing::run_io(
      [&]() -> asio::awaitable<void> {
        // Started first, because ask_tracked does not come back until the question is over.
        testing::spawn(co_await asio::this_coro::executor, fire_after(state, adapter->seen));
        // Arguments named first: GCC 12 destroys temporaries of a co_await
        // expression twice.
        contract::RunStart run = question();
        runs::Control control{state, nullptr};
        std::shared_ptr<const providers::ProviderAdapter> base = adapter;
        a = co_await ask_tracked(std::move(base), std::move(run), std::move(control), Limits{.time = 30s});
      }(),
      2);
  // Cancel and timeout give the same error code; the elapsed time, far below the 30 s limit, shows
  // which one ended the question.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(error_of(a), "provider_error");
  // "text" may already have been collected, but an answer cut short from outside is given without
  // any text.
  EXPECT_TRUE(a.text.empty());
  EXPECT_TRUE(adapter->seen->cancel_seen);
  EXPECT_TRUE(root_empty());
}

TEST_F(OneShot, TimeLimitEndsARunThatNeverFinishes) {
  auto adapter = std::make_shared<Scripted>(std::vector<Event>{usage(true, 1, 2, {}), delta("p1", "thinking")}, true);
  TrackedAnswer a = ask_with(adapter, {}, Limits{.time = 200ms});
  EXPECT_EQ(error_of(a), "provider_error");
  EXPECT_TRUE(a.text.empty());
  // Usage is written into the answer as each event arrives, so it survives a timeout that discards
  // the text.
  EXPECT_EQ(a.usage, (AnswerUsage{1, 2, {}}));
  EXPECT_TRUE(adapter->seen->cancel_seen);
  EXPECT_TRUE(root_empty());
}

// mkdir creates a single level, so a missing parent makes it fail; ask_tracked then returns before
// it starts the adapter.
TEST_F(OneShot, UnusableTemporaryDirectoryStartsNothing) {
  ::setenv("TMPDIR", (root_ / "missing" / "deeper").c_str(), 1);
  auto adapter = std::make_shared<Scripted>(std::vector<Event>{completed()}, false);
  TrackedAnswer a = ask_with(adapter);
  EXPECT_EQ(error_of(a), "provider_error");
  EXPECT_EQ(a.usage, AnswerUsage{});
  EXPECT_FALSE(adapter->seen->started);
}

TEST_F(OneShot, TempDirIsNewAndRemovedWithItsContents) {
  fs::path p;
  {
    auto d = TempDir::create_in(root_);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    p = d->path();
    EXPECT_TRUE(fs::is_directory(p));
    // Nested content, so that removing just an empty directory would not be enough.
    fs::create_directories(p / "a" / "b");
    std::ofstream(p / "a" / "b" / "f.txt") << "x";
    // The move empties d's path. At the end of the block moved goes first and removes the tree,
    // and d then has nothing to remove.
    TempDir moved = std::move(*d);
    EXPECT_EQ(moved.path(), p);
  }
  EXPECT_FALSE(fs::exists(p));
  auto none = TempDir::create_in(root_ / "absent");
  EXPECT_FALSE(none.has_value());
}

TEST_F(OneShot, AskThroughTheEchoProvider) {
  auto echo = std::make_shared<providers::echo::EchoAdapter>();
  // Starts as an error, so the test cannot pass if the coroutine never assigns a result.
  Result<std::string> got = fail(Error("not run"));
  testing::run_io([&]() -> asio::awaitable<void> {
    contract::RunStart run = question("{\"echo\":true}");
    runs::Control none;
    std::shared_ptr<const providers::ProviderAdapter> base = echo;
    got = co_await ask(std::move(base), std::move(run), std::move(none));
  }());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The prompt comes back unchanged, quotes and braces included.
  EXPECT_EQ(*got, "{\"echo\":true}");
  EXPECT_TRUE(root_empty());
}

TEST_F(OneShot, AskGivesTheErrorCodeAndDropsTheText) {
  auto adapter =
      std::make_shared<Scripted>(std::vector<Event>{delta("p1", "x"), failed(EventType::run_failed, "model_invalid")},
                                 false);
  Result<std::string> got;
  testing::run_io([&]() -> asio::awaitable<void> {
    contract::RunStart run = question();
    runs::Control none;
    std::shared_ptr<const providers::ProviderAdapter> base = adapter;
    got = co_await ask(std::move(base), std::move(run), std::move(none));
  }());
  // ask_tracked would have kept "x" beside the error; ask can return only one of the two, and the
  // error wins.
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrModelInvalid));
  EXPECT_EQ(got.error().message(), "model_invalid");
}

}  // namespace
}  // namespace morvalix::runner::oneshot
