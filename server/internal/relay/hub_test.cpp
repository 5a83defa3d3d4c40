#include "server/internal/relay/hub.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include "common/log/log.h"
#include "common/time/time.h"
#include "nlohmann/json.hpp"
#include "server/internal/auth/middleware.h"
#include "server/internal/httpapi/server/server.h"
#include "tests/support/websocket.h"

namespace morvalix::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What the hooks saw, readable from the test thread.
struct Seen {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  int count(const std::string& e) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
  // Waits (briefly, real time) for a hook that runs on the hub's threads.
  bool wait(const std::string& e, int n = 1) {
    for (int i = 0; i < 300; ++i) {
      if (count(e) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

struct Running {
  // guarded: behind the API's bearer and origin guard, as the server mounts it.
  Running(Handlers h, Options o, bool guarded = false)
      : hub(std::move(h), o),
        server(net, guarded ? auth::Require({"http://ui.local"}, "secret-token", hub.Handler()) : hub.Handler()) {
    auto l = httpserver::listenLoopback(net, "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener = std::move(*l);
    addr = listener->address();
    thread = std::thread([this] { (void)server.serve(*listener); });
  }
  ~Running() {
    hub.Close();
    server.shutdown(1s);
    thread.join();
  }
  httpserver::Network net;
  Hub hub;
  httpserver::Server server;
  std::unique_ptr<httpserver::Listener> listener;
  std::string addr;
  std::thread thread;
};

// A scripted runner: a WebSocket client driven from the test thread.
class Runner {
 public:
  explicit Runner(const std::string& addr, std::optional<std::string> origin = std::nullopt,
                  std::optional<std::string> bearer = std::nullopt)
      : ws_(addr, "/v1/runner", headers(origin, bearer)), ok(ws_.ok()), status(ws_.status()) {}

  void send(const std::string& text) { ws_.send(text); }
  void hello(const std::string& instance) {
    send(R"({"kind":"hello","providers":[],"version":{"version":"1.2.3","commit":"abc","pid":7,"managed":false},)"
         R"("instance_id":")" + instance + R"(","resume":{"active_runs":[{"run_id":"run1","last_seq":4}],"last_tseq":0}})");
  }
  void event(std::uint64_t tseq, const std::string& run = "run1",
             const std::string& occurred_at = "2026-01-01T00:00:00Z", const std::string& type = "run.started",
             const std::string& payload = "{}") {
    send(R"({"kind":"event","event":{"schema_version":1,"event_id":")" + run + ":" + std::to_string(tseq) +
         R"(","seq":)" + std::to_string(tseq) + R"(,"stream_epoch":0,"run_id":")" + run +
         R"(","thread_id":"t","project_id":"p","occurred_at":")" + occurred_at + R"(","type":")" + type +
         R"(","payload":)" + payload + R"(},"tseq":)" + std::to_string(tseq) + "}");
  }

  // The next message, or nothing when none came in time or the link closed.
  std::optional<json> read(std::chrono::milliseconds wait = 3s) {
    auto text = ws_.read(wait);
    closed = ws_.closed();
    if (!text) return std::nullopt;
    EXPECT_TRUE(text->ends_with("\n")) << "server frames end with a line feed";
    return json::parse(*text);
  }
  // True once the server ended the link.
  bool ended(std::chrono::milliseconds wait = 3s) {
    auto m = read(wait);
    return !m && closed;
  }
  std::uint16_t close_code() { return ws_.close_code(); }
  void close() { ws_.close(); }

 private:
  static testing::HeaderList headers(const std::optional<std::string>& origin, const std::optional<std::string>& bearer) {
    testing::HeaderList out;
    if (origin) out.emplace_back("Origin", *origin);
    if (bearer) out.emplace_back("Authorization", "Bearer " + *bearer);
    return out;
  }
  testing::WsClient ws_;  // no permessage-deflate, as the runner

 public:
  bool ok = false;
  int status = 0;
  bool closed = false;
};

json welcome(const std::string& instance, bool resumed, std::uint64_t acked) {
  return json{{"kind", "welcome"}, {"instance_id", instance}, {"resumed", resumed}, {"acked_tseq", acked}};
}
json ack(std::uint64_t upto) { return json{{"kind", "ack"}, {"upto", upto}}; }

// The next ack: the hook that the test waited for runs just before the frame
// is reported to the batcher, so move the clock until the batch goes out.
std::optional<json> next_ack(Runner& r, delivery::ManualClock& clock) {
  for (int i = 0; i < 60; ++i) {
    clock.Advance(200ms);
    if (auto m = r.read(50ms)) return m;
    if (r.closed) break;
  }
  return std::nullopt;
}

// Acks until one reaches `upto`. A frame reported after a batch went out is
// acknowledged in the next batch, so under load a smaller ack can come
// first; the last one read is returned.
std::optional<json> ack_reaching(Runner& r, delivery::ManualClock& clock, std::uint64_t upto) {
  std::optional<json> last;
  while (auto m = next_ack(r, clock)) {
    last = m;
    if (m->value("kind", "") != "ack" || m->value("upto", std::uint64_t{0}) >= upto) break;
  }
  return last;
}

struct Fixture {
  std::shared_ptr<delivery::ManualClock> clock = std::make_shared<delivery::ManualClock>();
  Seen seen;
  std::atomic<int> fail_applies{0};
  // Whether the failing hook blames the frame itself rather than its store.
  std::atomic<bool> refuse{false};
  std::mutex stored_mu;
  std::vector<contract::Envelope> stored;

  Handlers handlers() {
    Handlers h;
    h.OnApply = [this](const contract::Envelope& e) -> Result<void> {
      if (fail_applies > 0) {
        --fail_applies;
        seen.add("apply failed " + std::to_string(e.seq));
        if (refuse) return fail(Error("check constraint failed").also(ErrFrameRefused));
        return fail("store unavailable");
      }
      seen.add("apply " + std::to_string(e.seq));
      std::lock_guard lock(stored_mu);
      stored.push_back(e);
      return {};
    };
    h.OnReady = [this] { seen.add("ready"); };
    h.OnDisconnected = [this] { seen.add("disconnected"); };
    h.OnLost = [this] { seen.add("lost"); };
    h.OnReceipt = [this](const Command& c, std::string_view status) {
      seen.add("receipt " + c.run_id + " " + std::string(status));
    };
    h.OnCommandFailed = [this](const Command& c) { seen.add("failed " + c.run_id); };
    h.OnCommandExpired = [this](const Command& c) { seen.add("expired " + c.kind); };
    h.OnVerify = [this](const contract::ServerVerifyResult& v) {
      seen.add("verify " + v.task_id + " " + v.outcome + " " + v.output_tail);
    };
    h.OnSuggestions = [this](const contract::ServerMemorySuggestions& m) {
      seen.add("suggestions " + m.task_id + " " + m.error);
    };
    h.OnTeamSuggestion = [this](const contract::ServerTeamSuggestionResult& t) -> Result<void> {
      seen.add("team " + t.task_id + " " + t.result + " " + t.error);
      return {};
    };
    h.OnBrief = [this](const contract::ServerAgentBriefResult& b) { seen.add("brief " + b.task_id + " " + b.error); };
    h.OnResume = [this](const std::optional<contract::Resume>& r) -> Result<bool> {
      seen.add(r ? "resume " + std::to_string(r->active_runs.size()) : std::string("resume none"));
      return r.has_value();
    };
    return h;
  }
  Options options() {
    Options o;
    o.Clock = clock;
    o.MaxFrameAttempts = 3;
    return o;
  }
};

// Waits until the hub publishes the runner (once it has taken its hello).
bool available(Hub& hub) {
  for (int i = 0; i < 300 && !hub.Available(); ++i) std::this_thread::sleep_for(10ms);
  return hub.Available();
}

TEST(Hub, HelloWelcomeResumeWithinGraceAndLossAfterIt) {
  Fixture f;
  Running srv(f.handlers(), f.options());
  EXPECT_FALSE(srv.hub.Available());
  {
    Runner r(srv.addr);
    ASSERT_TRUE(r.ok);
    r.hello("A");
    EXPECT_EQ(r.read(), welcome("A", false, 0));
    ASSERT_TRUE(available(srv.hub));
    ASSERT_TRUE(f.seen.wait("ready"));
    ASSERT_TRUE(srv.hub.Version().has_value());
    EXPECT_EQ(srv.hub.Version()->version, "1.2.3");
    ASSERT_TRUE(srv.hub.RunnerInfo().has_value());
    EXPECT_EQ(srv.hub.RunnerInfo()->pid, 7);

    r.event(1);
    r.event(2);
    r.event(2);  // a duplicate is acknowledged again, not applied again
    r.event(1);
    ASSERT_TRUE(f.seen.wait("apply 2"));
    EXPECT_EQ(ack_reaching(r, *f.clock, 2), ack(2));
    EXPECT_EQ(f.seen.count("apply 2"), 1);
    EXPECT_EQ(f.seen.count("apply 1"), 1);
    r.close();
  }
  ASSERT_TRUE(f.seen.wait("disconnected"));
  EXPECT_FALSE(srv.hub.Available());
  EXPECT_FALSE(srv.hub.Version().has_value());
  EXPECT_FALSE(srv.hub.Dispatch(Context::Background(), R"({"kind":"run.cancel","run_id":"x"})"));

  f.clock->Advance(89s);
  {
    Runner r(srv.addr);
    r.hello("A");
    EXPECT_EQ(r.read(), welcome("A", true, 2)) << "same runner within the grace period";
    r.event(2);
    r.event(3);
    ASSERT_TRUE(f.seen.wait("apply 3"));
    EXPECT_EQ(ack_reaching(r, *f.clock, 3), ack(3));
    r.close();
  }
  ASSERT_TRUE(f.seen.wait("disconnected", 2));
  f.clock->Advance(90s);
  ASSERT_TRUE(f.seen.wait("lost"));
  {
    Runner r(srv.addr);
    r.hello("A");
    EXPECT_EQ(r.read(), welcome("A", false, 0)) << "a lost instance is never revived";
  }
  EXPECT_EQ(f.seen.count("lost"), 1);
}

TEST(Hub, AnotherRunnerProcessReplacesAWaitingInstance) {
  Fixture f;
  Running srv(f.handlers(), f.options());
  {
    Runner r(srv.addr);
    r.hello("A");
    EXPECT_EQ(r.read(), welcome("A", false, 0));
    ASSERT_TRUE(available(srv.hub));
    ASSERT_TRUE(srv.hub.Dispatch(Context::Background(), R"({"kind":"run.cancel","run_id":"r1"})"));
    ASSERT_TRUE(r.read());
    r.close();
  }
  ASSERT_TRUE(f.seen.wait("disconnected"));
  Runner r(srv.addr);
  r.hello("B");
  EXPECT_EQ(r.read(), welcome("B", false, 0));
  EXPECT_EQ(f.seen.count("lost"), 1) << "the old instance is lost before the new one is welcomed";
  EXPECT_FALSE(r.read(200ms)) << "its pending commands went with it";
  r.send(R"({"kind":"mystery","tseq":1})");
  EXPECT_EQ(next_ack(r, *f.clock), ack(1)) << "an unknown kind is applied without effect";
  f.clock->Advance(15s);
  EXPECT_EQ(f.seen.count("lost"), 1);
}

TEST(Hub, TeamSuggestionResultWithoutItsHookStaysWithTheRunner) {
  Fixture f;
  auto h = f.handlers();
  h.OnTeamSuggestion = nullptr;
  Running srv(std::move(h), f.options());
  Runner r(srv.addr);
  r.hello("A");
  EXPECT_EQ(r.read(), welcome("A", false, 0));
  r.send(R"({"kind":"team.suggestion.result","tseq":1,"task_id":"s1","result":null,"error":"x",)"
         R"("usage":{"input_tokens":null,"output_tokens":null,"cost_usd":null}})");
  EXPECT_TRUE(r.ended()) << "an answer nobody takes is not acknowledged";
}

TEST(Hub, FailedFrameIsNotAcknowledgedAndAppliedOnceAfterReconnect) {
  Fixture f;
  f.fail_applies = 1;
  Running srv(f.handlers(), f.options());
  {
    Runner r(srv.addr);
    r.hello("A");
    EXPECT_EQ(r.read(), welcome("A", false, 0));
    r.event(1);
    EXPECT_TRUE(r.ended()) << "a failed frame ends the link";
  }
  f.clock->Advance(1s);
  Runner r(srv.addr);
  r.hello("A");
  EXPECT_EQ(r.read(), welcome("A", true, 0));
  r.event(1);
  ASSERT_TRUE(f.seen.wait("apply 1"));
  EXPECT_EQ(next_ack(r, *f.clock), ack(1));
  EXPECT_EQ(f.seen.count("apply failed 1"), 1);
  EXPECT_EQ(f.seen.count("apply 1"), 1);
}

// Only a frame that can never be stored is given up on; a frame whose store
// keeps failing stays unacknowledged however often it comes back.
TEST(Hub, OnlyARefusedFrameBecomesADeadLetter) {
  struct Case {
    std::string name;
    bool refuse;
    std::string occurred_at;
    bool dead_letter;
  };
  const Case cases[] = {
      {"store trouble", false, "2026-01-01T00:00:00Z", false},
      {"refused by its hook", true, "2026-01-01T00:00:00Z", true},
      // Its envelope never decodes: no hook sees it, and the link must not
      // end over it on every reconnect for good.
      {"a time that does not read", false, "yesterday", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fail_applies = 100;
    f.refuse = c.refuse;
    const bool reaches_hook = c.occurred_at.starts_with("2026");
    Running srv(f.handlers(), f.options());  // three attempts
    for (int attempt = 1; attempt <= 2; ++attempt) {
      Runner r(srv.addr);
      r.hello("A");
      EXPECT_EQ(r.read(), welcome("A", attempt > 1, 0));
      r.event(1, "run1", c.occurred_at);
      EXPECT_TRUE(r.ended());
    }
    Runner r(srv.addr);
    r.hello("A");
    EXPECT_EQ(r.read(), welcome("A", true, 0));
    r.event(1, "run1", c.occurred_at);
    if (reaches_hook) {
      ASSERT_TRUE(f.seen.wait("apply failed 1", 3));
    }
    if (!c.dead_letter) {
      EXPECT_TRUE(r.ended()) << "never acknowledged, the link ends again";
      // Once the store recovers, the same frame is stored.
      f.fail_applies = 0;
      Runner again(srv.addr);
      again.hello("A");
      EXPECT_EQ(again.read(), welcome("A", true, 0));
      again.event(1);
      ASSERT_TRUE(f.seen.wait("apply 1"));
      EXPECT_EQ(next_ack(again, *f.clock), ack(1));
      continue;
    }
    EXPECT_EQ(next_ack(r, *f.clock), ack(1)) << "given up on and acknowledged";
    EXPECT_EQ(f.seen.count("apply failed 1"), reaches_hook ? 3 : 0);
    f.fail_applies = 0;
    r.event(2);
    EXPECT_TRUE(f.seen.wait("apply 2")) << "the link goes on";
  }
}

// A run's end that cannot be stored as sent is still stored, so its thread
// does not stay busy: with a time the server reads, and when the store itself
// refused the event, with only the failure code of its payload.
TEST(Hub, ARunsEndOutlivesItsRefusedFrame) {
  struct Case {
    std::string name;
    std::string occurred_at;
    int refusals;  // of the store, in a row
    std::string want_payload;
  };
  const Case cases[] = {
      {"a time that does not read", "not a time", 0, R"({"code":"cli_exit","detail":"exit 2"})"},
      {"refused by the store", "2026-01-01T00:00:00Z", 4, R"({"code":"cli_exit"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fail_applies = c.refusals;
    f.refuse = true;
    Running srv(f.handlers(), f.options());  // three attempts
    std::optional<json> acked;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      Runner r(srv.addr);
      r.hello("A");
      EXPECT_EQ(r.read(), welcome("A", attempt > 1, 0));
      r.event(1, "run1", c.occurred_at, "run.failed", R"({"code":"cli_exit","detail":"exit 2"})");
      if (attempt < 3) {
        EXPECT_TRUE(r.ended());
        continue;
      }
      acked = next_ack(r, *f.clock);
    }
    EXPECT_EQ(acked, ack(1));
    ASSERT_TRUE(f.seen.wait("apply 1"));
    std::lock_guard lock(f.stored_mu);
    ASSERT_EQ(f.stored.size(), 1u);
    const auto& e = f.stored.front();
    EXPECT_EQ(e.type, "run.failed");
    EXPECT_EQ(e.run_id, "run1");
    EXPECT_TRUE(timefmt::is_rfc3339(e.occurred_at)) << e.occurred_at;
    EXPECT_EQ(e.payload, c.want_payload);
  }
}

TEST(Hub, RefusesWhatIsNotARunnerFrame) {
  Fixture f;
  Running srv(f.handlers(), f.options());
  {
    Runner browser(srv.addr, "http://evil.example");
    EXPECT_FALSE(browser.ok);
    EXPECT_EQ(browser.status, 403);
  }
  {
    Runner r(srv.addr);
    r.send("{not json");
    EXPECT_TRUE(r.ended());
    EXPECT_EQ(r.close_code(), 1007);
  }
  {
    Runner r(srv.addr);
    r.send(R"({"kind":"cmd.ack","cid":"x","status":"ok","tseq":1})");
    EXPECT_TRUE(r.ended()) << "nothing before the hello";
  }
  {
    Runner r(srv.addr);
    r.hello("A");
    EXPECT_EQ(r.read(), welcome("A", false, 0));
    r.send(R"({"kind":"event","event":null})");
    EXPECT_TRUE(r.ended()) << "missing transport sequence";
  }
  {
    Runner r(srv.addr);
    r.hello("A");
    EXPECT_EQ(r.read(), welcome("A", true, 0));
    r.hello("B");
    EXPECT_TRUE(r.ended()) << "instance changed within connection";
  }
}

TEST(Hub, LinkPassesTheBearerGuardAndNoBrowserReachesIt) {
  Fixture f;
  Running srv(f.handlers(), f.options(), true);
  {
    Runner anonymous(srv.addr);
    EXPECT_FALSE(anonymous.ok);
    EXPECT_EQ(anonymous.status, 401);
  }
  {
    // Even the user interface's own origin, with the token, is not a runner.
    Runner page(srv.addr, "http://ui.local", "secret-token");
    EXPECT_FALSE(page.ok);
    EXPECT_EQ(page.status, 403);
  }
  Runner r(srv.addr, std::nullopt, "secret-token");
  ASSERT_TRUE(r.ok);
  r.hello("A");
  EXPECT_EQ(r.read(), welcome("A", false, 0));
}

TEST(Hub, OversizedMessageEndsTheLink) {
  Fixture f;
  Running srv(f.handlers(), f.options());
  Runner r(srv.addr);
  r.hello("A");
  EXPECT_EQ(r.read(), welcome("A", false, 0));
  r.send(std::string(contract::kMaxFrameBytes + 1, ' '));
  // Masking and draining 8 MiB takes seconds of CPU under ThreadSanitizer on
  // a loaded machine; the close comes once the server has read it through.
  EXPECT_TRUE(r.ended(30s));
  EXPECT_TRUE(f.seen.wait("disconnected"));
}

TEST(Hub, SlowAndStuckHandlingIsLogged) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  {
    Fixture f;
    Handlers h = f.handlers();
    h.OnApply = [&](const contract::Envelope& e) -> Result<void> {
      std::this_thread::sleep_for(e.seq == 1 ? 600ms : 0ms);
      f.seen.add("apply " + std::to_string(e.seq));
      return {};
    };
    Options o = f.options();
    o.SlowHandler = 50ms;
    o.StuckHandler = 100ms;
    o.StuckEvery = 200ms;
    Running srv(h, o);
    Runner r(srv.addr);
    r.hello("A");
    EXPECT_EQ(r.read(), welcome("A", false, 0));
    r.event(1);
    r.event(2);
    ASSERT_TRUE(f.seen.wait("apply 2"));
  }
  log::set_sink(nullptr);
  auto count = [&](const std::string& what) {
    std::lock_guard lock(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(what) != std::string::npos; });
  };
  EXPECT_EQ(count("slow runner frame kind=event"), 1);
  EXPECT_EQ(count("runner frame stuck kind=event type=run.started run_id=run1"), 3);  // 100, 300, 500 ms
}

TEST(Hub, SecondConnectionReplacesTheFirst) {
  Fixture f;
  Running srv(f.handlers(), f.options());
  Runner first(srv.addr);
  first.hello("A");
  EXPECT_EQ(first.read(), welcome("A", false, 0));
  ASSERT_TRUE(available(srv.hub));
  ASSERT_TRUE(srv.hub.Dispatch(Context::Background(), R"({"kind":"run.cancel","run_id":"r1"})"));
  auto cmd = first.read();
  ASSERT_TRUE(cmd);
  EXPECT_EQ((*cmd)["kind"], "run.cancel");
  EXPECT_EQ((*cmd)["cid"].get<std::string>().size(), 32u);

  Runner second(srv.addr);
  EXPECT_TRUE(first.ended()) << "the older link is closed at once";
  second.hello("A");
  EXPECT_EQ(second.read(), welcome("A", true, 0));
  EXPECT_EQ(second.read(), *cmd) << "a command still without receipt is written again, same cid";
  second.send(R"({"kind":"cmd.ack","cid":")" + (*cmd)["cid"].get<std::string>() + R"(","status":"ok","tseq":1})");
  ASSERT_TRUE(f.seen.wait("receipt r1 ok"));
}

// The threads of this process named `name`.
int threads_named(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  return n;
}

// A runner that reconnects again and again while a frame of its first link
// is still in hand parks no thread per link, and once the frame is done its
// last link carries on where the first one stopped.
TEST(Hub, ReconnectsWhileAFrameIsInHandCostNoThreadAndLoseNoFrame) {
  constexpr int kReconnects = 12;
  Fixture f;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> entered{false};
  Handlers h = f.handlers();
  auto stored = h.OnApply;
  h.OnApply = [&, released, stored](const contract::Envelope& e) -> Result<void> {
    if (e.seq == 1) {
      entered = true;
      released.wait();
    }
    return stored(e);
  };
  Running srv(h, f.options());
  // Destroyed before the server: a failed assertion below returns early, and
  // the hub's close would wait for ever on the frame held in hand.
  struct LetGo {
    std::promise<void>& release;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) release.set_value();
    }
    ~LetGo() { (*this)(); }
  } let_go{release};
  Runner first(srv.addr);
  first.hello("A");
  ASSERT_EQ(first.read(), welcome("A", false, 0));
  first.event(1);
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered.load());
  std::vector<std::unique_ptr<Runner>> links;
  for (int i = 0; i < kReconnects; ++i) {
    auto r = std::make_unique<Runner>(srv.addr);
    ASSERT_TRUE(r->ok);
    r->hello("A");
    r->event(2);
    links.push_back(std::move(r));
  }
  std::this_thread::sleep_for(200ms);  // every link taken over by the hub
  EXPECT_EQ(threads_named("runner-frames"), 1);
  let_go();
  Runner& last = *links.back();
  EXPECT_EQ(last.read(), welcome("A", true, 1)) << "the first link's frame counts";
  ASSERT_TRUE(f.seen.wait("apply 2"));
  EXPECT_EQ(ack_reaching(last, *f.clock, 2), ack(2));
  EXPECT_EQ(f.seen.count("apply 1"), 1);
  EXPECT_EQ(f.seen.count("apply 2"), 1);
}

