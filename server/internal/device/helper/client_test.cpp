// The client against the helper's stand-in (tests/support/helper_standin.cpp),
// which plays on cue the faults a real helper makes only by accident.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/device/helper/helper.h"
#include "server/internal/device/model/model.h"
#include "server/internal/projects/exec.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace morvalix::device::helper {
namespace {

using nlohmann::json;

// Generous upper bound for every wait that should succeed, so a loaded machine does not fail a
// test while a hang still ends.
constexpr auto kLimit = std::chrono::seconds(20);

// Gone for good: reaped, not merely exited.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls, because the test is not told when the client reaps its child. False means the limit
// passed first.
bool wait_reaped(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (!reaped(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One logged request: the process that received it, the exact bytes, and the same line parsed. The
// raw text lets tests compare encoding and length, which parsing would lose.
struct Logged {
  pid_t pid;
  std::string raw;
  json line;
};

// One stand-in script in a folder of its own, and the options that run it.
struct Standin {
  // Declared first because the two paths below are built from it.
  testing::TempDir tmp;
  std::string script = tmp.path + "/script.json";
  std::string log = tmp.path + "/requests.log";
  std::mutex mu;
  std::vector<std::string> stderr_chunks;

  explicit Standin(json s = json::object()) {
    s["log"] = log;
    std::ofstream(script) << s.dump();
  }

  // The functions capture this object, so a Standin must outlive the client that uses its options;
  // the tests declare it first for that reason.
  Options options() {
    Options o;
    o.Resolve = [] { return Result<std::string>(testing::programs::helper_standin()); };
    o.Command = [this](const std::string& path) {
      Command c{path, {}, projects::current_environment()};
      c.env.push_back("MORVALIX_HELPER_SCRIPT=" + script);
      return c;
    };
    o.Logger = [this](std::string_view chunk) {
      std::lock_guard lock(mu);
      stderr_chunks.emplace_back(chunk);
    };
    // A stand-in started on a loaded machine can take a while to answer;
    // only the case about a helper that never answers waits less.
    o.HelloLimit = kLimit;
    return o;
  }

  // Reads the whole log afresh on each call, across all processes started from this script. Lines
  // without a tab are skipped, and text that is not JSON gives a discarded value instead of an
  // exception.
  std::vector<Logged> requests() const {
    std::vector<Logged> out;
    std::ifstream in(log);
    std::string text;
    while (std::getline(in, text)) {
      auto tab = text.find('\t');
      if (tab == std::string::npos) continue;
      Logged l{static_cast<pid_t>(std::stol(text.substr(0, tab))), text.substr(tab + 1), json()};
      l.line = json::parse(l.raw, nullptr, false);
      out.push_back(std::move(l));
    }
    return out;
  }

  // Waits until the log holds at least n lines. The count includes each process's hello, so n
  // pending calls on one process need n + 1.
  bool wait_requests(std::size_t n) const {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (requests().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

// Each use starts a new limit, so one slow call does not eat into the time of the next.
Context bounded() { return Context::Background().with_timeout(kLimit); }

const json kDevice = {{"udid", "U"}};

TEST(HelperClient, StartsOnFirstCallAndNumbersEachProcessFromOne) {
  // The hello is the first answer and describeDevice the second, so this process ends right after
  // the call under test.
  Standin s(json{{"exit_after", 2}, {"stderr", "stand-in chatter\n"}});
  Client c(s.options());
  model::Description d;
  auto r = c.Call(bounded(), "describeDevice", kDevice, [&](const morvalix::json::Ordered* res) -> Result<void> {
    if (res == nullptr) return fail("no result");
    auto got = model::read_description(*res);
    if (!got) return fail(got.error());
    d = *got;
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(d.UDID, "U");
  auto first = s.requests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].raw, R"({"jsonrpc":"2.0","id":"dsv-1","method":"hello","params":{}})");
  EXPECT_EQ(first[1].raw, R"({"jsonrpc":"2.0","id":"dsv-2","method":"describeDevice","params":{"udid":"U"}})");

  // The stand-in exits after its second answer; the next call starts another.
  ASSERT_TRUE(wait_reaped(first[0].pid));
  // Asking for the hello is enough to start the second process, and it adds a single line: two
  // from the first process plus one makes three.
  auto hello = c.Hello(bounded());
  ASSERT_TRUE(hello) << hello.error().message();
  auto again = s.requests();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_NE(again[2].pid, first[0].pid);
  EXPECT_EQ(again[2].line["id"], "dsv-1");
  EXPECT_EQ(hello->PID, again[2].pid);
  EXPECT_EQ(hello->Protocol, 1);
  EXPECT_TRUE(std::is_sorted(hello->Capabilities.begin(), hello->Capabilities.end()));
  EXPECT_FALSE(hello->Capabilities.empty());

  c.Close();
  std::lock_guard lock(s.mu);
  // Output may arrive cut into several chunks, so they are joined before the search.
  std::string err;
  for (const auto& chunk : s.stderr_chunks) err += chunk;
  EXPECT_NE(err.find("stand-in chatter\n"), std::string::npos) << err;
}

TEST(HelperClient, RefusesABadHandshake) {
  struct Case {
    const char* name;
    json script;
    std::string code;  // "" for the time-out
    bool ignores_close;
  };
  const Case cases[] = {
      {"another pid", {{"hello", "other_pid"}}, std::string(model::kFailed), false},
      {"another pid, closed input ignored",
       {{"hello", "other_pid"}, {"ignore_input_close", true}},
       std::string(model::kFailed),
       true},
      {"another protocol", {{"hello", "other_protocol"}}, std::string(model::kFailed), false},
      {"no hello", {{"hello", "none"}}, "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Standin s(tc.script);
    auto o = s.options();
    // Far shorter than the caller's own 20 s, so the time-out seen below is that of the handshake.
    if (tc.code.empty()) o.HelloLimit = std::chrono::milliseconds(200);
    Client c(std::move(o));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = c.Call(bounded(), "boot", kDevice);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    if (tc.code.empty()) {
      EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().message();
    } else {
      EXPECT_EQ(model::code_of(r.error()), tc.code) << r.error().message();
    }
    auto logged = s.requests();
    ASSERT_EQ(logged.size(), 1u);  // the hello alone: nothing else was sent
    // Closed before the call returned, killed when it ignored its input.
    EXPECT_TRUE(reaped(logged[0].pid));
    if (tc.ignores_close) {
      // The lower bound shows the helper got its whole grace period before being killed, the upper
      // one that little was added to it.
      EXPECT_GE(took, kCloseGrace);
      EXPECT_LT(took, kCloseGrace + std::chrono::milliseconds(600));
    }
  }
}

// The test clock: every wait of the back-off passes at once.
struct FakeClock {
  std::mutex mu;
  // Well past the zero time at which a new client's retry_at stands, so the first start has
  // nothing to wait for.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::vector<Clock::time_point> attempts;

  Clock::time_point read() {
    std::lock_guard lock(mu);
    return now;
  }
  void advance(Clock::duration d) {
    std::lock_guard lock(mu);
    now += d;
  }
  void install(Options& o) {
    o.Now = [this] { return read(); };
    // Jumps the clock to the requested time instead of sleeping, and never turns it back when that
    // time has already passed.
    o.SleepUntil = [this](const Context&, Clock::time_point until) -> Result<void> {
      std::lock_guard lock(mu);
      if (until > now) now = until;
      return {};
    };
  }
  // Time between attempt i and the one before it, so i starts at 1; at() throws for an index
  // without an attempt.
  long gap_ms(std::size_t i) const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(attempts.at(i) - attempts.at(i - 1)).count());
  }
};

TEST(HelperClient, BacksOffBetweenFailedStarts) {
  FakeClock clock;
  Options o;
  clock.install(o);
  // Resolve is the first thing start does after the back-off wait, so the times noted here show
  // exactly how long each wait was.
  o.Resolve = [&]() -> Result<std::string> {
    clock.attempts.push_back(clock.read());
    return fail(model::make_error(model::kHelperMissing));
  };
  Client c(o);
  for (int i = 0; i < 8; ++i) {
    auto r = c.Call(bounded(), "boot", kDevice);
    ASSERT_FALSE(r);
    EXPECT_EQ(model::code_of(r.error()), model::kHelperMissing);
  }
  // Eight attempts leave seven gaps. The first failure sets the delay to 100 ms, each further one
  // doubles it up to the fifth at 1600, and from there it stays level.
  std::vector<long> gaps;
  for (std::size_t i = 1; i < clock.attempts.size(); ++i) gaps.push_back(clock.gap_ms(i));
  EXPECT_EQ(gaps, (std::vector<long>{100, 200, 400, 800, 1600, 1600, 1600}));
}

TEST(HelperClient, RunsTheHelperOnlyFromAnAbsolutePath) {
  Standin s;
  Options o = s.options();
  // A bare name without a leading slash; start refuses it before launching anything, which is why
  // the log stays empty.
  o.Resolve = [] { return Result<std::string>("morvalix_helper_standin"); };
  Client c(o);
  auto r = c.Call(bounded(), "boot", kDevice);
  ASSERT_FALSE(r);
  EXPECT_EQ(model::code_of(r.error()), model::kHelperMissing);
  EXPECT_TRUE(s.requests().empty());
}

TEST(HelperClient, HelperThatRanLongRestartsAfterTheBase) {
  // Every process in this test serves its hello and one boot and then exits, so each leaves two
  // log lines: entry 0 belongs to the first process, entry 2 to the second.
  Standin s(json{{"exit_after", 2}});
  FakeClock clock;
  Options o = s.options();
  clock.install(o);
  int resolves = 0;
  o.Resolve = [&]() -> Result<std::string> {
    clock.attempts.push_back(clock.read());
    // Three failed starts first, so that a back-off is under way.
    if (++resolves <= 3) return fail(model::make_error(model::kHelperMissing));
    return std::string(testing::programs::helper_standin());
  };
  Client c(o);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(c.Call(bounded(), "boot", kDevice));
  ASSERT_TRUE(c.Call(bounded(), "boot", kDevice));
  // Attempt 3 is the fourth start. It follows three failures in a row, so it waited 100 * 4 ms.
  EXPECT_EQ(clock.gap_ms(3), 400);

  // This one ran 11 s before it died: the back-off starts afresh.
  ASSERT_TRUE(wait_reaped(s.requests().at(0).pid));
  // The fake clock stands still unless moved, so this sets the length of the run as the client
  // measures it.
  clock.advance(std::chrono::seconds(11));
  const auto long_run_died = clock.read();
  ASSERT_TRUE(c.Call(bounded(), "boot", kDevice));
  // Eleven seconds count as a healthy run: the three earlier failures are cleared, this death
  // counts as the first, and the wait is the base again.
  EXPECT_EQ(clock.attempts.back() - long_run_died, std::chrono::milliseconds(100));

  // One that died at once goes on counting.
  ASSERT_TRUE(wait_reaped(s.requests().at(2).pid));
  const auto quick_died = clock.read();
  ASSERT_TRUE(c.Call(bounded(), "boot", kDevice));
  // The clock did not move between this start and the death, so the run lasts zero and the count
  // goes from one to two: 100 * 2 ms.
  EXPECT_EQ(clock.attempts.back() - quick_died, std::chrono::milliseconds(200));
}

TEST(HelperClient, CallersDuringTheHandshakeWaitForIt) {
  // The slow hello keeps the handshake open long enough for the other callers to arrive while it
  // is under way.
  Standin s(json{{"delays_ms", {{"hello", 300}}}});
  Options o = s.options();
  o.HelloLimit = std::chrono::seconds(5);
  Client c(o);
  constexpr int kCallers = 8;
  // Sized beforehand and written one slot per thread, so the threads need no lock; the results are
  // read only after the joins.
  std::vector<Result<helper::Hello>> hellos(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { hellos[i] = c.Hello(bounded()); });
  }
  for (auto& t : callers) t.join();
  auto logged = s.requests();
  // A single hello in the log means a single process was started for all eight callers.
  ASSERT_EQ(logged.size(), 1u);
  for (const auto& h : hellos) {
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->PID, logged[0].pid);
  }
}

TEST(HelperClient, RefusesThe129thPendingCallUnwritten) {
  // Answers delayed for a minute outlast the 20 s limit of each call, so every call stays pending
  // until the client is closed.
  Standin s(json{{"delays_ms", {{"describeDevice", 60000}}}});
  Client c(s.options());
  // Finishes the handshake first, so that its own request no longer takes up one of the pending
  // places.
  ASSERT_TRUE(c.Hello(bounded()));
  std::vector<std::thread> callers;
  std::vector<Result<void>> results(kMaxPending);
  for (std::size_t i = 0; i < kMaxPending; ++i) {
    callers.emplace_back([&, i] { results[i] = c.Call(bounded(), "describeDevice", kDevice); });
  }
  // All calls are known to be written once the log holds them and the hello; only then is the next
  // one sure to find the table full.
  ASSERT_TRUE(s.wait_requests(kMaxPending + 1));
  auto busy = c.Call(bounded(), "describeDevice", kDevice);
  ASSERT_FALSE(busy);
  EXPECT_EQ(model::code_of(busy.error()), model::kBusy);
  // Leaves time for a line written by mistake to reach the log, since its absence cannot be waited
  // for.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s.requests().size(), kMaxPending + 1);

  // Ends the pending calls with kFailed, so the joins below do not have to wait for the callers'
  // limits.
  c.Close();
  for (auto& t : callers) t.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(model::code_of(r.error()), model::kFailed);
  }
}

TEST(HelperClient, RequestLinesStayBelowOneMebibyte) {
  Standin s;
  Client c(s.options());
  ASSERT_TRUE(c.Hello(bounded()));
  // The request object's bytes with an empty text; each id below has one digit.
  const std::size_t bare =
      std::string(R"({"jsonrpc":"2.0","id":"dsv-2","method":"text","params":{"text":"","udid":"U"}})").size();
  // Pads the text so that the encoded request is exactly total bytes long: bare + (total - bare).
  // The letter used needs no escaping, so each one adds one byte.
  auto params = [&](std::size_t total) { return json{{"udid", "U"}, {"text", std::string(total - bare, 'a')}}; };

  // The limit is exclusive: a request of kMaxLine bytes is refused and one byte less goes through.
  auto over = c.Call(bounded(), "text", params(kMaxLine));
  ASSERT_FALSE(over);
  EXPECT_EQ(model::code_of(over.error()), model::kInvalid);
  auto under = c.Call(bounded(), "text", params(kMaxLine - 1));
  ASSERT_TRUE(under) << under.error().message();
  auto logged = s.requests();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].raw.size(), kMaxLine - 1);
  // The refused request had already used up dsv-2 without being written, so numbers in the log can
  // have gaps.
  EXPECT_EQ(logged[1].line["id"], "dsv-3");

  // Not encodable at all.
  auto nan = c.Call(bounded(), "touch", json{{"x", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(model::code_of(nan.error()), model::kInvalid);
}

TEST(HelperClient, OutlivesAHelperKilledWithCallsPending) {
  Standin s(json{{"delays_ms", {{"describeDevice", 60000}}}});
  Client c(s.options());
  auto hello = c.Hello(bounded());
  ASSERT_TRUE(hello);
  constexpr int kCalls = 5;
  std::vector<std::thread> callers;
  std::vector<Result<void>> results(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] { results[i] = c.Call(bounded(), "describeDevice", kDevice); });
  }
  // Waits until every call has reached the helper, so that the kill hits them all while pending
  // and none is sent to a new process instead.
  ASSERT_TRUE(s.wait_requests(kCalls + 1));
  // The pid reported in the hello is the child's own, as start refuses any other.
  ASSERT_EQ(::kill(static_cast<pid_t>(hello->PID), SIGKILL), 0);
  for (auto& t : callers) t.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(model::code_of(r.error()), model::kFailed);
  }
  ASSERT_TRUE(c.Call(bounded(), "boot", kDevice));
  auto next = c.Hello(bounded());
  ASSERT_TRUE(next);
  EXPECT_NE(next->PID, hello->PID);
  // The new process got its hello as dsv-1 and boot as dsv-2. The second Hello was answered from
  // the stored copy and wrote nothing.
  EXPECT_EQ(s.requests().back().line["id"], "dsv-2");
}

TEST(HelperClient, AnswersAndStrayLines) {
  Standin s(json{{"errors", {{"describeDevice", "device_not_found"}}},
             {"delays_ms", {{"attach", 300}}},
             {"cues", {{"boot", {{{"line", R"({"jsonrpc":"2.0","id":"dsv-999","result":{}})"}}}}}}});
  Client c(s.options());
  auto hello = c.Hello(bounded());
  ASSERT_TRUE(hello);

  // The helper's error text reaches the caller unchanged and is also recognised as a model error
  // code.
  auto missing = c.Call(bounded(), "describeDevice", kDevice);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "device_not_found");
  EXPECT_TRUE(model::is(missing.error(), model::kNotFound));

