// The HTTP/1.1 server under every listener: Beast on one io_context, one
// coroutine per connection (read the head with a 10 s limit, run the head
// check, read the body under its route's limit and deadline, run the handler
// on a handler thread, write), a cap on connections, graceful shutdown. No
// request ends the process: a failure in one connection closes that
// connection. Asio stays in the .cpp: callers see listeners, servers and
// plain handlers.
//
// Threads: `Network` owns the io_context threads; handlers run on an elastic
// pool of handler threads (a streaming handler holds its thread for as long
// as the stream lasts). Connection state is touched only on its strand.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"

namespace morvalix::httpserver {

class Network {
 public:
  explicit Network(int io_threads = 2);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Calls `on_stop` once, on the first SIGINT or SIGTERM. Later signals are
  // absorbed for as long as the Network lives, so a second Ctrl-C does not
  // cut the clean-up short.
  void watch_signals(std::function<void(int)> on_stop);
  // Stops the io_context threads (after every server has shut down).
  void stop();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Listener {
 public:
  ~Listener();
  // The bound local address as host:port ("127.0.0.1:7317", "[::1]:7317").
  const std::string& address() const { return address_; }
  void close();

  struct Impl;
  Impl& impl() { return *impl_; }
  Listener(std::unique_ptr<Impl> impl, std::string address);

 private:
  std::unique_ptr<Impl> impl_;
  std::string address_;
  std::atomic<bool> closed_{false};
};

// Listens on TCP at a literal loopback IP address (127.0.0.0/8 or ::1). Host
// names, "localhost" among them, are refused with
// "refusing non-loopback address %q".
Result<std::unique_ptr<Listener>> listenLoopback(Network& net, std::string_view addr);

// Raises the soft limit on open descriptors to the hard limit, so idle
// connections do not starve the database and child processes early.
// Returns the soft limit in force afterwards.
std::size_t raise_descriptor_limit();

// Heads longer than this are answered 431 and the connection closes; it
// stays well below what one header field may hold in Beast (64 KiB).
inline constexpr std::size_t kMaxHeaderBytes = 32u << 10;

struct Options {
  std::chrono::milliseconds read_header_timeout{10'000};
  // A connection's first head must arrive within this (at most
  // read_header_timeout): one that sends nothing is cut sooner than one that
  // waits between requests.
  std::chrono::milliseconds first_header_timeout{5'000};
  // Runs on every request head before its body is read: the guard and the
  // route's body limit. Without one, every route takes `max_body`.
  http::HeadCheck head_check;
  std::size_t max_body = http::kDefaultMaxBody;
  // A body must arrive within this, plus one second for each MiB it
  // announces; a client that stalls is cut.
  std::chrono::milliseconds body_timeout{5'000};
  // Connections served at once. At the cap the oldest connection that has
  // not yet sent a whole head is closed to make room, so idle connections
  // cannot lock clients out; only when every connection has sent one is the
  // newcomer answered 503 {"code":"server_busy"} and closed. The listener
  // keeps accepting either way.
  std::size_t max_connections = 1024;
  // With a head check, this many of max_connections (at most half) are kept
  // for connections whose request heads carry a valid credential: a head
  // without one, on a connection that never had one, is answered 503
  // {"code":"server_busy"} and closed while the other such connections that
  // sent a head fill the rest. So local processes holding connections open
  // cannot lock the app out.
  std::size_t reserved_connections = 64;
  // A write of an answer or of a stream's chunk that the client leaves
  // waiting this long (it stopped reading) closes the connection: a stalled
  // client would otherwise hold the connection, its stream's buffers and,
  // for a handler that writes its own stream, the handler's thread for as
  // long as it keeps the socket open.
  std::chrono::milliseconds write_timeout{30'000};
  // Looks at each accepted socket before anything is read from it: false
  // closes it unanswered. Runs on a network thread, so it must be quick.
  std::function<bool(int fd)> accept_peer;
};

class Server {
 public:
  Server(Network& net, http::Handler handler, Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until shutdown() or an accept failure. Blocks the calling thread;
  // a shutdown ends it with success.
  Result<void> serve(Listener& listener);

  // Stops accepting, closes idle connections and ends every in-flight
  // request's stop token at once, waits up to `grace` for handlers to finish,
  // then closes the remaining connections and waits until every handler has
  // returned. Safe to call from any thread, more than once.
  void shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvalix::httpserver
