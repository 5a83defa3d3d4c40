#include "server/internal/httpapi/server/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace morvalix::httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::string field_name(std::size_t i) { return "X-Field-" + std::to_string(i); }
std::string field_value(std::size_t i) { return std::string(i + 1, 'v'); }

// Beast hands the handshake's answer to the layer as one buffer per field
// and more: with three times the buffers one write takes, the answer and the
// frame after it must still reach the peer whole and in order.
TEST(WebSocketLayer, AnAnswerOfMoreBuffersThanOneWriteTakesArrivesInOrder) {
  constexpr std::size_t kFields = 3 * WriteBuffers::kMax;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  beast::error_code accepted = asio::error::in_progress;
  beast::error_code written = asio::error::in_progress;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        // The request as the HTTP server would hand it over; its bytes are
        // only taken off the socket.
        std::string head;
        co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
        http::request<http::string_body> request{http::verb::get, "/ws", 11};
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::sec_websocket_key, kKey);
        request.set(http::field::sec_websocket_version, "13");
        WebSocket ws(beast::tcp_stream(std::move(socket)));
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
          for (std::size_t i = 0; i < kFields; ++i) res.set(field_name(i), field_value(i));
        }));
        accepted = co_await ws_accept(ws, request);
        if (accepted) co_return;
        ws.text(true);
        auto [ec, n] = co_await ws_write(ws, asio::buffer(std::string_view("after the answer")));
        written = ec;
      },
      asio::detached);

  // The peer: a hand-written upgrade request, then every byte of the answer
  // and of the frame after it. A lost byte ends the run at its bound.
  const std::string frame = "\x81\x10"
                            "after the answer";
  beast::error_code ec = asio::error::in_progress;
  std::string got;
  std::size_t head = 0;
  tcp::socket client(io);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto tuple = asio::as_tuple(asio::use_awaitable);
        std::tie(ec) = co_await client.async_connect(acceptor.local_endpoint(), tuple);
        if (ec) co_return;
        const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: " + std::string(kKey) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
        std::tie(ec, std::ignore) = co_await asio::async_write(client, asio::buffer(upgrade), tuple);
        if (ec) co_return;
        std::tie(ec, head) = co_await asio::async_read_until(client, asio::dynamic_buffer(got), "\r\n\r\n", tuple);
        if (ec || got.size() >= head + frame.size()) co_return;
        std::string rest(head + frame.size() - got.size(), '\0');
        std::tie(ec, std::ignore) = co_await asio::async_read(client, asio::buffer(rest), tuple);
        got += rest;
      },
      asio::detached);
  io.run_for(10s);

  ASSERT_FALSE(ec) << ec.message() << " after " << got.size() << " bytes: " << got;
  EXPECT_FALSE(accepted) << accepted.message();
  EXPECT_FALSE(written) << written.message();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
  std::size_t at = 0;
  for (std::size_t i = 0; i < kFields; ++i) {
    const std::string line = "\r\n" + field_name(i) + ": " + field_value(i) + "\r\n";
    const std::size_t found = got.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " missing or out of order in " << got.substr(0, head);
    at = found + 1;
  }
  EXPECT_EQ(got.substr(head), frame);
}


// The server's end of one link on a strand of `io`, upgraded from the
// request it reads itself; `then` runs on the socket's strand once it is
// open, as a hijacked connection's owner runs.
void serve_one(asio::io_context& io, tcp::acceptor& acceptor,
               std::function<asio::awaitable<void>(WebSocket&)> then) {
  auto strand = asio::make_strand(io);
  asio::co_spawn(
      strand,
      [&acceptor, strand, then = std::move(then)]() -> asio::awaitable<void> {
        tcp::socket socket = co_await acceptor.async_accept(strand, asio::use_awaitable);
        beast::flat_buffer head;
        http::request<http::string_body> request;
        co_await http::async_read(socket, head, request, asio::use_awaitable);
        WebSocket ws(beast::tcp_stream(std::move(socket)));
        if (co_await ws_accept(ws, request)) co_return;
        co_await then(ws);
      },
      asio::detached);
}

// On a context run by two threads, as the server's is: a message far larger
// than the socket takes at once waits for a peer that starts reading late
// and arrives whole, with the message after it; a write to a peer that
// never reads ends with an error once its socket is closed, as the links'
// write watches close it.
TEST(WebSocketLayer, WritesTheSocketCannotTakeAtOnceWaitForThePeerOrEndWithItsSocket) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto at = acceptor.local_endpoint();
  // Well past what a loopback socket's buffers hold on both ends.
  const std::string big(32u << 20, 'b');
  std::atomic<int> wrote{0};
  beast::error_code big_ec = asio::error::in_progress, small_ec = asio::error::in_progress;
  serve_one(io, acceptor, [&](WebSocket& ws) -> asio::awaitable<void> {
    ws.binary(true);
    std::tie(big_ec, std::ignore) = co_await ws_write(ws, asio::buffer(big));
    ws.text(true);
    std::tie(small_ec, std::ignore) = co_await ws_write(ws, asio::buffer(std::string_view("after")));
    wrote = 1;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  {
    asio::io_context cio;
    websocket::stream<tcp::socket, false> peer(cio);
    peer.next_layer().connect(at);
    peer.handshake("127.0.0.1", "/ws");
    peer.read_message_max(64u << 20);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(wrote.load(), 0) << "the large write completed before the peer read";
    beast::flat_buffer got;
    peer.read(got);
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(beast::buffers_to_string(got.data()) == big) << "the large message arrived changed";
    got.consume(got.size());
    peer.read(got);
    EXPECT_EQ(beast::buffers_to_string(got.data()), "after");
  }
  for (int i = 0; i < 200 && wrote.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(big_ec) << big_ec.message();
  EXPECT_FALSE(small_ec) << small_ec.message();

  // A peer that never reads: its write waits until the socket is closed.
  std::atomic<bool> stalled_done{false};
  beast::error_code stalled_ec;
  WebSocket* stalled = nullptr;
  std::atomic<bool> open{false};
  serve_one(io, acceptor, [&](WebSocket& ws) -> asio::awaitable<void> {
    stalled = &ws;
    open = true;
    ws.binary(true);
    std::tie(stalled_ec, std::ignore) = co_await ws_write(ws, asio::buffer(big));
    stalled_done = true;
  });
  asio::io_context cio;
  websocket::stream<tcp::socket, false> silent(cio);
  silent.next_layer().connect(at);
  silent.handshake("127.0.0.1", "/ws");
  for (int i = 0; i < 200 && !open; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(open);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stalled_done) << "a write to a peer that reads nothing completed";
  asio::post(stalled->get_executor(), [&] {
    beast::error_code ignored;
    beast::get_lowest_layer(*stalled).socket().close(ignored);
  });
  for (int i = 0; i < 500 && !stalled_done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stalled_done);
  EXPECT_TRUE(stalled_ec) << "the write to a closed socket reported success";

  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace morvalix::httpserver
