// The routes through the real HTTP server on 127.0.0.1:0 over the real event
// store on a SQLite file.
#include "server/internal/httpapi/eventsapi/eventsapi.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "common/fs/fs.h"
#include "server/internal/httpapi/server/handler_pool.h"
#include "server/internal/httpapi/server/server.h"
#include "server/internal/replay/fake_log_test.h"
#include "server/internal/replay/store_fixture_test.h"
#include "tests/support/http_client.h"

namespace morvalix::httpapi::eventsapi {
namespace {

using namespace std::chrono_literals;
using replay::testing::kCtx;

// The real HTTP server over a fixture's routes, on a loopback port.
struct Serving {
  std::unique_ptr<httpserver::Server> server;
  std::unique_ptr<httpserver::Listener> listener;
  std::string addr;
  std::thread thread;

  void start(httpserver::Network& net, http::Mux& mux) {
    server = std::make_unique<httpserver::Server>(net, mux.handler());
    auto l = httpserver::listenLoopback(net, "127.0.0.1:0");
    ASSERT_TRUE(l);
    listener = std::move(*l);
    addr = listener->address();
    thread = std::thread([this] { (void)server->serve(*listener); });
  }
  void stop() {
    if (server) server->shutdown(1s);
    if (thread.joinable()) thread.join();
  }
};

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
    serving_.start(net_, mux_);
  }
  void TearDown() override {
    serving_.stop();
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
  Serving serving_;
};

TEST_F(EventsAPITest, StreamsBacklogThenLiveAndResumesAfterTheLastEventId) {
  publish("a");
  publish("b");
  {
    testing::Conn c(serving_.addr);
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
    testing::Conn c(serving_.addr);
    get_stream(c, target, header);
    auto got = c.read_until("id: 3\n");
    EXPECT_NE(got.find("\"event_id\":\"c\""), std::string::npos) << target;
    EXPECT_EQ(got.find("\"event_id\":\"a\""), std::string::npos) << target;
    EXPECT_EQ(got.find("\"event_id\":\"b\""), std::string::npos) << target;
  }
  // Unparsable or negative cursors start from the beginning.
  testing::Conn c(serving_.addr);
  get_stream(c, "/v1/events?cursor=-4");
  EXPECT_NE(c.read_until("id: 1\n").find("\"event_id\":\"a\""), std::string::npos);
}

// Events every third of the heartbeat period never put the heartbeat off.
TEST_F(EventsAPITest, ABusyStreamStillGetsItsHeartbeatEveryPeriod) {
  testing::Conn c(serving_.addr);
  get_stream(c, "/v1/events");
  ASSERT_NE(c.read_until("\r\n\r\n").find("200"), std::string::npos);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::time_point> beats;
  std::size_t seen = 0;
  for (int n = 0; std::chrono::steady_clock::now() - start < 2100ms; ++n) {
    publish("busy" + std::to_string(n));
    const std::string got = c.read_until("never sent", 100ms);
    std::size_t count = 0;
    for (auto at = got.find(": hb\n\n"); at != std::string::npos; at = got.find(": hb\n\n", at + 1)) ++count;
    for (; seen < count; ++seen) beats.push_back(std::chrono::steady_clock::now());
  }
  EXPECT_GE(beats.size(), 5u) << "a 300 ms heartbeat over 2.1 s of events";
  // A beat per period, not one per event (about 21 events went). The times
  // are the test's reads: a read the machine held back sees two beats at
  // once, so the gaps bound only how long the stream went without one.
  EXPECT_LE(beats.size(), 8u) << "a 300 ms heartbeat over 2.1 s of events";
  for (std::size_t i = 1; i < beats.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(beats[i] - beats[i - 1]);
    EXPECT_LE(gap.count(), 550) << "beat " << i;
  }
}

TEST_F(EventsAPITest, RecentHistoryStartsWithScopeAndEndsWithReady) {
  thread("t1");
  publish("t1:note", "t1");
  publish("global");
  testing::Conn c(serving_.addr);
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
  testing::Conn again(serving_.addr);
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
    streams.push_back(std::make_unique<testing::Conn>(serving_.addr));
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
  testing::Conn slow(serving_.addr);
  get_stream(slow, "/v1/events");
  ASSERT_NE(slow.read_until("id: 1\n").find("id: 1\n"), std::string::npos);
  testing::Conn quick(serving_.addr);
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
    auto r = testing::request(serving_.addr, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    } else {
      EXPECT_TRUE(r.body.starts_with(R"({"cursor":1,"events":[{"schema_version":1,"event_id":"r1:1")")) << r.body;
      EXPECT_TRUE(r.body.ends_with("],\"older\":false,\"from_cursor\":1}\n")) << r.body;
    }
  }
}