  // An answer to an id never asked is dropped.
  EXPECT_TRUE(c.Call(bounded(), "boot", kDevice));

  // The caller gives up; its late answer is dropped.
  auto late = c.Call(Context::Background().with_timeout(std::chrono::milliseconds(50)), "attach", kDevice);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrDeadlineExceeded));
  // The answer to attach is due 300 ms after the request, so by now it has come in with nobody
  // waiting for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(c.Call(bounded(), "shutdown", kDevice));

  // Answers come in any order.
  std::thread slow([&] { EXPECT_TRUE(c.Call(bounded(), "attach", kDevice)); });
  // The sixth line is the second attach, after hello, describeDevice, boot, the first attach and
  // shutdown. Once it is logged, detach is sure to be sent later and can overtake it.
  ASSERT_TRUE(s.wait_requests(6));
  EXPECT_TRUE(c.Call(bounded(), "detach", kDevice));
  slow.join();

  // A result the caller cannot decode.
  auto undecodable = c.Call(bounded(), "boot", kDevice,
                            [](const morvalix::json::Ordered*) -> Result<void> { return fail("not a device"); });
  // The sink's own error does not come through; the caller sees kFailed.
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(model::code_of(undecodable.error()), model::kFailed);

  auto same = c.Hello(bounded());
  ASSERT_TRUE(same);
  // Still the first process: none of the errors, late answers or stray lines above made the client
  // replace it.
  EXPECT_EQ(same->PID, hello->PID);
}

