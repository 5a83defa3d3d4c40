#include "apps/runner/src/app/app.h"

#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/config/config.h"
#include "apps/runner/src/runlog/runlog.h"
#include "apps/runner/src/transport/connection.h"
#include "apps/runner/src/transport/outbox.h"
#include "apps/runner/src/transport/shutdown.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace morvalix::runner::app {

namespace {

// Until the WebSocket session lands, an attempt only checks that the server
// accepts a TCP connection within io_timeout, and reports that no session
// can be held; the loop then backs off as after any failed attempt.
asio::awaitable<transport::AttemptEnd> tcp_attempt(config::Connection conn, std::chrono::milliseconds io_timeout) {
  auto ex = co_await asio::this_coro::executor;
  const auto colon = conn.addr.rfind(':');
  std::string host = conn.addr.substr(0, colon);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) co_return transport::AttemptEnd{false, "websocket: " + ec.message()};
  asio::ip::tcp::endpoint ep(ip, static_cast<unsigned short>(std::stoi(conn.addr.substr(colon + 1))));
  asio::ip::tcp::socket sock(ex);
  asio::steady_timer timer(ex, io_timeout);
  boost::system::error_code cec, tec;
  auto r = co_await (sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, cec)) ||
                     timer.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
  if (r.index() == 1) {
    co_return transport::AttemptEnd{false, "websocket connect timed out after " + std::to_string(io_timeout.count() / 1000) + "s"};
  }
  if (cec) co_return transport::AttemptEnd{false, "websocket: " + cec.message()};
  co_return transport::AttemptEnd{false, "websocket: link session not available in this build"};
}

asio::awaitable<void> body(asio::io_context& io) {
  const config::LinkSettings settings;
  auto stop = co_await transport::Shutdown::listen();
  transport::LinkDeps deps;
  deps.load = [] { return config::load(); };
  deps.attempt = [&settings](const config::Connection& c) { return tcp_attempt(c, settings.io_timeout); };
  deps.outbox = std::make_shared<transport::Outbox>(settings.max_frames, settings.max_bytes);
  deps.shutdown = stop;
  co_await transport::run(settings, std::move(deps));
  // Detached leftovers (receipt replies refused by the closed outbox) do not
  // hold the process.
  io.stop();
}

}  // namespace

int run() {
  // Writes to a peer that went away fail with EPIPE instead of ending the runner.
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<asio::io_context> io;
  try {
    io.emplace();
  } catch (...) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  asio::co_spawn(*io, body(*io), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        runlog::line(std::string("fatal: ") + ex.what());
      }
      io->stop();
    }
  });
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < n; ++i) workers.emplace_back([&] { io->run(); });
  io->run();
  for (auto& t : workers) t.join();
  return 0;
}

}  // namespace morvalix::runner::app