TEST(Hub, RunStartWithoutReceiptFailsAfterFifteenSeconds) {
  Fixture f;
  Running srv(f.handlers(), f.options());
  Runner r(srv.addr);
  r.hello("A");
  EXPECT_EQ(r.read(), welcome("A", false, 0));
  ASSERT_TRUE(available(srv.hub));
  ASSERT_TRUE(srv.hub.Dispatch(Context::Background(), R"({"kind":"run.start","run_id":"silent"})"));
  ASSERT_TRUE(srv.hub.Dispatch(Context::Background(), R"({"kind":"run.start","run_id":"refused"})"));
  ASSERT_TRUE(srv.hub.Dispatch(Context::Background(), R"({"kind":"permission.respond","run_id":"p"})"));
  auto silent = r.read();
  auto refused = r.read();
  ASSERT_TRUE(silent && refused && r.read());
  r.send(R"({"kind":"cmd.ack","cid":")" + (*refused)["cid"].get<std::string>() + R"(","status":"invalid","tseq":1})");
  ASSERT_TRUE(f.seen.wait("receipt refused invalid"));
  f.clock->Advance(14s);
  f.clock->Advance(1s);
  ASSERT_TRUE(f.seen.wait("failed silent"));
  EXPECT_EQ(f.seen.count("failed refused"), 0) << "a receipt stops the timer";
  EXPECT_EQ(f.seen.count("expired permission.respond"), 0);
  f.clock->Advance(delivery::kCommandLifetime);
  EXPECT_TRUE(f.seen.wait("expired permission.respond"));
}