TEST(HelperClient, ProtocolBreachesEndTheProcess) {
  struct Case {
    const char* name;
    json step;
  };
  const Case cases[] = {
      {"not JSON", {{"line", "not json"}}},
      {"wrong jsonrpc", {{"line", R"({"jsonrpc":"1.0","id":"dsv-2","result":{}})"}}},
      {"id not a string", {{"line", R"({"jsonrpc":"2.0","id":2,"result":{}})"}}},
      {"line of one mebibyte", {{"oversized", kMaxLine}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The line is sent when boot arrives. Where it carries an id, that is the number of the boot
    // request itself, so it is turned down for its form and not as an answer to an unknown
    // request.
    Standin s(json{{"cues", {{"boot", json::array({tc.step})}}}});
    Client c(s.options());
    auto hello = c.Hello(bounded());
    ASSERT_TRUE(hello);
    auto r = c.Call(bounded(), "boot", kDevice);
    ASSERT_FALSE(r);
    EXPECT_EQ(model::code_of(r.error()), model::kFailed);
    // This call finds the process dead, closes it and starts another, so the old one must be gone
    // by the time it returns.
    auto next = c.Hello(bounded());
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_NE(next->PID, hello->PID);
    EXPECT_TRUE(reaped(static_cast<pid_t>(hello->PID)));
  }
}

// Collects method names until nothing arrives for 200 ms, or until a closed queue runs empty,
// which ends it at once.
std::vector<std::string> drain(NotificationQueue& q) {
  std::vector<std::string> out;
  while (auto n = q.Next(Context::Background().with_timeout(std::chrono::milliseconds(200)))) {
    out.push_back(n->Method);
  }
  return out;
}

TEST(HelperClient, FansOutTheHelpersNotifications) {
  // Carries an id and a result beside its method, and is still expected to reach subscribers as a
  // notification.
  const std::string empty_id =
      R"({"jsonrpc":"2.0","id":"","method":"surfaceChanged","params":{"udid":"U"},"result":{}})";
  Standin s(json{{"cues",
              {{"text",
                {{{"notify", "fooChanged"}},
                 {{"notify", "deviceStateChanged"}, {"params", {{"udid", "U"}, {"state", "Booted"}}}},
                 {{"line", empty_id}},
                 {{"notify", "helperError"}, {"params", {{"code", "surface_unavailable"}}}}}}}}});
  Client c(s.options());
  auto sub = c.Subscribe();
  ASSERT_TRUE(c.Call(bounded(), "text", {{"udid", "U"}, {"text", "a"}}));
  // The script sends fooChanged first, but it is not among the methods passed on, so
  // deviceStateChanged heads the queue.
  auto first = sub.queue->Next(bounded());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Method, "deviceStateChanged");
  EXPECT_EQ(first->Params["state"], "Booted");
  EXPECT_EQ(drain(*sub.queue), (std::vector<std::string>{"surfaceChanged", "helperError"}));
  EXPECT_FALSE(sub.queue->Closed());

  sub.unsubscribe();
  EXPECT_TRUE(sub.queue->Closed());
  // Repeating it is allowed: the queue has already left the list.
  sub.unsubscribe();
}

TEST(HelperClient, DropsTheSubscriberThatStopsReading) {
  // The paste cue sends exactly as many notifications as a queue holds, filling both queues
  // without overflowing either; the single one from key then decides.
  Standin s(json{{"cues",
              {{"paste", {{{"notify", "deviceStateChanged"}, {"count", kSubscriberQueue}}}},
               {"key", {{{"notify", "deviceStateChanged"}, {"count", 1}}}}}}});
  Client c(s.options());
  auto stalled = c.Subscribe();
  auto reading = c.Subscribe();
  // The notifications come before the answer: all are fanned out once it is back.
  ASSERT_TRUE(c.Call(bounded(), "paste", {{"udid", "U"}, {"text", "a"}}));
  // Emptying this queue before the next call makes room for one more, while the other stays full
  // and is let go.
  EXPECT_EQ(drain(*reading.queue).size(), kSubscriberQueue);
  ASSERT_TRUE(c.Call(bounded(), "key", {{"udid", "U"}, {"keycode", 4}}));
  EXPECT_EQ(drain(*reading.queue).size(), 1u);
  EXPECT_FALSE(reading.queue->Closed());
  // What it had queued stays readable, then it has ended.
  EXPECT_EQ(drain(*stalled.queue).size(), kSubscriberQueue);
  EXPECT_TRUE(stalled.queue->Closed());
}

// What the device service's tests will lean on: the stand-in's screenshot
// and surface share answers, as they arrive through the client.
TEST(HelperClient, StandinScreenshotAndSurfaceShare) {
  for (const char* surface : {"own", "other"}) {
    SCOPED_TRACE(surface);
    Standin s(json{{"surface_pid", surface}});
    Client c(s.options());
    auto hello = c.Hello(bounded());
    ASSERT_TRUE(hello);
    const std::string png = s.tmp.path + "/shot.png";
    ASSERT_TRUE(c.Call(bounded(), "screenshot", {{"udid", "U"}, {"path", png}}));
    std::ifstream in(png, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The eight bytes that open every PNG file; the size is printed to tell an empty file from a
    // wrong one.
    EXPECT_TRUE(bytes.starts_with("\x89PNG\r\n\x1a\n")) << bytes.size();

    std::int64_t pid = 0;
    ASSERT_TRUE(c.Call(bounded(), "startSurfaceShare", {{"udid", "U"}, {"serviceName", "app.view"}},
                       [&](const morvalix::json::Ordered* res) -> Result<void> {
                         if (res == nullptr || !res->contains("pid")) return fail("no pid");
                         pid = (*res)["pid"].get<std::int64_t>();
                         return {};
                       }));
    // Checks both directions: the pids must match for "own" and must differ for "other".
    EXPECT_EQ(pid == hello->PID, std::string(surface) == "own");
  }
}

TEST(HelperClient, CloseStopsTheHelperForGood) {
  Standin s;
  Client c(s.options());
  auto hello = c.Hello(bounded());
  ASSERT_TRUE(hello);
  // Subscribed before the close, so this queue is closed by Close itself; the one asked for
  // further down comes back already closed.
  auto sub = c.Subscribe();
  c.Close();
  EXPECT_TRUE(reaped(static_cast<pid_t>(hello->PID)));
  EXPECT_TRUE(sub.queue->Closed());
  auto call = c.Call(bounded(), "boot", kDevice);
  ASSERT_FALSE(call);
  EXPECT_EQ(model::code_of(call.error()), model::kFailed);
  auto again = c.Hello(bounded());
  ASSERT_FALSE(again);
  EXPECT_EQ(model::code_of(again.error()), model::kFailed);
  EXPECT_TRUE(c.Subscribe().queue->Closed());
  // The first hello is still the only line, so neither call after the close started a new process.
  EXPECT_EQ(s.requests().size(), 1u);
}

}  // namespace
}  // namespace morvalix::device::helper
