// The runner's link against a scripted server: a blocking Beast WebSocket
// server in a thread of its own that speaks the server's side (welcome,
// acks, deliveries) while the real link loop runs on its own io_context.
#include "apps/runner/src/transport/session/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "apps/runner/src/providers/echo/echo.h"
#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/shutdown.h"
#include "apps/runner/src/transport/sleep.h"
#include "common/linkproof/linkproof.h"
#include "tests/support/websocket.h"
#include "tests/support/json_parse.h"

namespace morvalix::runner::transport::session {
namespace {

using morvalix::testing::parse_json;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken(64, 'a');

// How a scripted listener answers the runner's request for proof.
enum class Proof { honest, wrong, missing, closes };

// Answers one proof request as asked; false when the connection is over.
bool answer_proof(morvalix::testing::WsConn& conn, const morvalix::testing::WsRequest& req, Proof how,
                  const std::string& token) {
  const auto eq = req.target.find("nonce=");
  const std::string nonce = eq == std::string::npos ? "" : req.target.substr(eq + 6);
  switch (how) {
    case Proof::honest:
    case Proof::closes:
      return conn.respond(200, json{{"proof", linkproof::prove(token, nonce)}}.dump(), how != Proof::closes) &&
             how != Proof::closes;
    case Proof::wrong:
      return conn.respond(200, json{{"proof", linkproof::prove(token + "x", nonce)}}.dump());
    case Proof::missing:
      return conn.respond(404, "404 page not found\n");
  }
  return false;
}

// The server's end of one connection, blocking, every read bounded by 5 s.
// It first proves itself as the real server does, then takes the upgrade.
class Peer {
 public:
  explicit Peer(std::unique_ptr<morvalix::testing::WsConn> conn) : ws_(std::move(conn)) {
    auto req = ws_->read_request();
    if (req && req->target.starts_with(std::string(linkproof::kPath) + "?")) {
      answer_proof(*ws_, *req, Proof::honest, kToken);
      req = ws_->read_request();
    }
    if (!req) return;
    auth = req->header("Authorization");
    target = req->target;
    ws_->accept();
  }
  // The next text message as JSON; null when the link ended or timed out.
  json read() {
    auto text = ws_->read();
    if (!text) return nullptr;
    return parse_json(*text);
  }
  // Reads until a message of the kind arrives (others are kept in seen).
  json read_kind(const std::string& kind) {
    while (true) {
      auto m = read();
      if (m.is_null()) return m;
      seen.push_back(m);
      if (m.value("kind", "") == kind) return m;
    }
  }
  // Reads events until the run's terminal one; returns them.
  std::vector<json> events_until_terminal(const std::string& run_id) {
    std::vector<json> out;
    while (true) {
      auto m = read();
      if (m.is_null()) return out;
      seen.push_back(m);
      if (m.value("kind", "") != "event" || m["event"]["run_id"] != run_id) continue;
      out.push_back(m);
      const std::string type = m["event"]["type"];
      if (type == "run.completed" || type == "run.cancelled" || type == "run.failed") return out;
    }
  }
  void write(const std::string& text) { ws_->write(text); }
  void welcome(const std::string& instance, bool resumed, std::uint64_t acked) {
    write(json{{"kind", "welcome"}, {"instance_id", instance}, {"resumed", resumed}, {"acked_tseq", acked}}.dump());
  }
  void ack(std::uint64_t upto) { write(json{{"kind", "ack"}, {"upto", upto}}.dump()); }
  void ping() { ws_->ping(); }
  void cut() { ws_->cut(); }

  std::string auth;
  std::string target;
  std::vector<json> seen;

 private:
  std::unique_ptr<morvalix::testing::WsConn> ws_;  // no permessage-deflate, as the server
};

class ScriptedServer {
 public:
  std::string addr() const { return listener_.addr(); }
  std::unique_ptr<Peer> accept() { return std::make_unique<Peer>(listener_.accept()); }