// A one-off task the runner refuses, or never receipts, fails at once
// through its own result hook; an accepted one waits for its result.
TEST(Hub, RefusedOrExpiredOneOffTaskFailsItsTask) {
  Fixture f;
  Running srv(f.handlers(), f.options());
  Runner r(srv.addr);
  r.hello("A");
  EXPECT_EQ(r.read(), welcome("A", false, 0));
  ASSERT_TRUE(available(srv.hub));
  const std::vector<std::string> commands = {
      R"({"kind":"verify.run","task_id":"v1"})",   R"({"kind":"memory.suggest","task_id":"m1"})",
      R"({"kind":"team.suggest","task_id":"s1"})", R"({"kind":"agent.brief","task_id":"b1"})",
      R"({"kind":"verify.run","task_id":"v2"})",   R"({"kind":"agent.brief","task_id":"b2"})"};
  for (const auto& c : commands) ASSERT_TRUE(srv.hub.Dispatch(Context::Background(), c));
  std::vector<std::string> cids;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto m = r.read();
    ASSERT_TRUE(m);
    cids.push_back((*m)["cid"].get<std::string>());
  }
  const std::string statuses[] = {"invalid", "invalid", "invalid", "unknown_run", "ok"};
  for (std::size_t i = 0; i < 5; ++i) {
    r.send(R"({"kind":"cmd.ack","cid":")" + cids[i] + R"(","status":")" + statuses[i] + R"(","tseq":)" +
           std::to_string(i + 1) + "}");
  }
  EXPECT_TRUE(f.seen.wait("verify v1 error runner_command_invalid"));
  EXPECT_TRUE(f.seen.wait("suggestions m1 runner_command_invalid"));
  EXPECT_TRUE(f.seen.wait("team s1 null runner_command_invalid"));
  EXPECT_TRUE(f.seen.wait("brief b1 runner_command_invalid"));
  EXPECT_EQ(f.seen.count("verify v2 error runner_command_invalid"), 0) << "an accepted task waits for its result";
  EXPECT_EQ(f.seen.count("brief b2 runner_command_expired"), 0);
  f.clock->Advance(delivery::kCommandLifetime);
  EXPECT_TRUE(f.seen.wait("brief b2 runner_command_expired"));
  EXPECT_EQ(f.seen.count("verify v2 error runner_command_invalid"), 0);
}

