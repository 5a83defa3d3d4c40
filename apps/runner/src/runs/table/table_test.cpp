/*
 * Runs a RunTable inside a coroutine on an io context and checks receipt statuses, the active runs
 * and the frames left in the outbox. The echo adapter gives runs that finish by themselves, while
 * the stub gives runs that hold still until cancelled, or for a fixed time. Tasks run beside the
 * test body, so short sleeps give them time to act before the next check. The outbox is created
 * outside the coroutine and read after it, when the table is gone.
 */
#include "apps/runner/src/runs/table/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/providers/echo/echo.h"
#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/outbox.h"
#include "apps/runner/src/transport/sleep.h"

namespace morvalix::runner::runs::table {
namespace {

namespace asio = boost::asio;
using contract::Status;
using namespace std::chrono_literals;

// The timer's error lands in ec, so an aborted sleep does not throw from the wait itself.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A run that holds its permission queue, never reads it, and ignores cancel
// unless told to honour it.
asio::awaitable<void> stubborn_run(Control c, bool honour_cancel) {
  // The Control is a parameter and so lives in the coroutine's frame: the queue stays open until
  // the run returns, and unread answers pile up in it.
  if (honour_cancel) {
    co_await c.cancelled();
    co_return;
  }
  // Longer than the 300 ms shutdown deadline used below, yet finite, so that the test can wait for
  // the run to end.
  co_await sleep_for(1500ms);
}

// Emits no events at all, so its runs show seq 0 in active_runs() and leave nothing in the outbox.
class Stubborn final : public providers::ProviderAdapter {
 public:
  explicit Stubborn(bool honour) : honour_(honour) {}
  std::string_view id() const override { return "stub"; }
  contract::Capabilities capabilities() const override { return {}; }
  std::vector<contract::ModelInfo> models() const override { return {}; }
  contract::AuthInfo auth() const override { return {}; }
  std::optional<RunHandle> watch_quota(const asio::any_io_executor&, Emitter) const override { return std::nullopt; }
  RunHandle start(const asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart>, Emitter) const override {
    // The flag is copied into the lambda, so the run does not depend on the adapter staying alive.
    return RunHandle::spawn(ex, [h = honour_](Control c) { return stubborn_run(std::move(c), h); });
  }
  bool honour_;
};

contract::Command run_start(std::string run_id, std::string provider) {
  auto c = std::make_unique<contract::RunStart>();
  // Built before run_id is moved from on the next line.
  c->cid = "c-" + run_id;
  c->run_id = std::move(run_id);
  c->thread_id = "t1";
  c->project_id = "p1";
  c->provider = std::move(provider);
  c->text = "hi";
  return contract::Command(std::move(c));
}

// Ids other than these two, such as "nope" below, take the unknown provider path.
providers::Registry registry(bool honour = true) {
  providers::Registry r;
  r.adapters["echo"] = std::make_shared<providers::echo::EchoAdapter>();
  r.adapters["stub"] = std::make_shared<Stubborn>(honour);
  return r;
}

// The event types in the outbox, in order.
std::vector<std::string> types(transport::Outbox& o, const std::string& run_id) {
  std::vector<std::string> out;
  std::uint64_t cursor = 0;
  // The cursor is the tseq of the last frame read, so the loop ends once it reaches the newest
  // one.
  while (cursor < o.last()) {
    std::optional<transport::Outbox::Frame> f;
    testing::run_io([&]() -> asio::awaitable<void> { f = co_await o.next(cursor); }());
    if (!f) break;
    // Moved on before the filters below; a skipped frame would otherwise be read again without
    // end.
    cursor = f->tseq;
    // The closing quote is part of the search, so "r1" does not match a run called "r10".
    if (f->text.find("\"run_id\":\"" + run_id + "\"") == std::string::npos) continue;
    auto at = f->text.find("\"type\":\"");
    if (at == std::string::npos) continue;
    // Skips the 8 characters of the search text itself, to the first letter of the type.
    at += 8;
    out.push_back(f->text.substr(at, f->text.find('"', at) - at));
  }
  return out;
}

TEST(RunTable, StartDuplicatesUnknownProviderAndCancel) {
  auto outbox = std::make_shared<transport::Outbox>();
  testing::run_io([&]() -> asio::awaitable<void> {
    RunTable t(registry(), outbox, co_await asio::this_coro::executor);
    EXPECT_EQ(t.handle(run_start("r1", "stub")), Status::ok);
    EXPECT_EQ(t.handle(run_start("r1", "stub")), Status::invalid);  // live: untouched
    // The refused duplicate must leave exactly one entry for r1.
    EXPECT_EQ(t.active_runs(), (std::vector<contract::ActiveRun>{{"r1", 0}}));

    // The receipt is ok although the provider is unknown; the failure arrives as a run.failed
    // event, checked at the end.
    EXPECT_EQ(t.handle(run_start("r0", "nope")), Status::ok);
    co_await sleep_for(50ms);
    EXPECT_EQ(t.handle(contract::RunCancel{"c9", "r1"}), Status::ok);
    // The first cancel took the handle out of the table, so the id is unknown at once, whether or
    // not the task has ended.
    EXPECT_EQ(t.handle(contract::RunCancel{"c10", "r1"}), Status::unknown_run);
    // The failed run has ended and the cancelled one is no longer active.
    EXPECT_TRUE(t.active_runs().empty());

    co_await sleep_for(50ms);
    EXPECT_EQ(t.handle(run_start("r1", "echo")), Status::ok);  // the first run ended: a new one
    co_await sleep_for(100ms);
    EXPECT_EQ(t.handle(contract::RunCancel{"c11", "never"}), Status::unknown_run);
  }(), 2);
  EXPECT_EQ(types(*outbox, "r0"), (std::vector<std::string>{"run.failed"}));
  // All five events come from the echo run that reused the id; the cancelled stub run emitted
  // none.
  EXPECT_EQ(types(*outbox, "r1"), (std::vector<std::string>{"run.started", "message.started", "message.delta",
                                                            "message.completed", "run.completed"}));
}

TEST(RunTable, PermissionAnswers) {
  testing::LogCapture log;
  auto outbox = std::make_shared<transport::Outbox>();
  testing::run_io([&]() -> asio::awaitable<void> {
    RunTable t(registry(), outbox, co_await asio::this_coro::executor);
    t.handle(run_start("s", "stub"));
    t.handle(run_start("e", "echo"));
    // Sixteen answers fill the queue exactly (kPermissionQueue), since the stub never takes one
    // out; q16 below is the seventeenth and is refused.
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(t.handle(contract::PermissionRespond{"p", "s", "q" + std::to_string(i), contract::Decision::allow}),
                Status::ok);
    }
    EXPECT_EQ(t.handle(contract::PermissionRespond{"p", "s", "q16", contract::Decision::allow}), Status::invalid);
    co_await sleep_for(20ms);
    // Calls answer() directly, because handle() would prune the echo run first if it has ended.
    // The result would then be unknown_run instead of the closed queue this line is after.
    EXPECT_EQ(t.answer(contract::PermissionRespond{"p", "e", "q", contract::Decision::deny}), Status::invalid);
    EXPECT_EQ(t.answer(contract::PermissionRespond{"p", "zz", "q", contract::Decision::deny}), Status::unknown_run);
    t.interrupt();
  }(), 2);
  // One line per refused answer; the unknown run "zz" is refused without a log line.
  EXPECT_EQ(log.count("runner: permission answer not delivered: no available capacity"), 1u);
  EXPECT_EQ(log.count("runner: permission answer not delivered: channel closed"), 1u);
}

TEST(RunTable, RefreshRunsOneDetectionAtATime) {
  std::atomic<int> detections{0};
  // The 100 ms keep the detection busy while the second request and the interrupt arrive. Leaving
  // out "stub" marks the registry as the detected one, since the table starts with both adapters.
  auto detect = [&] {
    ++detections;
    std::this_thread::sleep_for(100ms);
    auto r = registry();
    r.adapters.erase("stub");
    return r;
  };
  testing::run_io([&]() -> asio::awaitable<void> {
    RunTable t(registry(), std::make_shared<transport::Outbox>(), co_await asio::this_coro::executor, detect);
    EXPECT_EQ(t.handle(contract::ProvidersRefresh{"a"}), Status::ok);
    // Accepted but served by the detection already in flight, which the count of 1 at the end
    // confirms.
    EXPECT_EQ(t.handle(contract::ProvidersRefresh{"b"}), Status::ok);
    // A new server session interrupts the table; the detection goes on.
    t.interrupt();
    EXPECT_TRUE(t.refreshing());
    auto r = co_await t.refreshed();
    EXPECT_TRUE(r);
    if (!r) co_return;
    EXPECT_FALSE(r->find("stub"));
    t.install(std::move(*r));
    EXPECT_FALSE(t.registry().find("stub"));
    // refreshed() let go of the detection when it handed over the result; install() plays no part
    // in that.
    EXPECT_FALSE(t.refreshing());
  }(), 2);
  EXPECT_EQ(detections.load(), 1);
}

// A registry whose agent probe timed out is detected again by the check, at
// most kProbeRetries times in a row; a detection without a time-out ends the
// series, and a later time-out starts a new one.
TEST(RunTable, TimedOutProbeIsRetriedThreeTimesInARow) {
  std::atomic<int> detections{0};
  std::atomic<bool> timing_out{true};
  auto detect = [&] {
    ++detections;
    auto r = registry();
    r.probe_timed_out = timing_out.load();
    return r;
  };
  testing::LogCapture log;
  testing::run_io([&]() -> asio::awaitable<void> {
    auto first = registry();
    first.probe_timed_out = true;
    RunTable t(std::move(first), std::make_shared<transport::Outbox>(), co_await asio::this_coro::executor, detect);
    t.check_every(20ms);
    // The next registry, or none when no detection came within the wait.
    auto next = [&t]() -> asio::awaitable<bool> {
      // The outer optional tells whether refreshed() completed within the time, the inner one
      // whether the detection gave a registry.
      std::optional<std::optional<providers::Registry>> got;
      // With a check every 20 ms, 300 ms leave room for many checks, so a false here means the
      // table chose not to detect. Running out of time gives up the refreshed() call, and the next
      // call starts a new one.
      if (!co_await transport::within(300ms, transport::into(got, t.refreshed())) || !*got) co_return false;
      t.install(std::move(**got));
      co_return true;
    };
    // The starting registry is timed out and each detection returns another such one, so the count
    // climbs to 1, 2, 3.
    for (int i = 0; i < kProbeRetries; ++i) EXPECT_TRUE(co_await next()) << i;
    // The registry is still timed out, but with the count at 3 the check starts nothing more.
    EXPECT_FALSE(co_await next());
    EXPECT_EQ(detections.load(), kProbeRetries);
    // A refresh asked for by the server still detects, and one without a
    // time-out resets the count.
    timing_out = false;
    EXPECT_EQ(t.handle(contract::ProvidersRefresh{"a"}), Status::ok);
    // A command's detection is not held back by the used-up retries. Installing its registry,
    // which has no time-out, sets the count to 0.
    EXPECT_TRUE(co_await next());
    // Nothing is timed out now, so the checks pass without starting a detection.
    EXPECT_FALSE(co_await next());
    timing_out = true;
    EXPECT_EQ(t.handle(contract::ProvidersRefresh{"b"}), Status::ok);
    // This detection came from a command and is not counted as a retry, so the full three are
    // still ahead after it.
    EXPECT_TRUE(co_await next());
    for (int i = 0; i < kProbeRetries; ++i) EXPECT_TRUE(co_await next()) << i;
    EXPECT_FALSE(co_await next());
  }(), 2);
  // Three retries, the two requested detections and three more retries: 3 + 2 + 3 = 8.
  EXPECT_EQ(detections.load(), 2 * kProbeRetries + 2);
  // Only detections started by the check log this line, so the two requested ones are missing from
  // the count: 6 of 8.
  EXPECT_EQ(log.count("runner: an agent probe timed out; detecting again"), static_cast<std::size_t>(2 * kProbeRetries));
}

// A stop waits for a detection in flight, up to its deadline.
TEST(RunTable, ShutdownAwaitsADetectionInFlight) {
  // The detection takes 400 ms: a 2000 ms limit outlasts it, while with 100 ms shutdown() has to
  // return before it is done.
  for (const auto limit : {2000ms, 100ms}) {
    // The detection thread writes this through a reference, and in the 100 ms case it is still
    // running when shutdown() returns, so the variable has to outlive it.
    std::atomic<bool> finished{false};
    auto detect = [&] {
      std::this_thread::sleep_for(400ms);
      finished = true;
      return registry();
    };
    testing::run_io([&]() -> asio::awaitable<void> {
      RunTable t(registry(), std::make_shared<transport::Outbox>(), co_await asio::this_coro::executor, detect);
      EXPECT_EQ(t.handle(contract::ProvidersRefresh{"a"}), Status::ok);
      const auto t0 = std::chrono::steady_clock::now();
      co_await t.shutdown(t0 + limit);
      EXPECT_EQ(finished.load(), limit > 400ms) << limit.count();
      // The 200 ms are slack for scheduling. In the short case the bound is 300 ms, still below
      // the 400 ms of the detection, so waiting for its end would fail here.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, limit + 200ms);
    }(), 2);
    // The detection thread is still the context's: it ends before the next case.
    while (!finished) std::this_thread::sleep_for(10ms);
  }
}

// The one-off result frames of kind in the outbox, in order.
std::vector<std::string> results(transport::Outbox& o, const std::string& kind) {
  // Works through the outbox like types(), but keeps whole frames. Each is cut at its last tseq
  // field and closed again, so {"kind":"k","tseq":7} becomes {"kind":"k"} and can be compared as
  // text.
  std::vector<std::string> out;
  std::uint64_t cursor = 0;
  while (cursor < o.last()) {
    std::optional<transport::Outbox::Frame> f;
    testing::run_io([&]() -> asio::awaitable<void> { f = co_await o.next(cursor); }());
    if (!f) break;
    cursor = f->tseq;
    if (f->text.find("\"kind\":\"" + kind + "\"") == std::string::npos) continue;
    // The link's sequence number says nothing about the task.
    out.push_back(f->text.substr(0, f->text.rfind(",\"tseq\":")) + "}");
  }
  return out;
}

// The transcript has a single user turn, so the tests differ only in task id and provider.
contract::AgentBrief agent_brief(std::string task_id, std::string provider) {
  contract::AgentBrief c;
  c.cid = "c-" + task_id;
  c.task_id = std::move(task_id);
  c.provider = std::move(provider);
  c.transcript = {{"u1", contract::Speaker::user, "hi"}};
  return c;
}

TEST(RunTable, AgentBriefAnswersOnceOnEveryPath) {
  auto outbox = std::make_shared<transport::Outbox>();
  testing::run_io([&]() -> asio::awaitable<void> {
    RunTable t(registry(), outbox, co_await asio::this_coro::executor);
    // The receipt is ok here as well: the missing provider is reported in the task's own result
    // frame, as provider_error.
    EXPECT_EQ(t.handle(agent_brief("none", "nope")), Status::ok);
    // The echoed text does not pass as a brief, so this task ends with brief_invalid and not with
    // a provider error.
    EXPECT_EQ(t.handle(agent_brief("echoed", "echo")), Status::ok);
    // The stub's question waits until the task is cancelled.
    EXPECT_EQ(t.handle(agent_brief("held", "stub")), Status::ok);
    EXPECT_EQ(t.handle(agent_brief("twice", "stub")), Status::ok);
    co_await sleep_for(50ms);
    // A one-off task is cancelled through the same command as a run, with its prefixed key in
    // place of the run id.
    EXPECT_EQ(t.handle(contract::RunCancel{"c1", "brief:held"}), Status::ok);
    // The second command of a task id replaces and cancels the first.
    EXPECT_EQ(t.handle(agent_brief("twice", "echo")), Status::ok);
    co_await sleep_for(300ms);
    // Briefs are no runs: the hello never lists them.
    EXPECT_TRUE(t.active_runs().empty());
    // The task has finished, so handle() prunes its handle before the cancel looks for it.
    EXPECT_EQ(t.handle(contract::RunCancel{"c2", "brief:echoed"}), Status::unknown_run);
  }(), 2);
  auto frames = results(*outbox, "agent.brief.result");
  // The tasks run side by side and finish in no fixed order, so the frames are sorted before the
  // comparison.
  std::sort(frames.begin(), frames.end());
  // Five commands give five frames. "twice" appears two times: provider_error from the replaced
  // stub task and brief_invalid from the echo task that took its place.
  EXPECT_EQ(frames, (std::vector<std::string>{
                        R"({"kind":"agent.brief.result","task_id":"echoed","error":"brief_invalid"})",
                        R"({"kind":"agent.brief.result","task_id":"held","error":"provider_error"})",
                        R"({"kind":"agent.brief.result","task_id":"none","error":"provider_error"})",
                        R"({"kind":"agent.brief.result","task_id":"twice","error":"brief_invalid"})",
                        R"({"kind":"agent.brief.result","task_id":"twice","error":"provider_error"})",
                    }));
}

TEST(RunTable, ShutdownWaitsOneDeadlineForAll) {
  testing::run_io([&]() -> asio::awaitable<void> {
    // These runs ignore the cancel and last 1500 ms, so shutdown() can only end through its
    // deadline.
    RunTable t(registry(/*honour=*/false), std::make_shared<transport::Outbox>(), co_await asio::this_coro::executor);
    // Waiting 300 ms for each of the three runs in turn would add up to 900 ms, which is the upper
    // bound below.
    for (const char* id : {"a", "b", "c"}) t.handle(run_start(id, "stub"));
    const auto start = std::chrono::steady_clock::now();
    co_await t.shutdown(start + 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    // Leaves 10 ms of tolerance under the 300 ms deadline; the wait must not be cut short while
    // runs are still going.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 900ms);  // not 300 ms per run
    co_await sleep_for(1500ms);  // let the stubborn runs finish before the runtime goes
  }(), 2);
}

// Here the transcript is one plain string, unlike the list of turns a brief takes.
contract::MemorySuggest memory_suggest(std::string task_id, std::string provider) {
  contract::MemorySuggest c;
  c.cid = "c-" + task_id;
  c.task_id = std::move(task_id);
  c.provider = std::move(provider);
  c.transcript = "User: hi";
  return c;
}

TEST(RunTable, MemorySuggestAnswersOnceOnEveryPath) {
  auto outbox = std::make_shared<transport::Outbox>();
  testing::run_io([&]() -> asio::awaitable<void> {
    RunTable t(registry(), outbox, co_await asio::this_coro::executor);
    // A consolidation is a task like any other; the echoed question holds
    // the empty reply the instructions show, which is a valid answer.
    auto consolidation = memory_suggest("merge", "echo");
    consolidation.consolidation = R"({"records":[],"links":[]})";
    EXPECT_EQ(t.handle(consolidation), Status::ok);
    // Only the empty task id sets this command apart from the accepted ones. It is refused before
    // a task starts, so no frame for it appears below.
    EXPECT_EQ(t.handle(memory_suggest("", "echo")), Status::invalid);
    EXPECT_EQ(t.handle(memory_suggest("none", "nope")), Status::ok);
    // The echoed prompt holds the reply's shape, whose one item reads as nothing.
    EXPECT_EQ(t.handle(memory_suggest("echoed", "echo")), Status::ok);
    EXPECT_EQ(t.handle(memory_suggest("held", "stub")), Status::ok);
    EXPECT_EQ(t.handle(memory_suggest("twice", "stub")), Status::ok);
    co_await sleep_for(50ms);
    EXPECT_EQ(t.handle(contract::RunCancel{"c1", "memory:held"}), Status::ok);
    // Replaces the stub task that is still waiting; the old one is cancelled and sends its own
    // frame beside the new one.
    EXPECT_EQ(t.handle(memory_suggest("twice", "echo")), Status::ok);
    co_await sleep_for(300ms);
    EXPECT_TRUE(t.active_runs().empty());
    EXPECT_EQ(t.handle(contract::RunCancel{"c2", "memory:echoed"}), Status::unknown_run);
  }(), 2);
  auto frames = results(*outbox, "memory.suggestions");
  // Plain text order also settles the two "twice" frames: after "items":[] one goes on with a
  // comma and the other with a closing brace, and the comma sorts first.
  std::sort(frames.begin(), frames.end());
  // Six accepted commands give six frames. The cancelled, replaced and provider-less tasks carry
  // provider_error with an empty item list, while the echoed ones have no error field.
  EXPECT_EQ(frames, (std::vector<std::string>{
                        R"({"kind":"memory.suggestions","task_id":"echoed","items":[]})",
                        R"({"kind":"memory.suggestions","task_id":"held","items":[],"error":"provider_error"})",
                        R"({"kind":"memory.suggestions","task_id":"merge","items":[]})",
                        R"({"kind":"memory.suggestions","task_id":"none","items":[],"error":"provider_error"})",
                        R"({"kind":"memory.suggestions","task_id":"twice","items":[],"error":"provider_error"})",
                        R"({"kind":"memory.suggestions","task_id":"twice","items":[]})",
                    }));
}

}  // namespace
}  // namespace morvalix::runner::runs::table