 private:
  morvalix::testing::WsListener listener_;
};

std::string run_start(const std::string& cid, const std::string& run_id, const std::string& text = "hi") {
  return json{{"cid", cid},       {"kind", "run.start"}, {"run_id", run_id}, {"thread_id", "t1"},
              {"project_id", "p1"}, {"provider", "echo"}, {"text", text}}
      .dump();
}
std::string cancel(const std::string& cid, const std::string& run_id) {
  return json{{"cid", cid}, {"kind", "run.cancel"}, {"run_id", run_id}}.dump();
}

// The real link loop with an echo registry, on two threads.
class Runner {
 public:
  Runner(std::string addr, config::LinkSettings settings, runs::table::RunTable::Detect detect = nullptr,
         std::shared_ptr<providers::ProviderAdapter> extra = nullptr)
      : io_(2), settings_(settings), stop_(Shutdown::manual()) {
    providers::Registry reg;
    reg.adapters["echo"] = std::make_shared<providers::echo::EchoAdapter>();
    if (extra) reg.adapters[std::string(extra->id())] = extra;
    if (!detect) detect = [] {
      providers::Registry r;
      r.adapters["echo"] = std::make_shared<providers::echo::EchoAdapter>();
      r.found("echo", "/bin/true");
      return r;
    };
    instance_ = std::make_shared<Instance>(reg, settings_, io_.get_executor(), detect);
    LinkDeps deps;
    deps.load = [addr] { return config::ConfigResult<config::Connection>(config::Connection{addr, kToken}); };
    deps.attempt = [inst = instance_, s = settings_](const config::Connection& c) { return attempt(inst, c, s); };
    deps.outbox = instance_->outbox();
    deps.shutdown = stop_;
    deps.stop_work = [inst = instance_](std::chrono::steady_clock::time_point d) { return inst->table().shutdown(d); };
    asio::co_spawn(asio::make_strand(io_), body(instance_, settings_, std::move(deps)), [this](std::exception_ptr) {
      done_ = true;
    });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runner() { stop(); }
  void stop() {
    if (threads_.empty()) return;
    stop_->request();
    for (int i = 0; i < 300 && !done_; ++i) std::this_thread::sleep_for(10ms);
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  const std::string& id() const { return instance_->instance_id(); }

 private:
  static asio::awaitable<void> body(std::shared_ptr<Instance> inst, config::LinkSettings s, LinkDeps deps) {
    auto link = run(s, std::move(deps));
    auto duties = inst->duties();
    co_await first(std::move(link), std::move(duties));
  }
  asio::io_context io_;
  config::LinkSettings settings_;
  std::shared_ptr<Shutdown> stop_;
  std::shared_ptr<Instance> instance_;
  std::vector<std::thread> threads_;
  std::atomic<bool> done_{false};
};

// A provider whose runs report their start, then (a run whose text is
// "flood") a delta after another until the outbox refuses them, and end only
// when cancelled; it counts the runs it saw cancelled.
class HoldAdapter final : public providers::ProviderAdapter {
 public:
  std::string_view id() const override { return "hold"; }
  contract::Capabilities capabilities() const override { return providers::echo::EchoAdapter().capabilities(); }
  std::vector<contract::ModelInfo> models() const override { return {}; }
  contract::AuthInfo auth() const override { return {true, "none"}; }
  std::optional<runs::RunHandle> watch_quota(const asio::any_io_executor&, runs::Emitter) const override {
    return std::nullopt;
  }
  runs::RunHandle start(const asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart> command,
                        runs::Emitter emitter) const override {
    return runs::RunHandle::spawn(ex, [command, emitter, cancels = cancels](runs::Control c) {
      return hold(command, emitter, command->text == "flood", cancels, std::move(c));
    });
  }
  std::size_t cancelled() const { return cancels->load(); }
  // Whether `n` runs were cancelled within 5 s.
  bool cancelled_within(std::size_t n) const {
    for (int i = 0; i < 500 && cancelled() < n; ++i) std::this_thread::sleep_for(10ms);
    return cancelled() >= n;
  }

 private:
  static asio::awaitable<void> flood_deltas(std::shared_ptr<const contract::RunStart> command, runs::Emitter emitter) {
    for (int i = 0;; ++i) {
      contract::Event d = contract::make_event(
          contract::MessageDelta{command->run_id + ":m1", command->run_id + ":p" + std::to_string(i), "x"});
      co_await emitter.emit(std::move(d));
    }
  }
  static asio::awaitable<void> hold(std::shared_ptr<const contract::RunStart> command, runs::Emitter emitter,
                                    bool flood, std::shared_ptr<std::atomic<std::size_t>> cancels, runs::Control c) {
    contract::Event started = contract::make_event(contract::RunStarted{.provider = "hold"});
    co_await emitter.emit(std::move(started));
    auto cancelled = c.cancelled();
    if (flood) {
      auto flooding = flood_deltas(command, emitter);
      co_await first(std::move(flooding), std::move(cancelled));
    } else {
      co_await std::move(cancelled);
    }
    ++*cancels;
  }
  std::shared_ptr<std::atomic<std::size_t>> cancels = std::make_shared<std::atomic<std::size_t>>(0);
};

std::string hold_start(const std::string& cid, const std::string& run_id, const std::string& text = "hi") {
  auto j = parse_json(run_start(cid, run_id, text));
  j["provider"] = "hold";
  return j.dump();
}

// The run ids a hello names as still running.
std::vector<std::string> active(const json& hello) {
  std::vector<std::string> out;
  for (const auto& r : hello["resume"]["active_runs"]) out.push_back(r["run_id"]);
  return out;
}

config::LinkSettings fast() {
  config::LinkSettings s;
  s.backoff_first = 50ms;
  s.backoff_max = 200ms;
  return s;
}

std::vector<std::string> types(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["event"]["type"]);
  return out;
}

TEST(LinkSession, HelloWelcomeEchoRunCancelAndRepeats) {
  testing::LogCapture log;
  ScriptedServer server;
  Runner runner(server.addr(), fast());
  auto peer = server.accept();
  EXPECT_EQ(peer->auth, "Bearer " + kToken);
  EXPECT_EQ(peer->target, "/v1/runner");
  auto hello = peer->read();
  ASSERT_EQ(hello.value("kind", ""), "hello");
  EXPECT_EQ(hello["instance_id"], runner.id());
  EXPECT_EQ(hello["resume"]["last_tseq"], 0);
  ASSERT_EQ(hello["providers"].size(), 1u);
  EXPECT_EQ(hello["providers"][0]["id"], "echo");
  peer->welcome(runner.id(), false, 0);

  peer->write(run_start("c1", "r1"));
  auto events = peer->events_until_terminal("r1");
  EXPECT_EQ(types(events), (std::vector<std::string>{"run.started", "message.started", "message.delta",
                                                      "message.completed", "run.completed"}));
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["event"]["seq"], i + 1);
  std::uint64_t last = events.back()["tseq"];
  peer->ack(last);