TEST(Hub, RefreshWaitsForTheNextHello) {
  Fixture f;
  Running srv(f.handlers(), f.options());
  auto none = srv.hub.Refresh(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNoRunner));

  Runner r(srv.addr);
  r.hello("A");
  EXPECT_EQ(r.read(), welcome("A", false, 0));
  ASSERT_TRUE(available(srv.hub));
  std::optional<Result<std::vector<contract::Provider>>> got;
  std::thread t([&] { got = srv.hub.Refresh(Context::Background().with_timeout(5s)); });
  auto cmd = r.read();
  ASSERT_TRUE(cmd);
  EXPECT_EQ((*cmd)["kind"], "providers.refresh");
  r.hello("A");
  EXPECT_EQ(r.read(), welcome("A", true, 0)) << "a later hello on the link";
  t.join();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_TRUE(f.seen.wait("ready", 2));
}

TEST(Hub, RecoveryWindowHandsTheResumeToTheRegistry) {
  Fixture f;
  Running srv(f.handlers(), f.options());
  srv.hub.WaitForResume();
  {
    Runner r(srv.addr);
    r.hello("A");
    EXPECT_EQ(r.read(), welcome("A", true, 0)) << "the registry kept a run";
    EXPECT_EQ(f.seen.count("resume 1"), 1);
  }
  f.clock->Advance(90s);
  EXPECT_EQ(f.seen.count("resume none"), 0) << "the window closed with the hello";

  Fixture late;
  Running srv2(late.handlers(), late.options());
  srv2.hub.WaitForResume();
  late.clock->Advance(90s);
  ASSERT_TRUE(late.seen.wait("resume none"));
  Runner r(srv2.addr);
  r.hello("A");
  EXPECT_EQ(r.read(), welcome("A", false, 0));
}

