/*
 * Drives the link's stream through a real loopback connection: a coroutine on the io_context is
 * the client, and a thread with blocking calls is the server. The client connects, upgrades with a
 * request padded by a decorator, then writes one message. What both sides saw lands in locals of
 * the test, which are compared only after the context has stopped and the thread has been joined.
 */
#include "apps/runner/src/transport/session/ws.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "apps/runner/src/testing/io.h"
#include "tests/support/websocket.h"

namespace morvalix::runner::transport::session {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string field_name(std::size_t i) { return "X-Field-" + std::to_string(i); }
// Each value is one byte longer than the one before (index 0 gives "v", index 2 gives "vvv"), so a
// value that ends up under a neighbour's name fails the comparison.
std::string field_value(std::size_t i) { return std::string(i + 1, 'v'); }

// Beast hands the upgrade request to the TCP layer as one buffer per field
// and more: with three times the buffers one write takes, the request and the
// message after it must still reach the server whole and in order.
TEST(LinkStream, ARequestOfMoreBuffersThanOneWriteTakesArrivesInOrder) {
  constexpr std::size_t kFields = 3 * WriteBuffers::kMax;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Port 0 lets the system pick a free port, so the address to connect to has to be read back from
  // the acceptor.
  const tcp::endpoint server_at = acceptor.local_endpoint();
  std::optional<morvalix::testing::WsRequest> request;
  bool upgraded = false;
  std::optional<std::string> message;
  std::thread server([&] {
    boost::system::error_code ec;
    tcp::socket s = acceptor.accept(ec);
    if (ec) return;
    // release() takes the descriptor away from the Asio socket, which then no longer closes it.
    morvalix::testing::WsConn conn(s.release());
    request = conn.read_request();
    if (request) upgraded = conn.accept();
    if (upgraded) message = conn.read();
  });

  Ws ws(io.get_executor());
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    for (std::size_t i = 0; i < kFields; ++i) req.set(field_name(i), field_value(i));
  }));
  // Both start as an error, so a coroutine that never gets as far as a step fails the checks
  // below.
  boost::system::error_code handshake = asio::error::in_progress;
  boost::system::error_code written = asio::error::in_progress;
  testing::spawn(
      io.get_executor(),
      [&]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await beast::get_lowest_layer(ws).async_connect(server_at, asio::redirect_error(asio::use_awaitable, ec));
        handshake = ec ? ec : co_await ws_handshake(ws, "127.0.0.1", "/v1/runner");
        if (handshake) co_return;
        ws.text(true);
        written = co_await ws_write(ws, asio::buffer(std::string_view("after the request")));
      });
  io.run_for(10s);
  server.join();

  EXPECT_FALSE(handshake) << handshake.message();
  EXPECT_FALSE(written) << written.message();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->target, "/v1/runner");
  // `at` only moves forward, past headers the test did not add. A field that arrived before its
  // predecessor is therefore not found, and the scan runs to the end of the list.
  std::size_t at = 0;
  for (std::size_t i = 0; i < kFields; ++i) {
    while (at < request->headers.size() && request->headers[at].first != field_name(i)) ++at;
    ASSERT_LT(at, request->headers.size()) << field_name(i) << " missing or out of order";
    EXPECT_EQ(request->headers[at].second, field_value(i)) << field_name(i);
  }
  EXPECT_TRUE(upgraded);
  EXPECT_EQ(message, "after the request");
}

}  // namespace
}  // namespace morvalix::runner::transport::session
