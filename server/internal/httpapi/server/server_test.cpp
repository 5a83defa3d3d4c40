#include "server/internal/httpapi/server/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tests/support/http_client.h"

namespace morvalix::httpserver {
namespace {

using namespace std::chrono_literals;

// A server on 127.0.0.1:0 serving on a thread of its own.
struct Running {
  explicit Running(http::Handler h, Options opts = {}) : server(net, std::move(h), opts) {
    auto l = listenLoopback(net, "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener = std::move(*l);
    addr = listener->address();
    thread = std::thread([this] { result = server.serve(*listener); });
  }
  ~Running() {
    server.shutdown(1s);
    thread.join();
  }
  Network net;
  Server server;
  std::unique_ptr<Listener> listener;
  std::string addr;
  std::thread thread;
  Result<void> result;
};

TEST(ListenLoopback, AcceptsOnlyLiteralLoopbackAddresses) {
  Network net;
  struct Case {
    std::string addr;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:0", true},  {"127.0.0.2:0", true},   {"[::1]:0", true},
      {"localhost:0", false}, {"0.0.0.0:0", false},    {"10.0.0.1:0", false},
      {"::1:0", false},       {"127.0.0.1", false},    {"[::]:0", false},
  };
  for (const auto& c : cases) {
    auto l = listenLoopback(net, c.addr);
    if (c.ok) {
      EXPECT_TRUE(l.has_value()) << c.addr << ": " << (l ? "" : l.error().message());
    } else {
      ASSERT_FALSE(l.has_value()) << c.addr;
      EXPECT_EQ(l.error().message(), "refusing non-loopback address \"" + c.addr + "\"") << c.addr;
    }
  }
  auto first = listenLoopback(net, "127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  auto busy = listenLoopback(net, (*first)->address());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "listen tcp " + (*first)->address() + ": bind: address already in use");
}

TEST(Server, BufferedAnswersKeepAliveAndHead) {
  Running srv([](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "application/json");
    w.write_header(r.path == "/created" ? 201 : 200);
    w.write("{\"path\":\"" + r.path + "\",\"body\":\"" + r.body + "\"}");
  });
  testing::Conn c(srv.addr);
  ASSERT_TRUE(c.ok());
  c.send("POST /created HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  auto r1 = c.read_response();
  EXPECT_EQ(r1.status, 201);
  EXPECT_EQ(r1.body, R"({"path":"/created","body":"hi"})");
  EXPECT_EQ(r1.header("Content-Length"), "31");
  // The same connection serves the next request; HEAD gets no body.
  c.send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.read_until("\r\n\r\n");
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos);
}

// An answer larger than the socket takes at once goes out in part at once
// and the rest as the client reads; the connection then serves on.
TEST(Server, BufferedAnswerLargerThanTheSocketArrivesWhole) {
  const std::string big(8u << 20, 'x');
  Running srv([&](http::ResponseWriter& w, http::Request& r) { w.write(r.path == "/big" ? big : "small"); });
  testing::Conn c(srv.addr);
  ASSERT_TRUE(c.ok());
  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // Not read for a while, so the socket fills up before the answer is out.
  std::this_thread::sleep_for(100ms);
  auto r1 = c.read_response();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body.size(), big.size());
  EXPECT_TRUE(r1.body == big);
  c.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_response().body, "small");
}

// The next request arrives while a handler still runs: the read that watches
// for the client going away takes its bytes, and they must be served next,
// in order, whether they came whole or split around the first answer.
TEST(Server, RequestsSentWhileAHandlerRunsAreServedInOrder) {
  std::atomic<bool> release{false};
  Running srv([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/slow") {
      while (!release) std::this_thread::sleep_for(1ms);
    }
    w.write(r.path + ":" + r.body);
  });
  testing::Conn c(srv.addr);
  ASSERT_TRUE(c.ok());
  c.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na");
  std::this_thread::sleep_for(50ms);
  // Sent while /slow is in its handler; the second request is cut mid-head.
  c.send("POST /next HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nbPOST /last HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(50ms);
  release = true;
  auto r1 = c.read_response();
  EXPECT_EQ(r1.body, "/slow:a");
  c.send("st: x\r\nContent-Length: 1\r\n\r\nc");
  auto r2 = c.read_response();
  EXPECT_EQ(r2.body, "/next:b");
  auto r3 = c.read_response();
  EXPECT_EQ(r3.status, 200);
  EXPECT_EQ(r3.body, "/last:c");
}

// A body that arrived with its head is taken from what was read already;
// the rest of a body, a chunked one or the next request in the same bytes
// must come out the same as when the body is read from the socket.
TEST(Server, BodiesArrivingWithTheirHeadAreFramedAlike) {
  Options opts;
  opts.max_body = 16;
  Running srv([](http::ResponseWriter& w, http::Request& r) { w.write(r.path + ":" + r.body); }, opts);
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::vector<std::pair<int, std::string>> want;  // status, body of each answer
  };
  const Case cases[] = {
      {"whole", {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"}, {{200, "/a:abc"}}},
      {"rest later",
       {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc", "def"},
       {{200, "/a:abcdef"}}},
      {"head alone, then the body in pieces",
       {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n", "a", "bc", "def"},
       {{200, "/a:abcdef"}}},
      {"the rest and the next request in one write",
       {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab",
        "cdPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz"},
       {{200, "/a:abcd"}, {200, "/b:z"}}},
      {"chunked",
       {"POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n"},
       {{200, "/c:abc"}}},
      {"two in one write",
       {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx"
        "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nyz"},
       {{200, "/a:x"}, {200, "/b:yz"}}},
      {"chunked over the limit",
       {"POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n"
        "0123456789abcdefg\r\n0\r\n\r\n"},
       {{413, "413 Request Entity Too Large\n"}}},
  };
  for (const auto& c : cases) {
    testing::Conn conn(srv.addr);
    ASSERT_TRUE(conn.ok()) << c.name;
    for (const auto& w : c.writes) {
      conn.send(w);
      std::this_thread::sleep_for(20ms);
    }
    for (const auto& [status, body] : c.want) {
      auto r = conn.read_response();
      EXPECT_EQ(r.status, status) << c.name;
      EXPECT_EQ(r.body, body) << c.name;
    }
  }
}

// A body many reads long arrives whole and alone: the request sent right
// behind it in the same write is served next, not read into it.
TEST(Server, ALargeBodyArrivesWholeWithTheNextRequestBehindIt) {
  Options opts;
  opts.max_body = 4u << 20;
  Running srv(
      [](http::ResponseWriter& w, http::Request& r) {
        w.write(r.path + ":" + std::to_string(r.body.size()) + ":" + std::to_string(std::hash<std::string>{}(r.body)));
      },
      opts);
  std::string body(3u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);
  testing::Conn conn(srv.addr);
  ASSERT_TRUE(conn.ok());
  std::thread sender([&] {
    conn.send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
              "POST /next HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  });
  auto big = conn.read_response();
  auto next = conn.read_response();
  sender.join();
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, "/big:" + std::to_string(body.size()) + ":" + std::to_string(std::hash<std::string>{}(body)));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "/next:2:" + std::to_string(std::hash<std::string>{}(std::string("ok"))));
}

// A client that half-closes after its request still gets the whole answer,
// and the connection then ends.
TEST(Server, HalfClosedClientGetsItsAnswer) {
  Running srv([](http::ResponseWriter& w, http::Request& r) {
    std::this_thread::sleep_for(20ms);
    w.write(r.path + ":" + r.body);
  });
  testing::Conn c(srv.addr);
  ASSERT_TRUE(c.ok());
  c.send("POST /h HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  ::shutdown(c.fd(), SHUT_WR);
  auto r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "/h:ok");
  EXPECT_TRUE(c.closed_within(2s));
}

TEST(Server, StreamsFlushedWritesAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Running srv([&](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.write_header(200);
    w.write("first\n");
    w.flush();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    w.write("second\n");
    w.flush();
  });
  testing::Conn c(srv.addr);
  c.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.read_until("first\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(got.find("first\n"), std::string::npos);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  got = c.read_until("0\r\n\r\n");
  EXPECT_NE(got.find("second\n"), std::string::npos);
}

// A source the test feeds by hand.
class HandFed final : public http::StreamSource {
 public:
  void start(std::function<void()> wake) override {
    std::lock_guard lock(mu);
    this->wake = std::move(wake);
  }
  Poll poll(http::Gather& out) override {
    std::lock_guard lock(mu);
    if (fail) throw std::runtime_error("source broke");
    out.append(std::exchange(ready, ""));
    return finished ? Poll::end : Poll::wait;
  }
  void idle(http::Gather& out) override { out.append("idle\n"); }
  std::chrono::milliseconds idle_after() const override { return 150ms; }
  void stop() override { stopped = true; }
  void push(const std::string& text, bool end = false) {
    std::function<void()> w;
    {
      std::lock_guard lock(mu);
      ready += text;
      finished = end;
      w = wake;
    }
    if (w) w();
  }

  std::mutex mu;
  std::function<void()> wake;
  std::string ready;
  bool finished = false;
  bool fail = false;
  std::atomic<bool> stopped{false};
};

// A source whose poll takes `stall` once woken, as a source does that makes
// its frames where it is polled.
class Stalling final : public http::StreamSource {
 public:
  explicit Stalling(std::chrono::milliseconds stall) : stall_(stall) {}
  void start(std::function<void()> wake) override { wake(); }
  Poll poll(http::Gather& out) override {
    if (!polled.exchange(true)) {
      std::this_thread::sleep_for(stall_);
      out.append("stalled\n");
    }
    return Poll::wait;
  }
  void idle(http::Gather&) override {}
  std::chrono::milliseconds idle_after() const override { return 10s; }
  void stop() override {}
  std::atomic<bool> polled{false};

 private:
  const std::chrono::milliseconds stall_;
};

// The body of a chunked answer as it comes, one chunk at a time, read
// straight from the socket: `on_chunk` gets each chunk's bytes.
class ChunkReader {
 public:
  explicit ChunkReader(int fd) : fd_(fd) {}
  // Reads until `done` says so or the time runs out; false on a timeout,
  // a close or a malformed chunk.
  bool read(const std::function<bool(std::string_view)>& on_chunk, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<char> got(1 << 16);
    for (;;) {
      for (;;) {
        if (!head_done_) {
          const auto end = buf_.find("\r\n\r\n");
          if (end == std::string::npos) break;
          buf_.erase(0, end + 4);
          head_done_ = true;
        }
        const auto line = buf_.find("\r\n");
        if (line == std::string::npos) break;
        const std::size_t size = std::stoul(buf_.substr(0, line), nullptr, 16);
        if (buf_.size() < line + 2 + size + 2) break;
        if (buf_.compare(line + 2 + size, 2, "\r\n") != 0) return false;
        const bool finished = on_chunk(std::string_view(buf_).substr(line + 2, size));
        buf_.erase(0, line + 2 + size + 2);
        if (finished) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, got.data(), got.size(), 0);
      if (n <= 0) return false;
      buf_.append(got.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool head_done_ = false;
  std::string buf_;
};

// A stream handed to the server goes on after its handler returned: it is
// written when woken, idles on its own deadline, and ends with its source, or
// with the server.
TEST(Server, HandedOverStreamIsFedWithoutItsHandler) {
  for (const bool by_shutdown : {false, true}) {
    SCOPED_TRACE(by_shutdown ? "ended by shutdown" : "ended by its source");
    auto source = std::make_shared<HandFed>();
    std::atomic<bool> returned{false};
    Running srv([&](http::ResponseWriter& w, http::Request& r) {
      w.write("head\n");
      http::serve_stream(w, source, r.stop);
      returned = true;
    });
    testing::Conn c(srv.addr);
    c.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.read_until("head\n").find("Transfer-Encoding: chunked"), std::string::npos);
    for (int i = 0; i < 200 && !returned; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(returned) << "the handler's thread is free while the stream goes on";
    source->push("one\n");
    EXPECT_NE(c.read_until("one\n").find("one\n"), std::string::npos);
    EXPECT_NE(c.read_until("idle\n").find("idle\n"), std::string::npos);
    if (by_shutdown) {
      srv.server.shutdown(2s);
    } else {
      source->push("last\n", true);
    }
    const auto rest = c.read_until("0\r\n\r\n");
    EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << rest;
    if (!by_shutdown) {
      EXPECT_NE(rest.find("last\n"), std::string::npos) << rest;
    }
    for (int i = 0; i < 200 && !source->stopped; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(source->stopped);
  }
}

// A source that throws ends its own stream, not the server.
TEST(Server, AStreamWhoseSourceThrowsEndsAlone) {
  auto source = std::make_shared<HandFed>();
  Running srv([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/plain") {
      w.write("plain\n");
      return;
    }
    w.write("head\n");
    http::serve_stream(w, source, r.stop);
  });
  testing::Conn c(srv.addr);
  c.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(c.read_until("head\n").find("head\n"), std::string::npos);
  {
    std::lock_guard lock(source->mu);
    source->fail = true;
  }
  source->push("never\n");
  EXPECT_TRUE(c.closed_within(3s));
  for (int i = 0; i < 200 && !source->stopped; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(source->stopped);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::request(srv.addr, "GET", "/plain").body, "plain\n");
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// More than the loopback socket's buffers on both ends hold, so a write of it
// waits for a client that does not read.
const std::string& more_than_the_socket_holds() {
  static const std::string bytes(32 << 20, 'x');
  return bytes;
}

// A stream's writes grow with the wait: what its source gathered while a
// write waited for a reader that stopped reading goes out after it in one
// write, whole and in order; an idle stream's lone event goes out at once,
// not with the next heartbeat or turn.
TEST(Server, StreamWritesGatherWhileTheyWaitAndGoOutAtOnceWhenIdle) {
  constexpr int kEvents = 100;
  auto source = std::make_shared<HandFed>();
  Running srv([&](http::ResponseWriter& w, http::Request& r) {
    w.write("head\n");
    http::serve_stream(w, source, r.stop);
  });
  testing::Conn c(srv.addr);
  c.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  ChunkReader reader(c.fd());
  ASSERT_TRUE(reader.read([](std::string_view chunk) { return chunk == "head\n"; }, 5s));

  // Each lone event is pushed as a heartbeat went out, so one held for the
  // next heartbeat (150 ms on) or anything but its own turn shows.
  std::chrono::steady_clock::duration fastest = std::chrono::hours(1);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(reader.read([](std::string_view chunk) { return chunk == "idle\n"; }, 5s));
    const auto pushed = std::chrono::steady_clock::now();
    const std::string event = "alone " + std::to_string(round) + "\n";
    source->push(event);
    ASSERT_TRUE(reader.read([&](std::string_view chunk) { return chunk == event; }, 5s));
    fastest = std::min(fastest, std::chrono::steady_clock::now() - pushed);
  }
  EXPECT_LT(fastest, 50ms);

  source->push(more_than_the_socket_holds());
  std::this_thread::sleep_for(100ms);  // the write now waits for the reader
  std::string expected;
  for (int i = 0; i < kEvents; ++i) {
    const std::string event = "event " + std::to_string(i) + "\n";
    expected += event;
    source->push(event);
  }
  std::size_t filler = 0;
  std::string after;
  int chunks_after = 0;
  ASSERT_TRUE(reader.read(
      [&](std::string_view chunk) {
        if (filler < more_than_the_socket_holds().size()) {
          // Heartbeats may come between the rest of the filler and the events.
          if (chunk == "idle\n") return false;
          EXPECT_EQ(chunk.find_first_not_of('x'), std::string_view::npos) << "the filler's bytes are its own";
          filler += chunk.size();
          return false;
        }
        if (chunk == "idle\n") return false;
        ++chunks_after;
        after += chunk;
        return after.size() >= expected.size();
      },
      20s));
  EXPECT_EQ(filler, more_than_the_socket_holds().size());
  EXPECT_EQ(after, expected);
  EXPECT_LE(chunks_after, 2) << "the events that came during the wait go out together";
}

// A stream whose source is slow to poll, as a thousand streams taking their
// turns after one event are, holds up no request: streams are fed apart from
// the loop that reads and answers requests.
TEST(Server, StreamsSlowToFeedHoldUpNoRequest) {
  std::vector<std::shared_ptr<Stalling>> sources;
  for (int i = 0; i < 3; ++i) sources.push_back(std::make_shared<Stalling>(1500ms));
  std::atomic<int> next{0};
  Running srv([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/plain") {
      w.write("plain\n");
      return;
    }
    w.write("head\n");
    http::serve_stream(w, sources[static_cast<std::size_t>(next++)], r.stop);
  });
  std::vector<std::unique_ptr<testing::Conn>> streams;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    streams.push_back(std::make_unique<testing::Conn>(srv.addr));
    streams.back()->send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& s : sources) {
    for (int i = 0; i < 400 && !s->polled; ++i) std::this_thread::sleep_for(5ms);
  }
  // Every loop thread of the network would be in a stalled poll by now.
  std::this_thread::sleep_for(50ms);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::request(srv.addr, "GET", "/plain").body, "plain\n");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 700ms);
  for (auto& s : streams) EXPECT_NE(s->read_until("stalled\n", 10s).find("stalled\n"), std::string::npos);
}

// A client that stops reading: a streamed write waits for it without
// spinning, also once the stream's idle deadline has passed, and past the
// write limit the stream ends, so a stalled client holds neither a
// connection nor what its stream holds for good.
TEST(Server, AStalledReaderCostsNothingWhileItsWriteWaitsAndIsCutAtTheLimit) {
  Options opts;
  opts.write_timeout = 1500ms;
  auto source = std::make_shared<HandFed>();
  Running srv(
      [&](http::ResponseWriter& w, http::Request& r) {
        w.write("head\n");
        http::serve_stream(w, source, r.stop);
      },
      opts);
  testing::Conn c(srv.addr);
  c.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(c.read_until("head\n").find("head\n"), std::string::npos);
  const auto pushed = std::chrono::steady_clock::now();
  source->push(more_than_the_socket_holds());
  // Past the source's 150 ms idle deadline, with the write still waiting.
  std::this_thread::sleep_for(300ms);
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(700ms);
  EXPECT_LT(process_cpu_seconds() - before, 0.35) << "a waiting write must not keep a thread busy";
  EXPECT_FALSE(source->stopped) << "cut before the write limit";
  for (int i = 0; i < 600 && !source->stopped; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(source->stopped) << "the stream goes on with a client that reads nothing";
  EXPECT_GE(std::chrono::steady_clock::now() - pushed, 1500ms);
}

// The same for a handler that writes its stream itself: its flush waits
// without spinning and fails at the limit instead of holding the handler's
// thread for as long as the client keeps the connection open.
TEST(Server, AHandlersFlushToAStalledReaderFailsAtTheWriteLimit) {
  Options opts;
  opts.write_timeout = 1000ms;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> flushed;
  Running srv(
      [&](http::ResponseWriter& w, http::Request&) {
        w.write("head\n");
        w.flush();
        w.write(more_than_the_socket_holds());
        const bool ok = w.flush();
        std::lock_guard lock(mu);
        flushed = ok;
        cv.notify_all();
      },
      opts);
  testing::Conn c(srv.addr);
  c.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(c.read_until("head\n").find("head\n"), std::string::npos);
  // The handler's thread waits for the socket itself, without spinning.
  std::this_thread::sleep_for(200ms);
  [[maybe_unused]] const double before = process_cpu_seconds();
  std::this_thread::sleep_for(500ms);
#ifndef __SANITIZE_THREAD__
  // Under the thread sanitizer every send checks the whole 32 MiB it is
  // given, however little the socket takes: that alone costs more than this.
  EXPECT_LT(process_cpu_seconds() - before, 0.25) << "a waiting flush must not keep a thread busy";
#endif
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 8s, [&] { return flushed.has_value(); }))
      << "the handler's thread stays blocked by a client that reads nothing";
  EXPECT_FALSE(*flushed);
}

// An answer that sets its own write limit is cut at it rather than at the
// server's; the others keep the server's.
TEST(Server, AnAnswersOwnWriteLimitReplacesTheServersForItsWrites) {
  Options opts;
  opts.write_timeout = 2000ms;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::chrono::steady_clock::duration> waited;
  Running srv(
      [&](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/own") {
          EXPECT_TRUE(w.set_write_timeout(300ms));
        }
        w.write("head\n");
        w.flush();
        w.write(more_than_the_socket_holds());
        const auto start = std::chrono::steady_clock::now();
        const bool ok = w.flush();
        EXPECT_FALSE(ok);
        std::lock_guard lock(mu);
        waited = std::chrono::steady_clock::now() - start;
        cv.notify_all();
      },
      opts);
  struct Case {
    const char* path;
    std::chrono::milliseconds at_least, below;
  };
  for (const Case& c : {Case{"/own", 250ms, 1500ms}, Case{"/server", 1900ms, 6000ms}}) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard lock(mu);
      waited.reset();
    }
    testing::Conn conn(srv.addr);
    conn.send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(conn.read_until("head\n").find("head\n"), std::string::npos);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return waited.has_value(); }));
    EXPECT_GE(*waited, c.at_least);
    EXPECT_LT(*waited, c.below);
  }
}