// A run the registry ended while the runner kept it is cancelled before any
// other command reaches the runner.
TEST(Hub, RunsEndedAtResumeAreCancelledFirst) {
  Fixture f;
  Handlers h = f.handlers();
  h.RunsToCancel = [] { return std::vector<std::string>{"old"}; };
  Running srv(std::move(h), f.options());
  srv.hub.WaitForResume();
  Runner r(srv.addr);
  r.hello("A");
  EXPECT_EQ(r.read(), welcome("A", true, 0));
  ASSERT_TRUE(available(srv.hub));
  ASSERT_TRUE(srv.hub.Dispatch(Context::Background(), R"({"kind":"run.cancel","run_id":"next"})"));
  for (const char* want : {"old", "next"}) {
    auto cmd = r.read();
    ASSERT_TRUE(cmd);
    EXPECT_EQ((*cmd)["kind"], "run.cancel");
    EXPECT_EQ((*cmd)["run_id"], want);
  }
}

// A runner may be sent work the moment it has read its welcome: the command
// is taken and reaches it, never refused for want of a runner.
TEST(Hub, ARunnerIsSentWorkTheMomentItIsWelcomed) {
  Fixture f;
  Running srv(f.handlers(), f.options());
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    Runner r(srv.addr);
    const std::string id = "A" + std::to_string(i);
    r.hello(id);
    auto w = r.read();
    ASSERT_TRUE(w);
    ASSERT_EQ((*w)["kind"], "welcome");
    ASSERT_TRUE(srv.hub.Dispatch(Context::Background(), R"({"kind":"run.cancel","run_id":"now"})"));
    auto cmd = r.read();
    ASSERT_TRUE(cmd);
    EXPECT_EQ((*cmd)["run_id"], "now");
  }
}

