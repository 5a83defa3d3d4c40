// The runner's link against a scripted server: the real link loop, with an
// echo registry, runs on its own io_context and reconnects, resumes and
// answers deliveries while the test speaks the server's side.
#include "apps/runner/src/transport/session/session.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "apps/runner/src/providers/echo/echo.h"
#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/session/session_test.h"
#include "apps/runner/src/transport/shutdown.h"

namespace morvalix::runner::transport::session {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using namespace scripted;

std::string run_start(const std::string& cid, const std::string& run_id, const std::string& text = "hi") {
  return json{{"cid", cid},       {"kind", "run.start"}, {"run_id", run_id}, {"thread_id", "t1"},
              {"project_id", "p1"}, {"provider", "echo"}, {"text", text}}
      .dump();
}

// The real link loop with an echo registry, on two threads.
class Runner {
 public:
  Runner(std::string addr, config::LinkSettings settings, runs::table::RunTable::Detect detect = nullptr)
      : io_(2), settings_(settings), stop_(Shutdown::manual()) {
    providers::Registry reg;
    reg.adapters["echo"] = std::make_shared<providers::echo::EchoAdapter>();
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
    co_await (std::move(link) || std::move(duties));
  }
  asio::io_context io_;
  config::LinkSettings settings_;
  std::shared_ptr<Shutdown> stop_;
  std::shared_ptr<Instance> instance_;
  std::vector<std::thread> threads_;
  std::atomic<bool> done_{false};
};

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

}  // namespace
}  // namespace morvalix::runner::transport::session