// The routes over a bus on an in-memory paged log, for backlogs of many
// pages that would take long to store.
class LongBacklogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<replay::Buffer>(log_);
    Routes(
        mux_, *bus_, [](const Context&, const std::string&) -> Result<bool> { return true; },
        Options{.Heartbeat = 300ms});
    serving_.start(net_, mux_);
  }
  void TearDown() override {
    serving_.stop();
    bus_.reset();
  }
  // Stores events up to cursor `n`, each carrying `note` as its text.
  void fill(std::int64_t n, const std::string& note) {
    while (log_.next < n) {
      auto e = replay::testing::ev("e" + std::to_string(log_.next + 1));
      e.payload = R"({"text":")" + note + R"("})";
      ASSERT_TRUE(log_.append(replay::testing::kCtx, e));
    }
  }

  replay::testing::BatchLog log_;
  httpserver::Network net_;
  http::Mux mux_;
  std::unique_ptr<replay::Buffer> bus_;
  Serving serving_;
};

// Threads of this process in the idle scheduling class. A thread may leave
// between the listing and the read of its file (ESRCH): it is not counted.
int idle_class_threads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    auto read = fs::read_file(e.path() / "stat");
    if (!read) continue;
    const std::string& stat = *read;
    const auto end = stat.rfind(')');
    if (end == std::string::npos) continue;
    // After the name: the state is field 3, the policy field 41.
    std::istringstream fields(stat.substr(end + 2));
    std::string f;
    for (int i = 3; i <= 41 && fields >> f; ++i) {
    }
    if (!f.empty() && std::stoi(f) == SCHED_IDLE) ++n;
  }
  return n;
}

// An event-stream answer read as it comes: the chunks' framing undone, and
// each frame's id in order.
class StreamReader {
 public:
  explicit StreamReader(int fd) : fd_(fd) {}

  // Reads until a frame with id `last` is whole or the time runs out.
  bool read_through(std::int64_t last, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ids_.empty() || ids_.back() < last) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 && limit.count() > 0) return false;
      if (limit.count() == 0) {
        // What the socket holds now, without waiting.
        char buf[1 << 16];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return false;
        raw_.append(buf, static_cast<std::size_t>(n));
        take_chunks();
        take_frames();
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100))) <= 0) continue;
      char buf[1 << 16];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      raw_.append(buf, static_cast<std::size_t>(n));
      take_chunks();
      take_frames();
    }
    return true;
  }
  const std::vector<std::int64_t>& ids() const { return ids_; }
  // The answer's head has come.
  bool answered() const { return in_body_; }

 private:
  void take_chunks() {
    if (!in_body_) {
      const auto head = raw_.find("\r\n\r\n");
      if (head == std::string::npos) return;
      raw_.erase(0, head + 4);
      in_body_ = true;
    }
    for (;;) {
      const auto line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      const std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      if (raw_.size() < line + 2 + size + 2) return;
      body_.append(raw_, line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
    }
  }
  void take_frames() {
    // Taken from the front in one erase: one per frame would move the rest
    // of a long backlog's bytes for every frame.
    std::size_t at = 0;
    for (;;) {
      const auto end = body_.find("\n\n", at);
      if (end == std::string::npos) break;
      const std::string_view frame(body_.data() + at, end - at);
      if (frame.starts_with("id: ")) ids_.push_back(std::stoll(std::string(frame.substr(4, frame.find('\n') - 4))));
      at = end + 2;
    }
    body_.erase(0, at);
  }

  int fd_;
  bool in_body_ = false;
  std::string raw_, body_;
  std::vector<std::int64_t> ids_;
};

void expect_contiguous(const std::vector<std::int64_t>& ids, std::int64_t from, std::int64_t through) {
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(through - from + 1));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(ids[i], from + static_cast<std::int64_t>(i)) << "frame " << i;
  }
}