TEST(Hub, HeartbeatClosesALinkThatStopsAnswering) {
  Fixture f;
  Options o = f.options();
  o.PingEvery = 100ms;
  o.PingTimeout = 100ms;
  Running srv(f.handlers(), o);
  Runner r(srv.addr);
  r.hello("A");
  // After the welcome the runner never reads again, so it never answers a
  // ping. (Waiting for the link to be published instead would race the
  // heartbeat on a slow machine: it may close the link before one looks.)
  ASSERT_EQ(r.read(), welcome("A", false, 0));
  EXPECT_TRUE(f.seen.wait("disconnected"));
  EXPECT_FALSE(srv.hub.Available());
}

TEST(Hub, HeartbeatKeepsABusyLinkWhoseReaderWaitsForRoom) {
  // The processor holds the first frame while the queue (one place) fills,
  // so the reader waits for room and reads no pong for several rounds.
  Fixture f;
  std::atomic<bool> release{false};
  Handlers h = f.handlers();
  h.OnApply = [&](const contract::Envelope& e) -> Result<void> {
    for (int i = 0; e.seq == 1 && !release && i < 500; ++i) std::this_thread::sleep_for(10ms);
    f.seen.add("apply " + std::to_string(e.seq));
    return {};
  };
  Options o = f.options();
  o.PingEvery = 100ms;
  o.PingTimeout = 100ms;
  o.QueueCapacity = 1;
  Running srv(h, o);
  Runner r(srv.addr);
  r.hello("A");
  ASSERT_EQ(r.read(), welcome("A", false, 0));
  for (std::uint64_t t = 1; t <= 5; ++t) r.event(t);
  // The runner reads all along, so it answers every ping it gets.
  EXPECT_FALSE(r.read(800ms).has_value());
  EXPECT_FALSE(r.closed);
  release = true;
  EXPECT_TRUE(f.seen.wait("apply 5"));
  EXPECT_FALSE(r.read(400ms).has_value());
  EXPECT_FALSE(r.closed);
  EXPECT_TRUE(srv.hub.Available());
  EXPECT_EQ(f.seen.count("disconnected"), 0);
}

