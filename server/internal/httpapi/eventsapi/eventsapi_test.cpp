// The routes through the real HTTP server on 127.0.0.1:0 over the real event
// store on a SQLite file.
#include "server/internal/httpapi/eventsapi/eventsapi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "server/internal/httpapi/server/server.h"
#include "server/internal/replay/store_fixture_test.h"
#include "tests/support/http_client.h"

namespace morvalix::httpapi::eventsapi {
namespace {

using namespace std::chrono_literals;
using replay::testing::kCtx;

class EventsAPITest : public replay::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    log_ = std::make_unique<replay::StoreLog>(*store_);
    // The recent window is measured from a fixed time, so the test does not
    // depend on the machine's clock.
    bus_ = std::make_unique<replay::Buffer>(*log_, [] { return *timefmt::parse_rfc3339("2026-12-17T12:00:00Z"); });
    Routes(
        mux_, *bus_,
        [this](const Context& ctx, const std::string& id) -> Result<bool> {
          std::int64_t n = 0;
          auto r = db_->QueryRow(ctx, "SELECT COUNT(*) FROM threads WHERE id = $1", {id}).Scan(n);
          if (!r) return fail(r.error());
          return n > 0;
        },
        Options{.Heartbeat = 300ms});
    server_ = std::make_unique<httpserver::Server>(net_, mux_.handler());
    auto l = httpserver::listenLoopback(net_, "127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    addr_ = listener_->address();
    serving_ = std::thread([this] { (void)server_->serve(*listener_); });
  }
  void TearDown() override {
    server_->shutdown(1s);
    serving_.join();
    bus_.reset();
    StoreTest::TearDown();
  }
  std::int64_t publish(const std::string& id, const std::string& thread_id = "") {
    auto r = bus_->Append(env(id, "thread.note", thread_id, "", "{}", "2026-12-17T06:00:00Z"));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->server_cursor : 0;
  }
  void get_stream(testing::Conn& c, const std::string& target, const std::string& extra = "") {
    ASSERT_TRUE(c.ok());
    c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
  }

  httpserver::Network net_;
  http::Mux mux_;
  std::unique_ptr<replay::StoreLog> log_;
  std::unique_ptr<replay::Buffer> bus_;
  std::unique_ptr<httpserver::Server> server_;
  std::unique_ptr<httpserver::Listener> listener_;
  std::string addr_;
  std::thread serving_;
};

TEST_F(EventsAPITest, StreamsBacklogThenLiveAndResumesAfterTheLastEventId) {
  publish("a");
  publish("b");
  {
    testing::Conn c(addr_);
    get_stream(c, "/v1/events");
    auto got = c.read_until("id: 2\n");
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(got.find("id: 1\nevent: stream\ndata: {\"schema_version\":1,\"event_id\":\"a\""), std::string::npos)
        << got;
    publish("c");
    got = c.read_until("id: 3\n");
    EXPECT_NE(got.find("\"event_id\":\"c\""), std::string::npos);
    EXPECT_NE(got.find("\"server_cursor\":3"), std::string::npos);
    // Idle streams get heartbeats.
    EXPECT_NE(c.read_until(": hb\n\n", 3s).find(": hb"), std::string::npos);
  }
  for (const auto& [target, header] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/events", "Last-Event-ID: 2\r\n"}, {"/v1/events?cursor=2", ""}}) {
    testing::Conn c(addr_);
    get_stream(c, target, header);
    auto got = c.read_until("id: 3\n");
    EXPECT_NE(got.find("\"event_id\":\"c\""), std::string::npos) << target;
    EXPECT_EQ(got.find("\"event_id\":\"a\""), std::string::npos) << target;
    EXPECT_EQ(got.find("\"event_id\":\"b\""), std::string::npos) << target;
  }
  // Unparsable or negative cursors start from the beginning.
  testing::Conn c(addr_);
  get_stream(c, "/v1/events?cursor=-4");
  EXPECT_NE(c.read_until("id: 1\n").find("\"event_id\":\"a\""), std::string::npos);
}

TEST_F(EventsAPITest, RecentHistoryStartsWithScopeAndEndsWithReady) {
  thread("t1");
  publish("t1:note", "t1");
  publish("global");
  testing::Conn c(addr_);
  get_stream(c, "/v1/events?history=recent");
  auto got = c.read_until("event: history.ready\n");
  auto scope = got.find("id: 0\nevent: history.scope\ndata: {\"cursor\":2,\"threads\":[\"t1\"],\"summaries\":[]}");
  auto first = got.find("id: 1\nevent: stream\n");
  auto ready = got.find("id: 2\nevent: history.ready\ndata: {}\n\n");
  ASSERT_NE(scope, std::string::npos) << got;
  ASSERT_NE(first, std::string::npos) << got;
  ASSERT_NE(ready, std::string::npos) << got;
  EXPECT_LT(scope, first);
  EXPECT_LT(first, ready);
  publish("live");
  EXPECT_NE(c.read_until("id: 3\n").find("\"event_id\":\"live\""), std::string::npos);

  // Resuming in recent mode: no scope, the backlog after the cursor, then ready.
  testing::Conn again(addr_);
  get_stream(again, "/v1/events?history=recent", "Last-Event-ID: 1\r\n");
  got = again.read_until("event: history.ready\n");
  EXPECT_EQ(got.find("history.scope"), std::string::npos) << got;
  EXPECT_EQ(got.find("id: 1\n"), std::string::npos) << got;
  EXPECT_NE(got.find("id: 3\nevent: history.ready\ndata: {}\n\n"), std::string::npos) << got;
}

// Threads of this process, as the kernel counts them.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Open streams are fed by the server's event loop: many of them hold no
// thread each, every one gets each live event, and a client that goes away
// gives up its subscription.
TEST_F(EventsAPITest, OpenStreamsHoldNoThreadEach) {
  constexpr int kStreams = 40;
  publish("a");
  const std::size_t before = process_threads();
  std::vector<std::unique_ptr<testing::Conn>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<testing::Conn>(addr_));
    get_stream(*streams.back(), "/v1/events");
    ASSERT_NE(streams.back()->read_until("id: 1\n").find("\"event_id\":\"a\""), std::string::npos) << i;
  }
  EXPECT_EQ(bus_->subscribers(), static_cast<std::size_t>(kStreams));
  // Handler threads that served the backlogs may linger idle; they are few.
  EXPECT_LT(process_threads(), before + kStreams / 4) << "threads before: " << before;
  publish("b");
  for (auto& c : streams) EXPECT_NE(c->read_until("id: 2\n").find("\"event_id\":\"b\""), std::string::npos);
  streams.resize(kStreams / 2);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (bus_->subscribers() > kStreams / 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(bus_->subscribers(), static_cast<std::size_t>(kStreams / 2));
}

