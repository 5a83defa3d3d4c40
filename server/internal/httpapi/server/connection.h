// The server's state and one client connection, shared by the two objects
// the server is compiled in: server.cpp (the network, the listeners and the
// accept loop) and connection.cpp (reading requests, running handlers,
// writing answers and streams). Private to this package.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "server/internal/httpapi/server/handler_pool.h"
#include "server/internal/httpapi/server/server.h"

namespace morvalix::httpserver {

// Operations complete with their error instead of throwing it.
inline constexpr auto kNothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// "[::1]:80" or "127.0.0.1:80".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

// The 503 a connection gets past the cap, or past the share of connections
// without a credential.
const std::string& busy_answer();

struct Connection;

// Sends what `source` yields as the chunks of the answer's body, until it
// ends, the client goes or the server stops; false when the stream failed.
// The last chunk is the caller's to send.
boost::asio::awaitable<bool> feed_chunks(Connection& c, std::shared_ptr<http::StreamSource> source);

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Network& n, http::Handler h, Options o) : net(n), handler(std::move(h)), opts(o) {}

  Network& net;
  http::Handler handler;
  Options opts;
  HandlerPool pool;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Connection>> conns;
  // Stop sources of connections handed to another protocol; their owners
  // end them when the server shuts down.
  std::vector<std::weak_ptr<std::stop_source>> hijacked;
  int active_handlers = 0;
  // Connections that sent a head and never a credential.
  std::size_t unauthorized_heads = 0;
  bool shutting_down = false;
  Listener* listener = nullptr;

  void untrack(const std::shared_ptr<Connection>& c);
  // Under mu: whether a connection that never sent a credential may go on
  // with its first such head.
  bool room_for_unauthorized() const;
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(boost::asio::ip::tcp::socket s, std::shared_ptr<Server::Impl> srv)
      : stream(std::move(s)), server(std::move(srv)) {}

  boost::beast::tcp_stream stream;
  std::shared_ptr<Server::Impl> server;
  boost::beast::flat_buffer buffer;
  const std::chrono::steady_clock::time_point accepted_at = std::chrono::steady_clock::now();
  // Touched under server->mu.
  bool in_handler = false;
  // A whole head has arrived on this connection; until then it may be
  // closed to make room for a newcomer.
  bool got_head = false;
  // Closed to make room; it no longer counts against the cap.
  bool evicted = false;
  // A head of this connection carried a valid credential.
  bool authorized = false;
  // Counted in the server's unauthorized_heads.
  bool unauthorized_counted = false;
  std::stop_source request_stop;
  // Held by close() and by a handler thread's write of its answer, so the
  // descriptor is never closed (and its number taken by another file) under
  // that write.
  std::mutex socket_mu;
  bool socket_closed = false;

  // Closes the socket from any thread.
  void close() {
    boost::asio::post(stream.get_executor(), [self = shared_from_this()] {
      std::lock_guard lock(self->socket_mu);
      boost::system::error_code ignored;
      self->stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      self->stream.socket().close(ignored);
      self->socket_closed = true;
    });
  }

  // From the handler thread while the connection's coroutine waits for the
  // handler: one non-blocking send of what it can take. -1 when the client
  // is gone.
  ssize_t send_now(std::string_view bytes) {
    std::lock_guard lock(socket_mu);
    if (socket_closed) return -1;
    const ssize_t n = ::send(stream.socket().native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return n;
  }

  // From the handler thread, after send_now took only part: waits until
  // the socket takes more, the client goes or the connection is closed
  // (true: send again), or `limit` passes (false).
  bool wait_writable(std::chrono::steady_clock::time_point limit);

  boost::asio::awaitable<void> run();

 private:
  boost::asio::awaitable<void> serve();
  // Starts the read that watches the client while a handler runs.
  void watch();
  // Ends that read and waits until its completion has run.
  boost::asio::awaitable<void> unwatch();
  // Writes a whole answer; false when the client is gone.
  boost::asio::awaitable<bool> write_answer(std::string_view bytes);
  // The watch read is pending; its end resumes `watch_ended` if set. Both
  // are touched on the strand only.
  bool watching = false;
  std::function<void()> watch_ended;
  // The peer's address, read once: it does not change on a connection.
  std::string remote;
  // Set once the socket has moved to another protocol's owner.
  bool handed_over = false;
  boost::asio::awaitable<void> linger_close();
};

}  // namespace morvalix::httpserver