TEST(Hub, CloseWaitsForTheFrameInHandAndLeavesNoThreadBehind) {
  Fixture f;
  std::atomic<bool> entered{false};
  // Freed as soon as the hub is gone: a frame thread still running then
  // would touch freed memory, which the sanitizers report.
  auto touched = std::make_unique<std::atomic<int>>(0);
  Handlers h = f.handlers();
  h.OnApply = [&](const contract::Envelope&) -> Result<void> {
    entered = true;
    std::this_thread::sleep_for(300ms);
    touched->fetch_add(1);
    return {};
  };
  {
    Running srv(h, f.options());
    Runner r(srv.addr);
    r.hello("A");
    ASSERT_EQ(r.read(), welcome("A", false, 0));
    r.event(1);
    r.event(2);
    for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(entered.load());
    // The hub closes while the first frame's hook is busy.
  }
  EXPECT_GE(touched->load(), 1);
  touched.reset();
}

TEST(Hub, CloseRefusesLaterRunners) {
  Fixture f;
  Running srv(f.handlers(), f.options());
  srv.hub.Close();
  Runner r(srv.addr);
  r.hello("A");
  EXPECT_TRUE(r.ended());
  EXPECT_EQ(f.seen.count("disconnected"), 0);
}

}  // namespace
}  // namespace morvalix::relay