  // A repeated cid is answered from memory; cancel twice: ok then unknown_run.
  peer->write(run_start("c1", "r1"));
  peer->write(cancel("c2", "r1"));
  peer->write(cancel("c3", "r1"));
  peer->write("[1,2]");  // no cid: refused without a receipt
  peer->write(run_start("", "r9"));  // resumable: a delivery must carry a cid
  std::map<std::string, std::string> acks;
  while (acks.size() < 3) {
    auto m = peer->read_kind("cmd.ack");
    ASSERT_FALSE(m.is_null());
    acks[m["cid"]] = m["status"];
  }
  EXPECT_EQ(acks["c1"], "ok");
  EXPECT_EQ(acks["c2"], "unknown_run");  // r1 had ended and was pruned
  EXPECT_EQ(acks["c3"], "unknown_run");

  // A live run: cancel gives ok, then unknown_run; the run ends cancelled.
  // A long text keeps the echo reply busy only briefly, so cancel races it;
  // either ending is a proper one, but the receipts are fixed.
  peer->write(run_start("c4", "r2"));
  peer->write(cancel("c5", "r2"));
  peer->write(cancel("c6", "r2"));
  acks.clear();
  while (acks.size() < 3) {
    auto m = peer->read_kind("cmd.ack");
    ASSERT_FALSE(m.is_null());
    acks[m["cid"]] = m["status"];
  }
  EXPECT_EQ(acks["c4"], "ok");
  EXPECT_EQ(acks["c6"], "unknown_run");
  runner.stop();
  EXPECT_EQ(log.count("runner: command result: Invalid"), 2u);
}

TEST(LinkSession, DroppedLinkResumesWithoutLossOrRepeat) {
  ScriptedServer server;
  Runner runner(server.addr(), fast());
  auto peer = server.accept();
  peer->read_kind("hello");
  peer->welcome(runner.id(), false, 0);
  peer->write(run_start("c1", "r1"));
  auto first = peer->events_until_terminal("r1");
  ASSERT_EQ(first.size(), 5u);
  // The server applied only the first two frames, then the TCP link is cut.
  const std::uint64_t applied = first[1]["tseq"];
  peer->cut();

  auto again = server.accept();
  auto hello = again->read_kind("hello");
  EXPECT_EQ(hello["instance_id"], runner.id());
  // Every frame handed out so far, the receipt of c1 included.
  EXPECT_GE(hello["resume"]["last_tseq"].get<std::uint64_t>(), first.back()["tseq"].get<std::uint64_t>());
  // Nothing is sent before the welcome.
  again->welcome(runner.id(), true, applied);
  std::vector<json> rest;
  while (rest.size() < 3) {
    auto m = again->read();
    ASSERT_FALSE(m.is_null());
    if (m.value("kind", "") == "event") rest.push_back(m);
  }
  std::vector<std::uint64_t> seqs;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < 2; ++i) {
    seqs.push_back(first[i]["event"]["seq"]);
    ids.insert(first[i]["event"]["event_id"]);
  }
  for (const auto& m : rest) {
    seqs.push_back(m["event"]["seq"]);
    ids.insert(m["event"]["event_id"]);
    EXPECT_GT(m["tseq"].get<std::uint64_t>(), applied);
  }
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ids.size(), 5u);
}

