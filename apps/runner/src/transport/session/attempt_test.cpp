// One attempt of the runner's link at a time against a scripted server:
// what a failed connect, a stalled server, a backlog and a listener that
// cannot prove itself come to.
#include "apps/runner/src/transport/session/session.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/session/session_test.h"
#include "apps/runner/src/transport/sleep.h"
#include "common/linkproof/linkproof.h"
#include "tests/support/websocket.h"

namespace morvalix::runner::transport::session {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using namespace scripted;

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
          auto next = inst->outbox()->next_batch(cursor, 64, 1 << 20);
          auto limit = sleep_for(5s);
          auto r = co_await (std::move(next) || std::move(limit));
          if (r.index() == 1) break;  // a receipt never came
          for (const auto& f : std::get<0>(r)) {
            const auto m = json::parse(f.text);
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