TEST(Server, RefusesOversizedBodyAndSlowHeaders) {
  Options opts;
  opts.max_body = 16;
  opts.read_header_timeout = 200ms;
  Running srv([](http::ResponseWriter& w, http::Request&) { w.write("ok"); }, opts);
  auto big = testing::request(srv.addr, "POST", "/", {}, std::string(17, 'x'));
  EXPECT_EQ(big.status, 413);
  testing::Conn slow(srv.addr);
  slow.send("GET / HTTP/1.1\r\nHost:");
  EXPECT_TRUE(slow.closed_within(3s));
}

TEST(Server, ShutdownEndsRequestStopTokensAndWaitsForHandlers) {
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> started{false};
  Running srv([&](http::ResponseWriter& w, http::Request& r) {
    started = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, r.stop, [] { return false; });
    saw_stop = r.stop.stop_requested();
    w.write("bye");
  });
  testing::Conn c(srv.addr);
  c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!started) std::this_thread::sleep_for(5ms);
  auto t0 = std::chrono::steady_clock::now();
  srv.server.shutdown(5s);
  EXPECT_TRUE(saw_stop);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // New connections are no longer served.
  testing::Conn late(srv.addr);
  EXPECT_FALSE(late.ok() && late.read_response(500ms).status != 0);
}