// A run outlives a dropped link only while the link comes back within the
// resume window and the server says it resumed; otherwise it is cancelled.
TEST(LinkSession, RunsSurviveADropOnlyWithinTheWindowAndAResume) {
  struct Case {
    std::string name;
    std::chrono::milliseconds away;  // between the cut and the next accept
    bool resumed;                    // what the next welcome says
    bool survives;
  };
  const std::vector<Case> cases = {
      {"back within the window", 0ms, true, true},
      {"back past the window", 900ms, true, false},
      {"a welcome that did not resume", 0ms, false, false},
  };
  for (const auto& c : cases) {
    ScriptedServer server;
    auto s = fast();
    s.resume_window = 300ms;
    auto hold = std::make_shared<HoldAdapter>();
    Runner runner(server.addr(), s, nullptr, hold);
    auto peer = server.accept();
    peer->read_kind("hello");
    peer->welcome(runner.id(), false, 0);
    peer->write(hold_start("c1", "r1"));
    auto started = peer->read_kind("event");
    ASSERT_EQ(started["event"]["type"], "run.started") << c.name;
    peer->cut();
    std::this_thread::sleep_for(c.away);

    auto again = server.accept();
    auto hello = again->read_kind("hello");
    ASSERT_FALSE(hello.is_null()) << c.name;
    // The window runs from the drop: once it passed, the run is gone before
    // the server says anything.
    EXPECT_EQ(active(hello), c.away > s.resume_window ? std::vector<std::string>{} : std::vector<std::string>{"r1"})
        << c.name;
    again->welcome(runner.id(), c.resumed, started["tseq"]);
    if (!c.survives) {
      EXPECT_TRUE(hold->cancelled_within(1)) << c.name;
      // A later hello no longer names it.
      again->write(json{{"cid", "c2"}, {"kind", "providers.refresh"}}.dump());
      auto next = again->read_kind("hello");
      EXPECT_TRUE(active(next).empty()) << c.name;
      continue;
    }
    // Still running and still its own: a cancel reaches it.
    std::this_thread::sleep_for(2 * s.resume_window);
    EXPECT_EQ(hold->cancelled(), 0u) << c.name;
    again->write(cancel("c2", "r1"));
    json ack;
    do {
      ack = again->read_kind("cmd.ack");
    } while (!ack.is_null() && ack["cid"] != "c2");
    EXPECT_EQ(ack.value("status", ""), "ok") << c.name;
    EXPECT_TRUE(hold->cancelled_within(1)) << c.name;
  }
}

