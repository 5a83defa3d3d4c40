#include "server/internal/httpapi/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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

}  // namespace
}  // namespace morvalix::httpserver

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>

#include "server/internal/httpapi/server/upgrade.h"

namespace morvalix::httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

TEST(Server, HijackedConnectionSpeaksWebSocketAndSeesShutdown) {
  std::atomic<bool> session_saw_stop{false};
  std::atomic<bool> session_ended{false};
  Running srv([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/ws") {
      w.write("plain");
      return;
    }
    bool ok = w.hijack([&](std::unique_ptr<http::Hijacked> h) {
      auto hc = std::shared_ptr<HijackedConnection>(static_cast<HijackedConnection*>(h.release()));
      auto ex = hc->stream.get_executor();
      asio::co_spawn(
          ex,
          [hc, &session_saw_stop, &session_ended]() -> asio::awaitable<void> {
            websocket::stream<beast::tcp_stream> ws(std::move(hc->stream));
            ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
            co_await ws.async_accept(hc->request, asio::use_awaitable);
            // The owner ends the link when the server stops.
            std::stop_callback on_stop(hc->stop, [&ws, &session_saw_stop] {
              session_saw_stop = true;
              asio::post(ws.get_executor(), [&ws] { beast::get_lowest_layer(ws).close(); });
            });
            beast::flat_buffer buf;
            for (;;) {
              auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
              if (ec) break;
              ws.text(true);
              auto [wec, wn] = co_await ws.async_write(buf.data(), asio::as_tuple(asio::use_awaitable));
              buf.consume(buf.size());
              if (wec) break;
            }
            session_ended = true;
          },
          asio::detached);
    });
    EXPECT_TRUE(ok);
    EXPECT_FALSE(w.hijack([](std::unique_ptr<http::Hijacked>) {})) << "only once";
  });

  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> client(io);
  auto colon = srv.addr.rfind(':');
  client.next_layer().connect(
      {asio::ip::make_address(srv.addr.substr(0, colon)), static_cast<unsigned short>(std::stoi(srv.addr.substr(colon + 1)))});
  client.handshake(srv.addr, "/ws");
  client.write(asio::buffer(std::string("hello")));
  beast::flat_buffer buf;
  client.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "hello");

  srv.server.shutdown(std::chrono::seconds(1));
  for (int i = 0; i < 200 && !session_ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(session_saw_stop);
  EXPECT_TRUE(session_ended);
}

}  // namespace
}  // namespace morvalix::httpserver