TEST(Server, ClientGoingAwayEndsTheStopToken) {
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> started{false};
  Running srv([&](http::ResponseWriter&, http::Request& r) {
    started = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, r.stop, 5s, [] { return false; });
    saw_stop = r.stop.stop_requested();
  });
  {
    testing::Conn c(srv.addr);
    c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    while (!started) std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 200 && !saw_stop; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(saw_stop);
}

// A head check that lets on only requests with an Authorization header;
// "/small" takes 8 body bytes, "/none" none, everything else 1000.
std::optional<std::size_t> guarded_head(http::ResponseWriter& w, http::Request& r) {
  if (!r.headers.has("Authorization")) {
    http::error_text(w, R"({"code":"auth_missing"})", 401);
    return std::nullopt;
  }
  if (r.path == "/boom") throw std::runtime_error("head check failed");
  if (r.path == "/none") return 0;
  return r.path == "/small" ? 8 : 1000;
}

struct Counting {
  std::atomic<int> calls{0};
  http::Handler handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      ++calls;
      if (r.path == "/throw") throw 42;
      w.write("got " + r.body);
    };
  }
};

TEST(Server, GuardAnswersOnTheHeadWithoutReadingTheBody) {
  Counting c;
  Options opts;
  opts.head_check = guarded_head;
  Running srv(c.handler(), opts);
  // 60 MiB announced, not one byte sent: the refusal comes anyway.
  for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
    testing::Conn conn(srv.addr);
    conn.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n" + expect + "\r\n");
    auto r = conn.read_response(3s);
    EXPECT_EQ(r.status, 401) << expect << r.raw;
    EXPECT_EQ(r.body, "{\"code\":\"auth_missing\"}\n");
    EXPECT_EQ(r.raw.find("100 Continue"), std::string::npos) << r.raw;
    EXPECT_TRUE(conn.closed_within(3s)) << "an unread body ends the connection";
  }
  // A refusal without a body keeps the connection.
  testing::Conn keep(srv.addr);
  keep.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(keep.read_response(3s).status, 401);
  keep.send("GET /x HTTP/1.1\r\nHost: x\r\nAuthorization: y\r\n\r\n");
  EXPECT_EQ(keep.read_response(3s).body, "got ");
  // A request that passes gets its 100 Continue only now.
  testing::Conn ok(srv.addr);
  ok.send("POST /x HTTP/1.1\r\nHost: x\r\nAuthorization: y\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_NE(ok.read_until("\r\n\r\n", 3s).find("HTTP/1.1 100 Continue\r\n\r\n"), std::string::npos);
  ok.send("hello");
  const std::string all = ok.read_until("got hello", 3s);
  EXPECT_NE(all.find("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("\r\n\r\ngot hello")) << all;
  EXPECT_EQ(c.calls, 2);
}

TEST(Server, BodiesOverTheirRoutesLimitAreRefused) {
  Counting c;
  Options opts;
  opts.head_check = guarded_head;
  Running srv(c.handler(), opts);
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::string head = "Host: x\r\nAuthorization: y\r\n";
  const Case cases[] = {
      {"POST /small HTTP/1.1\r\n" + head + "Content-Length: 8\r\n\r\n12345678", 200, "got 12345678"},
      // Refused on the announced length alone.
      {"POST /small HTTP/1.1\r\n" + head + "Content-Length: 9\r\n\r\n", 413, ""},
      {"POST /small HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n", 413,
       ""},
      {"POST /large HTTP/1.1\r\n" + head + "Content-Length: 900\r\n\r\n" + std::string(900, 'b'), 200,
       "got " + std::string(900, 'b')},
      // A route that takes no body is answered without it.
      {"POST /none HTTP/1.1\r\n" + head + "Content-Length: 5\r\n\r\nhello", 200, "got "},
  };
  for (const auto& k : cases) {
    testing::Conn conn(srv.addr);
    conn.send(k.request);
    auto r = conn.read_response(3s);
    EXPECT_EQ(r.status, k.status) << k.request.substr(0, 60);
    if (k.status == 200) {
      EXPECT_EQ(r.body, k.body);
    }
    if (k.request.starts_with("POST /none")) {
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_TRUE(conn.closed_within(3s));
    }
  }
  EXPECT_EQ(c.calls, 3);
}

TEST(Server, OverlongHeadsGet431AndTheServerServesOn) {
  Counting c;
  Options opts;
  opts.head_check = guarded_head;
  Running srv(c.handler(), opts);
  for (std::size_t n : {std::size_t{65534}, std::size_t{200000}, kMaxHeaderBytes}) {
    testing::Conn conn(srv.addr);
    conn.send("GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(n, 'a') + "\r\n\r\n");
    EXPECT_EQ(conn.read_response(5s).status, 431) << n;
    EXPECT_TRUE(conn.closed_within(5s)) << n;
  }
  auto r = testing::request(srv.addr, "GET", "/", {{"Authorization", "y"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(c.calls, 1);
}

TEST(Server, BodyThatStopsShortIsCutAtItsDeadline) {
  Counting c;
  Options opts;
  opts.head_check = guarded_head;
  opts.body_timeout = 300ms;
  Running srv(c.handler(), opts);
  std::vector<std::unique_ptr<testing::Conn>> conns;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(std::make_unique<testing::Conn>(srv.addr));
    conns.back()->send("POST /x HTTP/1.1\r\nHost: x\r\nAuthorization: y\r\nContent-Length: 10\r\n\r\n123456789");
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& conn : conns) EXPECT_TRUE(conn->closed_within(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_EQ(c.calls, 0);
}

TEST(Server, ConnectionsPastTheCapAreTurnedAwayAndTheListenerServesOn) {
  Counting c;
  Options opts;
  opts.max_connections = 2;
  Running srv(c.handler(), opts);
  auto first = std::make_unique<testing::Conn>(srv.addr);
  auto second = std::make_unique<testing::Conn>(srv.addr);
  first->send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(first->read_response(3s).status, 200);  // both are served by now
  second->send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(second->read_response(3s).status, 200);
  for (int i = 0; i < 3; ++i) {
    auto busy = testing::request(srv.addr, "GET", "/a");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "{\"code\":\"server_busy\"}\n");
    EXPECT_EQ(busy.header("Content-Type"), "application/json");
  }
  first.reset();
  second.reset();
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = testing::request(srv.addr, "GET", "/a").status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

// Idle connections cannot lock clients out: at the cap the oldest one that
// never sent a head makes room, and one that sends nothing is cut after the
// first-head limit while a kept-alive one waits longer.
TEST(Server, AtTheCapTheOldestHeadlessConnectionMakesRoom) {
  Counting c;
  Options opts;
  opts.max_connections = 2;
  opts.first_header_timeout = 300ms;
  Running srv(c.handler(), opts);
  auto served = std::make_unique<testing::Conn>(srv.addr);
  served->send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(served->read_response(3s).status, 200);
  testing::Conn idle(srv.addr);
  std::this_thread::sleep_for(50ms);  // accepted before the newcomer
  auto newcomer = testing::request(srv.addr, "GET", "/a");
  EXPECT_EQ(newcomer.status, 200);
  EXPECT_TRUE(idle.closed_within(1s));
  // The kept-alive connection outlives the first-head limit and still serves.
  std::this_thread::sleep_for(500ms);
  served->send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(served->read_response(3s).status, 200);
  // A connection that sends nothing is cut after the first-head limit.
  testing::Conn silent(srv.addr);
  EXPECT_TRUE(silent.closed_within(3s));
}

// Connections that show no credential cannot take the slots kept for the
// app: past their share a head without one is turned away, while heads
// with one are served up to the cap, and a connection that once showed one
// keeps its slot.
TEST(Server, SlotsAreKeptForConnectionsWithACredential) {
  Counting c;
  Options opts;
  opts.max_connections = 4;
  opts.reserved_connections = 2;
  opts.head_check = [](http::ResponseWriter& w, http::Request& r) -> std::optional<std::size_t> {
    auto limit = guarded_head(w, r);
    r.authorized = limit.has_value();
    return limit;
  };
  Running srv(c.handler(), opts);
  const std::string plain = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string with = "GET /x HTTP/1.1\r\nHost: x\r\nAuthorization: y\r\n\r\n";
  std::vector<std::unique_ptr<testing::Conn>> strangers;
  for (int i = 0; i < 2; ++i) {
    strangers.push_back(std::make_unique<testing::Conn>(srv.addr));
    strangers.back()->send(plain);
    ASSERT_EQ(strangers.back()->read_response(3s).status, 401);
  }
  testing::Conn third(srv.addr);
  third.send(plain);
  auto busy = third.read_response(3s);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "{\"code\":\"server_busy\"}\n");
  EXPECT_TRUE(third.closed_within(3s));
  // The kept slots serve the app, and a connection that showed a credential
  // goes on serving its later heads.
  std::vector<std::unique_ptr<testing::Conn>> app;
  for (int i = 0; i < 2; ++i) {
    app.push_back(std::make_unique<testing::Conn>(srv.addr));
    app.back()->send(with);
    EXPECT_EQ(app.back()->read_response(3s).status, 200);
  }
  app[0]->send(plain);
  EXPECT_EQ(app[0]->read_response(3s).status, 401);
  // A stranger that leaves gives its slot back.
  strangers.pop_back();
  int status = 0;
  for (int i = 0; i < 100 && status != 401; ++i) {
    testing::Conn again(srv.addr);
    again.send(plain);
    status = again.read_response(3s).status;
    if (status != 401) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 401);
}

TEST(Server, AFailureEndsOnlyItsOwnConnection) {
  Counting c;
  Options opts;
  opts.head_check = guarded_head;
  Running srv(c.handler(), opts);
  testing::Conn boom(srv.addr);
  boom.send("GET /boom HTTP/1.1\r\nHost: x\r\nAuthorization: y\r\n\r\n");
  EXPECT_TRUE(boom.closed_within(3s));
  EXPECT_EQ(testing::request(srv.addr, "GET", "/throw", {{"Authorization", "y"}}).status, 500);
  EXPECT_EQ(testing::request(srv.addr, "GET", "/fine", {{"Authorization", "y"}}).body, "got ");
}

// Out of descriptors, the listener waits and tries again instead of ending
// the server.
TEST(Server, AcceptBacksOffWhileDescriptorsRunOut) {
  Counting c;
  Running srv(c.handler());
  constexpr int kClients = 24;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int open_now = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++open_now;
  }
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open_now + 4);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto port = static_cast<std::uint16_t>(std::stoi(srv.addr.substr(srv.addr.rfind(':') + 1)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : clients) {
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  // Long enough for the accepts to fail a few times over.
  std::this_thread::sleep_for(300ms);
  for (int fd : clients) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = testing::request(srv.addr, "GET", "/after").status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace morvalix::httpserver

#include "server/internal/httpapi/server/upgrade.h"
#include "tests/support/websocket.h"

namespace morvalix::httpserver {
namespace {

TEST(Server, HijackedConnectionSpeaksWebSocketAndSeesShutdown) {
  std::atomic<bool> session_saw_stop{false};
  std::atomic<bool> session_ended{false};
  // Joined after the server below is gone: its shutdown ends the session.
  std::jthread session;
  Running srv([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/ws") {
      w.write("plain");
      return;
    }
    bool ok = w.hijack([&](std::unique_ptr<http::Hijacked> h) {
      auto hc = std::shared_ptr<HijackedConnection>(static_cast<HijackedConnection*>(h.release()));
      // The link takes the socket and the request out of the server's hands.
      testing::WsRequest req;
      req.target = std::string(hc->request.target());
      for (const auto& f : hc->request) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      boost::system::error_code ec;
      const int fd = hc->stream.release_socket().release(ec);
      ASSERT_FALSE(ec) << ec.message();
      session = std::jthread([hc, fd, req = std::move(req), &session_saw_stop, &session_ended] {
        testing::WsConn ws(fd, req);
        if (ws.accept()) {
          // The owner ends the link when the server stops.
          std::stop_callback on_stop(hc->stop, [&ws, &session_saw_stop] {
            session_saw_stop = true;
            ws.cut();
          });
          while (auto text = ws.read()) {
            if (!ws.write(*text)) break;
          }
        }
        session_ended = true;
      });
    });
    EXPECT_TRUE(ok);
    EXPECT_FALSE(w.hijack([](std::unique_ptr<http::Hijacked>) {})) << "only once";
  });

  testing::WsClient client(srv.addr, "/ws");
  ASSERT_TRUE(client.ok());
  client.send("hello");
  EXPECT_EQ(client.read(5s), std::optional<std::string>("hello"));

  srv.server.shutdown(std::chrono::seconds(1));
  for (int i = 0; i < 200 && !session_ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(session_saw_stop);
  EXPECT_TRUE(session_ended);
}

}  // namespace
}  // namespace morvalix::httpserver