// The body of a chunked answer read so far, checking each chunk's framing.
std::string dechunk(const std::string& raw) {
  std::string body;
  auto at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return body;
  at += 4;
  while (at < raw.size()) {
    const auto line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
    if (line_end + 2 + size + 2 > raw.size()) break;
    EXPECT_EQ(raw.substr(line_end + 2 + size, 2), "\r\n") << "chunk at " << at;
    body += raw.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return body;
}

// A client that stops reading fills the socket; what could not be written
// then waits for it, and it gets every event whole and in order once it
// reads again, while the others go on.
TEST_F(EventsAPITest, AReaderThatStopsReadingGetsEveryEventWholeAndInOrderLater) {
  constexpr int kEvents = 200;
  publish("first");
  testing::Conn slow(addr_);
  get_stream(slow, "/v1/events");
  ASSERT_NE(slow.read_until("id: 1\n").find("id: 1\n"), std::string::npos);
  testing::Conn quick(addr_);
  get_stream(quick, "/v1/events");
  ASSERT_NE(quick.read_until("id: 1\n").find("id: 1\n"), std::string::npos);
  // Each event's text tells which it is in every byte, so that a piece
  // written twice, lost or out of place shows.
  auto text = [](int i) { return std::string(20000, static_cast<char>('a' + i % 26)); };
  for (int i = 2; i <= kEvents + 1; ++i) {
    auto r = bus_->Append(env("e" + std::to_string(i), "thread.note", "", "", R"({"text":")" + text(i) + R"("})"));
    ASSERT_TRUE(r) << r.error().message();
    if (i % 50 == 0) {
      const std::string id = "id: " + std::to_string(i) + "\n";
      EXPECT_NE(quick.read_until(id).find(id), std::string::npos) << "the other stream goes on";
    }
  }
  // Read on until the last frame is whole.
  const std::string last = "id: " + std::to_string(kEvents + 1) + "\n";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string body;
  do {
    body = dechunk(slow.read_until("never sent", 100ms));
  } while ((body.find(last) == std::string::npos || body.find("\n\n", body.find(last)) == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline);
  std::size_t at = body.find("id: 2\n");
  ASSERT_NE(at, std::string::npos);
  int next = 2;
  while (at < body.size() && next <= kEvents + 1) {
    const auto end = body.find("\n\n", at);
    ASSERT_NE(end, std::string::npos) << "frame of id " << next << " cut short";
    const std::string frame = body.substr(at, end - at);
    at = end + 2;
    if (frame.starts_with(": hb")) continue;
    const std::string head = "id: " + std::to_string(next) + "\nevent: stream\ndata: {";
    ASSERT_TRUE(frame.starts_with(head)) << frame.substr(0, 80);
    EXPECT_NE(frame.find(R"("event_id":"e)" + std::to_string(next) + '"'), std::string::npos) << next;
    EXPECT_NE(frame.find(R"({"text":")" + text(next) + R"("})"), std::string::npos) << next;
    ++next;
  }
  EXPECT_EQ(next, kEvents + 2);
}

TEST_F(EventsAPITest, ThreadHistoryChecksRunsAndThread) {
  thread("t1");
  run("r1", "t1", true);
  auto accepted = bus_->Append(env("r1:1", "run.accepted", "t1", "r1"));
  ASSERT_TRUE(accepted);
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/v1/threads/t1/history?runs=0", 400, "{\"code\":\"history_runs_invalid\"}\n"},
      {"/v1/threads/t1/history?runs=501", 400, "{\"code\":\"history_runs_invalid\"}\n"},
      {"/v1/threads/t1/history?runs=x", 400, "{\"code\":\"history_runs_invalid\"}\n"},
      {"/v1/threads/nope/history", 404, "{\"code\":\"thread_not_found\"}\n"},
      {"/v1/threads/t1/history", 200, ""},
      {"/v1/threads/t1/history?runs=500", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = testing::request(addr_, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    } else {
      EXPECT_TRUE(r.body.starts_with(R"({"cursor":1,"events":[{"schema_version":1,"event_id":"r1:1")")) << r.body;
      EXPECT_TRUE(r.body.ends_with("],\"older\":false,\"from_cursor\":1}\n")) << r.body;
    }
  }
}

}  // namespace
}  // namespace morvalix::httpapi::eventsapi