// A server that stops acknowledging fills the outbox: the runner says so once
// and cancels every run, whose output has nowhere to go.
TEST(LinkSession, AFullOutboxCancelsTheRunsOnce) {
  testing::LogCapture log;
  ScriptedServer server;
  auto s = fast();
  s.max_frames = 50;
  auto hold = std::make_shared<HoldAdapter>();
  Runner runner(server.addr(), s, nullptr, hold);
  auto peer = server.accept();
  peer->read_kind("hello");
  peer->welcome(runner.id(), false, 0);
  // One quiet run, started before the other fills the outbox.
  peer->write(hold_start("c1", "r1"));
  ASSERT_EQ(peer->read_kind("event")["event"]["type"], "run.started");
  peer->write(hold_start("c2", "r2", "flood"));
  EXPECT_TRUE(hold->cancelled_within(2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.count("runner: outbox overflow; cancelling active work"), 1u);
}

TEST(LinkSession, NoWelcomeMeansLegacyDelivery) {
  testing::LogCapture log;
  ScriptedServer server;
  auto s = fast();
  s.welcome_wait = 300ms;
  Runner runner(server.addr(), s);
  auto peer = server.accept();
  peer->read_kind("hello");
  // Before the welcome wait passes, deliveries without cid are carried out
  // (the instance has never been welcomed).
  peer->write(json{{"kind", "run.start"}, {"run_id", "r1"}, {"thread_id", "t"}, {"project_id", "p"},
                   {"provider", "echo"}, {"text", "x"}}
                  .dump());
  auto events = peer->events_until_terminal("r1");
  EXPECT_EQ(events.size(), 5u);
  EXPECT_EQ(log.count("runner: no welcome; using legacy delivery"), 1u);
  // A late welcome is ignored: the mode was decided.
  peer->welcome(runner.id(), true, 0);
  peer->write(run_start("c2", "r2"));
  EXPECT_EQ(peer->events_until_terminal("r2").size(), 5u);
}

// Whether a line starting with `prefix` is logged within 5 s.
bool logged(const testing::LogCapture& log, std::string_view prefix) {
  for (int i = 0; i < 500; ++i) {
    for (const auto& l : log.lines()) {
      if (l.starts_with(prefix)) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A welcome for another instance and an acknowledgement beyond what was
// sent are logged and change nothing; a link that goes silent past the idle
// limit is given up and made again.
TEST(LinkSession, OutOfLineWelcomesAcknowledgementsAndSilence) {
  testing::LogCapture log;
  ScriptedServer server;
  auto s = fast();
  s.idle_limit = 400ms;
  Runner runner(server.addr(), s);
  auto peer = server.accept();
  peer->read_kind("hello");
  peer->welcome("another-instance", false, 0);
  EXPECT_TRUE(logged(log, "runner: invalid welcome identity or acknowledgement"));
  // Still waiting for its welcome: the right one is taken.
  peer->welcome(runner.id(), false, 0);
  peer->write(run_start("c1", "r1"));
  auto events = peer->events_until_terminal("r1");
  ASSERT_EQ(events.size(), 5u);
  const std::uint64_t last = events.back()["tseq"];
  peer->ack(last + 5);
  EXPECT_TRUE(logged(log, "runner: ignoring acknowledgement beyond last transport sequence"));
  // The frames stay unacknowledged: the next connection's hello still names
  // them, and nothing more is heard on this one, so the runner reconnects.
  const auto silent = std::chrono::steady_clock::now();
  auto again = server.accept();
  auto hello = again->read_kind("hello");
  ASSERT_FALSE(hello.is_null());
  EXPECT_LT(std::chrono::steady_clock::now() - silent, 400ms + 1s + 500ms);
  EXPECT_TRUE(logged(log, "runner: websocket received no frames for "));
  EXPECT_GE(hello["resume"]["last_tseq"].get<std::uint64_t>(), last);
}

TEST(LinkSession, RefreshSendsANewHello) {
  ScriptedServer server;
  Runner runner(server.addr(), fast());
  auto peer = server.accept();
  auto first = peer->read_kind("hello");
  EXPECT_FALSE(first["providers"][0].contains("binary_path"));
  peer->welcome(runner.id(), false, 0);
  peer->write(json{{"cid", "c1"}, {"kind", "providers.refresh"}}.dump());
  auto second = peer->read_kind("hello");
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(second["providers"][0]["binary_path"], "/bin/true");
}

TEST(LinkSession, AttemptFailuresAreReported) {
  testing::LogCapture log;
  // A listener that never answers the upgrade.
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto s = fast();
  s.io_timeout = 300ms;
  std::optional<AttemptEnd> end, bad_token;
  testing::run_io([&]() -> asio::awaitable<void> {
    auto inst = std::make_shared<Instance>(providers::Registry{}, s, co_await asio::this_coro::executor,
                                           [] { return providers::Registry{}; });
    const std::string addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    // Arguments built as named locals (GCC 12 and temporaries in co_await).
    config::Connection good{addr, kToken};
    auto first = attempt(inst, good, s);
    end = co_await std::move(first);
    config::Connection bad{addr, "a\nb"};
    auto second = attempt(inst, bad, s);
    bad_token = co_await std::move(second);
  }());
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->connected);
  EXPECT_EQ(end->error, std::optional<std::string>("websocket connect timed out after 0s"));
  EXPECT_EQ(bad_token->error, std::optional<std::string>("invalid token header"));
  EXPECT_EQ(bearer("x\ty"), std::optional<std::string>("Bearer x\ty"));
  EXPECT_FALSE(bearer(std::string("x\x7f")));
}

TEST(LinkSession, AWriteTheServerDoesNotTakeEndsTheSessionAtItsBound) {
  testing::LogCapture log;
  ScriptedServer server;
  auto s = fast();
  s.io_timeout = 300ms;
  std::string id;
  std::promise<void> over;
  auto ended = over.get_future().share();
  std::thread listener([&] {
    auto peer = server.accept();
    peer->read();  // hello
    peer->welcome(id, false, 0);
    // From here on nothing is read: the runner's writes fill the buffers.
    ended.wait_for(10s);
  });
  std::optional<AttemptEnd> end;
  std::chrono::steady_clock::duration took{};
  testing::run_io([&]() -> asio::awaitable<void> {
    auto inst = std::make_shared<Instance>(providers::Registry{}, s, co_await asio::this_coro::executor,
                                           [] { return providers::Registry{}; });
    id = inst->instance_id();
    // Far more than loopback buffers hold.
    const std::string big = R"({"kind":"note","text":")" + std::string(1 << 20, 'x') + R"("})";
    for (int i = 0; i < 24; ++i) EXPECT_EQ(inst->outbox()->insert(big).outcome, Outbox::Outcome::inserted);
    config::Connection conn{server.addr(), kToken};
    const auto start = std::chrono::steady_clock::now();
    auto trying = attempt(inst, conn, s);
    end = co_await std::move(trying);
    took = std::chrono::steady_clock::now() - start;
  }());
  over.set_value();
  listener.join();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->connected);
  EXPECT_EQ(end->error, std::optional<std::string>("websocket write timed out after 0s"));
  // Cut at its bound, not long after.
  EXPECT_LT(took, 5s);
}

// A backlog leaves in batches, several frames to a write: each frame is
// still its own message, in order and once, and the pongs the runner owes
// while a batch is being put together arrive whole between them.
TEST(LinkSession, ABacklogLeavesInOrderOneMessageAFrame) {
  ScriptedServer server;
  const auto s = fast();
  constexpr std::size_t kFrames = 300;
  std::vector<json> got;
  std::thread listener([&] {
    auto peer = server.accept();
    auto hello = peer->read();
    peer->welcome(hello.value("instance_id", ""), false, 0);
    while (got.size() < kFrames) {
      if (got.size() % 50 == 0) peer->ping();
      auto m = peer->read();
      if (m.is_null()) break;
      got.push_back(std::move(m));
    }
    peer->cut();
  });
  testing::run_io([&]() -> asio::awaitable<void> {
    auto inst = std::make_shared<Instance>(providers::Registry{}, s, co_await asio::this_coro::executor,
                                           [] { return providers::Registry{}; });
    for (std::size_t i = 1; i <= kFrames; ++i) {
      // Every seventh frame is large, so the byte bound ends batches too.
      const std::size_t len = i % 7 == 0 ? 40000 : 10;
      const auto text = R"({"kind":"note","n":)" + std::to_string(i) + R"(,"text":")" + std::string(len, 'x') + R"("})";
      EXPECT_EQ(inst->outbox()->insert(text).outcome, Outbox::Outcome::inserted);
    }
    auto trying = attempt(inst, config::Connection{server.addr(), kToken}, s);
    co_await std::move(trying);
  }());
  listener.join();
  ASSERT_EQ(got.size(), kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(got[i]["tseq"], i + 1);
    EXPECT_EQ(got[i]["n"], i + 1);
    EXPECT_EQ(got[i]["text"].get<std::string>().size(), (i + 1) % 7 == 0 ? 40000u : 10u);
  }
}

// Every receipt is queued by a task of its own on a strand of its own, on a
// runtime of two threads: most of them end on the other thread before the
// delivery that started them has returned. Each delivery is still answered
// once, and (under ThreadSanitizer) handing the task's executor between the
// two threads is seen as ordered.
TEST(LinkSession, EveryDeliveryIsAnsweredOnceByATaskOfItsOwn) {
  testing::LogCapture log;
  constexpr std::size_t kDeliveries = 400;
  std::map<std::string, std::string> acks;
  std::size_t frames = 0;
  testing::run_io(
      [&]() -> asio::awaitable<void> {
        auto link = co_await asio::this_coro::executor;
        auto inst = std::make_shared<Instance>(providers::Registry{}, fast(), testing::io_executor(link),
                                               [] { return providers::Registry{}; });
        for (std::size_t i = 0; i < kDeliveries; ++i) {
          inst->on_delivery(contract::read_server_message(cancel("c" + std::to_string(i), "r1")));
        }
        std::uint64_t cursor = 0;
        while (frames < kDeliveries) {
          std::optional<std::vector<Outbox::Frame>> batch;
          if (!co_await within(5s, into(batch, inst->outbox()->next_batch(cursor, 64, 1 << 20)))) {
            break;  // a receipt never came
          }
          for (const auto& f : *batch) {
            const auto m = parse_json(f.text);
            acks[m.value("cid", "")] = m.value("status", "");
            cursor = f.tseq;
            ++frames;
          }
        }
      }(),
      2);
  EXPECT_EQ(frames, kDeliveries);
  ASSERT_EQ(acks.size(), kDeliveries);
  for (std::size_t i = 0; i < kDeliveries; ++i) EXPECT_EQ(acks["c" + std::to_string(i)], "unknown_run") << i;
  EXPECT_EQ(log.count("runner: command result: UnknownRun"), kDeliveries);
}

TEST(LinkSession, TokenGoesOnlyToAListenerThatProvesIt) {
  // What reaches a listener that took the port, by the way it answers the
  // request for proof: only the honest one ever sees the token.
  struct Case {
    std::string name;
    Proof how;
    std::string want_error;  // empty: connected
  };
  const std::vector<Case> cases = {
      {"honest", Proof::honest, ""},
      {"wrong proof", Proof::wrong, "websocket: the listener did not prove it holds the connection file's token"},
      {"no such route", Proof::missing,
       "websocket: the listener did not prove it holds the connection file's token (status 404)"},
      {"closes after the proof", Proof::closes,
       "websocket: the listener did not prove it holds the connection file's token (connection not kept)"},
  };
  for (const auto& c : cases) {
    morvalix::testing::WsListener acceptor;
    const std::string addr = acceptor.addr();
    // Everything the listener received, byte for byte.
    std::string received;
    std::thread listener([&] {
      auto conn = acceptor.accept(3s);
      auto req = conn->read_request();
      if (!req) return;
      received += req->target + "\n";
      for (const auto& [name, value] : req->headers) received += name + ": " + value + "\n";
      if (!answer_proof(*conn, *req, c.how, kToken)) {
        // Whatever else comes on this connection is kept too.
        received += conn->drain();
        return;
      }
      req = conn->read_request();
      if (req) received += req->header("Authorization");
    });
    auto s = fast();
    s.io_timeout = 2s;
    std::optional<AttemptEnd> end;
    testing::run_io([&]() -> asio::awaitable<void> {
      auto inst = std::make_shared<Instance>(providers::Registry{}, s, co_await asio::this_coro::executor,
                                             [] { return providers::Registry{}; });
      config::Connection conn{addr, kToken};
      auto trying = attempt(inst, conn, s);
      end = co_await std::move(trying);
    }());
    listener.join();
    ASSERT_TRUE(end) << c.name;
    EXPECT_EQ(received.find(kToken) != std::string::npos, c.how == Proof::honest) << c.name << "\n" << received;
    EXPECT_NE(received.find(std::string(linkproof::kPath) + "?nonce="), std::string::npos) << c.name;
    if (c.want_error.empty()) continue;
    EXPECT_FALSE(end->connected) << c.name;
    EXPECT_EQ(end->error.value_or(""), c.want_error) << c.name;
  }
}

}  // namespace
}  // namespace morvalix::runner::transport::session