// The most threads of this process in the idle scheduling class, sampled
// for as long as it lives.
class IdleClassSampler {
 public:
  IdleClassSampler()
      : thread_([this] {
          while (!done_) {
            most_ = std::max(most_.load(), idle_class_threads());
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~IdleClassSampler() { stop(); }
  int stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> most_{0};
  std::thread thread_;
};

// A backlog of many pages is catch-up work: its pages are read and made by
// threads in the idle class, which leave once there is nothing to make; a
// client back after a short absence (one page) is fed as any request. The
// client stops reading part-way: no thread waits for it meanwhile.
TEST_F(LongBacklogTest, ALongBacklogIsFedAtTheIdleClassByAThreadThatThenLeaves) {
  constexpr std::int64_t kEvents = 2 * replay::kPageLimit + 10;
  // Enough bytes in a page to fill both ends' socket buffers.
  fill(kEvents, std::string(2000, 'n'));
  struct Case {
    std::string name;
    std::int64_t after;
    std::int64_t read_before_stopping;  // through this id
    bool idle;
  };
  const Case cases[] = {
      {"from the start", 0, replay::kPageLimit, true},
      {"after a short absence", kEvents - replay::kPageLimit + 1, kEvents - replay::kPageLimit + 2, false},
  };
  auto idle_threads_leave = [] {
    for (int i = 0; i < 500 && idle_class_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
    return idle_class_threads() == 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(idle_class_threads(), 0);
    IdleClassSampler sampler;
    testing::Conn conn(serving_.addr);
    ASSERT_TRUE(conn.ok());
    const std::string resume = c.after > 0 ? "Last-Event-ID: " + std::to_string(c.after) + "\r\n" : "";
    conn.send("GET /v1/events HTTP/1.1\r\nHost: x\r\n" + resume + "\r\n");
    StreamReader reader(conn.fd());
    ASSERT_TRUE(reader.read_through(c.read_before_stopping, 30s));
    // The page the client does not read waits in the socket, not on a thread.
    EXPECT_TRUE(idle_threads_leave()) << "while the client does not read";
    ASSERT_TRUE(reader.read_through(kEvents, 30s)) << "got " << reader.ids().size() << " frames";
    expect_contiguous(reader.ids(), c.after + 1, kEvents);
    EXPECT_EQ(sampler.stop() > 0, c.idle);
    // No thread is left in the idle class to be handed a request later.
    EXPECT_TRUE(idle_threads_leave());
  }
}

// Beside live work that keeps the CPU busy the backlog still comes, whole
// and in order: the idle class is a small share, not a wait for an idle CPU.
// Every thread of the process shares one CPU with a busy one that leaves a
// millisecond in twenty (the idle class's own share of a CPU that is never
// left makes this replay take the better part of a minute here).
TEST_F(LongBacklogTest, ALongBacklogCatchesUpBesideABusyCpu) {
  constexpr std::int64_t kEvents = replay::kPageLimit + 1000;
  fill(kEvents, "n");
  // Every thread of the process on one CPU, and back on the test's way out
  // (the threads of other tests live on in this process).
  struct Pinned {
    cpu_set_t before, one;
    static void set_all(const cpu_set_t& s) {
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        ::sched_setaffinity(std::stoi(e.path().filename().string()), sizeof s, &s);
      }
    }
    Pinned() {
      ::sched_getaffinity(0, sizeof before, &before);
      CPU_ZERO(&one);
      int cpu = 0;
      while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &before)) ++cpu;
      CPU_SET(cpu, &one);
      // Threads started later (the handler pool's) take their starter's set.
      set_all(one);
    }
    ~Pinned() { set_all(before); }
  } pinned;
  std::atomic<bool> done{false};
  std::thread busy([&] {
    while (!done.load(std::memory_order_relaxed)) {
      const auto until = std::chrono::steady_clock::now() + 19ms;
      while (std::chrono::steady_clock::now() < until) {
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  testing::Conn conn(serving_.addr);
  StreamReader reader(conn.fd());
  bool whole = false;
  if (conn.ok()) {
    conn.send("GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
    whole = reader.read_through(kEvents, 60s);
  }
  done = true;
  busy.join();
  ASSERT_TRUE(whole) << "got " << reader.ids().size() << " frames";
  expect_contiguous(reader.ids(), 1, kEvents);
}


// Many streams replaying one backlog from the start, beside one that
// resumes elsewhere and never reads: the server's threads stay a handful
// whatever their number, every stream gets the whole backlog in order and
// then the live events, and the stalled one holds nobody up.
TEST_F(EventsAPITest, ManyReplayingStreamsCostBoundedThreadsAndEachGetsItsEventsInOrder) {
  constexpr int kStreams = 500;
  constexpr std::int64_t kEvents = replay::kPageLimit + 200;
  // Threads beyond those before the streams: the replay workers and the
  // handler threads a burst of heads leaves, which on a loaded machine (the
  // pool grows while its threads wait to be scheduled) can be several dozen.
  // Each stream holding one would make it hundreds.
  constexpr std::size_t kMostExtraThreads = replay::kReplaysAtOnce + replay::kCatchUpWorkersBeyondTurns +
                                            replay::kQuickWorkers + httpserver::HandlerPool::kKeepIdle + 100;
  {
    std::vector<contract::Envelope> backlog;
    for (std::int64_t i = 1; i <= kEvents; ++i) {
      backlog.push_back(env("e" + std::to_string(i), "thread.note", "", "", R"({"text":")" + std::string(200, 'n') + R"("})"));
    }
    for (const auto& r : bus_->AppendOnceAll(backlog)) ASSERT_TRUE(r && r->Stored);
  }
  const std::size_t before = process_threads();
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> most{before};
  std::string names_at_most;
  std::thread sampler([&] {
    while (sampling) {
      auto n = process_threads();
      if (n > most.load()) {
        most = n;
        std::map<std::string, int> names;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
          std::ifstream in(e.path() / "comm");
          std::string name;
          std::getline(in, name);
          ++names[name];
        }
        names_at_most.clear();
        for (auto& [k, v] : names) names_at_most += k + "=" + std::to_string(v) + " ";
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  // Resumes from a cursor of its own (a replay of its own) and never reads.
  testing::Conn stalled(serving_.addr);
  ASSERT_TRUE(stalled.ok());
  stalled.send("GET /v1/events HTTP/1.1\r\nHost: x\r\nLast-Event-ID: 7\r\n\r\n");
  std::vector<std::unique_ptr<testing::Conn>> conns;
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (int i = 0; i < kStreams; ++i) {
    conns.push_back(std::make_unique<testing::Conn>(serving_.addr));
    ASSERT_TRUE(conns.back()->ok()) << i;
    conns.back()->send("GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
    readers.push_back(std::make_unique<StreamReader>(conns.back()->fd()));
    // Heads a moment apart, as clients come: a burst of them takes the HTTP
    // core's handler threads for a moment, as any burst of requests does.
    std::this_thread::sleep_for(1ms);
  }
  // Reads every stream until `done` holds for each; how many it did not.
  auto read_all = [&](const std::function<bool(const StreamReader&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::size_t behind = readers.size();
    while (behind > 0 && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> fds;
      for (const auto& c : conns) fds.push_back(pollfd{c->fd(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), 100);
      behind = 0;
      for (std::size_t i = 0; i < readers.size(); ++i) {
        if (fds[i].revents & POLLIN) readers[i]->read_through(std::numeric_limits<std::int64_t>::max(), 0ms);
        if (!done(*readers[i])) ++behind;
      }
    }
    return behind;
  };
  auto read_all_through = [&](std::int64_t last) {
    return read_all([last](const StreamReader& r) { return !r.ids().empty() && r.ids().back() >= last; });
  };
  EXPECT_EQ(read_all_through(kEvents), 0u) << "streams not caught up";
  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    expect_contiguous(readers[i]->ids(), 1, kEvents);
  }
  // Their backlogs out, the streams hold none of the page budget (the
  // stalled one's page goes with it).
  stalled.close();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (bus_->BacklogBudget().held() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(bus_->BacklogBudget().held(), 0u);
  // Live from there on, each stream after its backlog.
  for (std::int64_t i = kEvents + 1; i <= kEvents + 3; ++i) {
    auto r = bus_->Append(env("live" + std::to_string(i), "thread.note"));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->server_cursor, i);
  }
  EXPECT_EQ(read_all_through(kEvents + 3), 0u) << "streams without the live events";
  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    expect_contiguous(readers[i]->ids(), 1, kEvents + 3);
  }
  sampling = false;
  sampler.join();
  EXPECT_LE(most.load(), before + kMostExtraThreads) << "threads before: " << before << " " << names_at_most;
  EXPECT_EQ(bus_->subscribers(), static_cast<std::size_t>(kStreams));
}


// Page reads that wait while held, as reads do behind a burst on a busy
// store; a failing one answers as a store fault.
class HeldLog : public replay::testing::BatchLog {
 public:
  Result<replay::Envelopes> EventsPage(const Context& ctx, std::int64_t after, std::int64_t through,
                                       std::int64_t limit) override {
    {
      std::unique_lock lock(hold_mu_);
      ++waiting_;
      most_ = std::max(most_, waiting_);
      hold_cv_.wait(lock, [&] { return !held_; });
      --waiting_;
    }
    if (failing) return fail(Error("events page: disk I/O error"));
    return BatchLog::EventsPage(ctx, after, through, limit);
  }
  void hold() {
    std::lock_guard lock(hold_mu_);
    held_ = true;
  }
  void let_go() {
    {
      std::lock_guard lock(hold_mu_);
      held_ = false;
    }
    hold_cv_.notify_all();
  }
  std::size_t waiting() {
    std::lock_guard lock(hold_mu_);
    return waiting_;
  }
  std::size_t most() {
    std::lock_guard lock(hold_mu_);
    return most_;
  }
  std::atomic<bool> failing{false};

 private:
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool held_ = false;
  std::size_t waiting_ = 0;
  std::size_t most_ = 0;
};

class HeldReadsTest : public ::testing::Test {
 protected:
  void start(std::size_t places) {
    bus_ = std::make_unique<replay::Buffer>(log_);
    Routes(
        mux_, *bus_, [](const Context&, const std::string&) -> Result<bool> { return true; },
        Options{.Heartbeat = 300ms, .SubscribingHandlers = places});
    serving_.start(net_, mux_);
  }
  void TearDown() override {
    log_.let_go();
    serving_.stop();
    bus_.reset();
  }
  void fill(std::int64_t n) {
    while (log_.next < n) ASSERT_TRUE(log_.append(kCtx, replay::testing::ev("e" + std::to_string(log_.next + 1))));
  }

  HeldLog log_;
  httpserver::Network net_;
  http::Mux mux_;
  std::unique_ptr<replay::Buffer> bus_;
  Serving serving_;
};

// A burst of streams whose short backlogs wait on the store holds a handler
// thread for only so many of them: the rest wait on the bus's few workers,
// and every stream gets its backlog and then live events once the reads go.
TEST_F(HeldReadsTest, ABurstOfShortBacklogsWaitingOnTheStoreHoldsBoundedThreads) {
  constexpr std::size_t kPlaces = 4;
  constexpr int kStreams = 40;
  constexpr std::int64_t kEvents = 10;
  start(kPlaces);
  fill(kEvents);
  log_.hold();
  const std::size_t before = process_threads();
  std::vector<std::unique_ptr<testing::Conn>> conns;
  for (int i = 0; i < kStreams; ++i) {
    conns.push_back(std::make_unique<testing::Conn>(serving_.addr));
    ASSERT_TRUE(conns.back()->ok()) << i;
    conns.back()->send("GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Every read that can start has started: the places and the workers.
  const std::size_t bound = kPlaces + replay::kQuickWorkers;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (log_.waiting() < bound && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log_.waiting(), bound);
  EXPECT_EQ(log_.most(), bound);
  EXPECT_LT(process_threads(), before + bound + httpserver::HandlerPool::kKeepIdle + kStreams / 4)
      << "threads before: " << before;
  log_.let_go();
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (auto& c : conns) {
    readers.push_back(std::make_unique<StreamReader>(c->fd()));
    EXPECT_TRUE(readers.back()->read_through(kEvents, 10s));
  }
  ASSERT_TRUE(bus_->Append(replay::testing::ev("live")));
  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    EXPECT_TRUE(readers[i]->read_through(kEvents + 1, 10s));
    expect_contiguous(readers[i]->ids(), 1, kEvents + 1);
  }
}

// A stream subscribed on its handler's thread answers a store fault with
// its status; one past the places has sent its head already, and its
// stream ends instead, as a long backlog's does.
TEST(HeldReads, AFailedShortBacklogAnswersItsStatusOnAPlaceAndEndsTheStreamPastThem) {
  struct Case {
    std::size_t places;
    bool status;
  };
  for (const Case c : {Case{1, true}, Case{0, false}}) {
    SCOPED_TRACE("places " + std::to_string(c.places));
    HeldLog log;
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(log.append(kCtx, replay::testing::ev("e" + std::to_string(i))));
    log.failing = true;
    replay::Buffer bus(log);
    httpserver::Network net;
    http::Mux mux;
    Routes(
        mux, bus, [](const Context&, const std::string&) -> Result<bool> { return true; },
        Options{.Heartbeat = 300ms, .SubscribingHandlers = c.places});
    Serving serving;
    serving.start(net, mux);
    {
      testing::Conn conn(serving.addr);
      ASSERT_TRUE(conn.ok());
      conn.send("GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n");
      const std::string got = conn.read_until(c.status ? "\r\n\r\n" : "\r\n0\r\n\r\n");
      const std::string status = got.substr(0, got.find("\r\n"));
      if (c.status) {
        EXPECT_TRUE(status.starts_with("HTTP/1.1 5")) << status;
      } else {
        EXPECT_EQ(status, "HTTP/1.1 200 OK");
        EXPECT_TRUE(got.ends_with("\r\n0\r\n\r\n")) << got;
        EXPECT_EQ(got.find("id: "), std::string::npos) << got;
      }
    }
    serving.stop();
  }
}

}  // namespace
}  // namespace morvalix::httpapi::eventsapi
