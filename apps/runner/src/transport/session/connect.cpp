/*
 * Opens the runner's WebSocket link in steps that each end the attempt with an error text if they
 * fail. The address and token are checked before any network use. Then come the TCP connection,
 * the listener's proof on that same connection, and the upgrade that carries the token. Success
 * yields the stream with no error; failure yields a null stream and the reason.
 */
#include "apps/runner/src/transport/session/connect.h"
#include "apps/runner/src/transport/session/proof.h"
#include "apps/runner/src/transport/session/session.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/contract/frames.h"

namespace morvalix::runner::transport::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Whole seconds, rounded down: 300 ms gives "0s" and 2500 ms gives "2s".
std::string seconds(std::chrono::milliseconds d) { return std::to_string(d.count() / 1000) + "s"; }

}  // namespace

asio::awaitable<Connected> connect(const config::Connection& conn, std::chrono::milliseconds io_timeout) {
  auto ex = co_await asio::this_coro::executor;
  // The last colon is the one before the port, since an IPv6 host has its own: "[::1]:8080" splits
  // into "[::1]" and "8080", and the brackets are then stripped for make_address. That call parses
  // literal addresses only, so a host name ends as an invalid address.
  const auto colon = conn.addr.rfind(':');
  if (colon == std::string::npos) co_return Connected{nullptr, "websocket: invalid address " + conn.addr};
  std::string host = conn.addr.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  unsigned long port = 0;
  try {
    port = std::stoul(conn.addr.substr(colon + 1));
  } catch (...) {
    ec = asio::error::invalid_argument;
  }
  if (ec || port == 0 || port > 65535) co_return Connected{nullptr, "websocket: invalid address " + conn.addr};
  auto auth = bearer(conn.token);
  if (!auth) co_return Connected{nullptr, "invalid token header"};

  auto ws = std::make_shared<Ws>(ex);
  // Only stores the header for the upgrade request. The token therefore stays unsent until
  // check_listener below has accepted the listener.
  ws->set_option(websocket::stream_base::decorator(
      [auth = *auth](websocket::request_type& req) { req.set(beast::http::field::authorization, auth); }));
  ws->read_message_max(contract::kMaxFrameBytes);
  auto& tcp_layer = beast::get_lowest_layer(*ws);
  // One bound for the whole opening: TCP connection and upgrade.
  tcp_layer.expires_after(io_timeout);
  co_await tcp_layer.async_connect(tcp::endpoint(ip, static_cast<unsigned short>(port)),
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    auto checking = check_listener(tcp_layer, conn, ec);
    auto refused = co_await std::move(checking);
    if (refused) co_return Connected{nullptr, std::move(refused)};
  }
  if (!ec) ec = co_await ws_handshake(*ws, conn.addr, "/v1/runner");
  if (ec == beast::error::timeout) co_return Connected{nullptr, "websocket connect timed out after " + seconds(io_timeout)};
  if (ec) co_return Connected{nullptr, "websocket: " + ec.message()};
  // The deadline set for the opening would otherwise stay armed and cut off later reads and writes
  // on the open link.
  tcp_layer.expires_never();
  // Events are small and written one by one: without this, each waits for
  // the peer's delayed acknowledgement of the one before (some 40 ms).
  tcp_layer.socket().set_option(tcp::no_delay(true), ec);
  ws->text(true);
  co_return Connected{ws, std::nullopt};
}

// Refuses control characters other than tab, which could break up the header: "a\nb" gives none,
// "x\ty" passes. The loop reads unsigned char so that bytes from 0x80 up pass too; as signed
// values they would be negative and fall below 0x20.
std::optional<std::string> bearer(const std::string& token) {
  std::string v = "Bearer " + token;
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
  }
  return v;
}

}  // namespace morvalix::runner::transport::session
