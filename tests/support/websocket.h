// Both ends of a WebSocket link for tests, blocking and on loopback, with no
// permessage-deflate (as the server and the runner speak). Beast's stream
// and handshake code is heavy to compile: it lives in websocket.cpp (the
// listening end) and websocket_client*.cpp (the dialling end) once for every
// test that speaks WebSocket, and this header carries none of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvalix::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The dialling end, as a runner or a browser: connects to addr
// ("127.0.0.1:7317") and asks for the upgrade of target with the extra
// request headers given. The test thread drives it with read(), or a
// thread of its own reads and writes once serve() is called. It takes
// messages of up to 64 MiB (a browser's screenshots).
class WsClient {
 public:
  WsClient(const std::string& addr, const std::string& target, const HeaderList& headers = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The upgrade succeeded.
  bool ok() const;
  // The status of the handshake's response (101 when ok).
  int status() const;
  // The body of the handshake's response (a refusal's reason).
  const std::string& body() const;
  // Sends one text message (after serve(): queues it for the link's thread,
  // from any thread).
  void send(const std::string& text);
  // Sends one text message from the test thread (before serve()); false
  // when the link is gone, with error() telling why.
  bool try_send(const std::string& text);
  // From here on a thread of its own reads every message into on_message and
  // calls on_ended once the link ends; read() is then not used.
  void serve(std::function<void(std::string)> on_message, std::function<void()> on_ended);
  // The next message, or nothing when none came within `wait` or the link
  // ended (closed() then tells). A read that timed out stays pending: the
  // message it gets is the next call's.
  std::optional<std::string> read(std::chrono::milliseconds wait);
  // The peer ended the link or the connection failed.
  bool closed() const;
  // The code of the peer's close frame.
  std::uint16_t close_code() const;
  // Why the last connect, handshake, read or write failed; "" when none did.
  std::string error() const;
  // Drops the connection without a close frame (after serve(): on the link's
  // thread, which the destructor then joins).
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One HTTP request as the listening end read it.
struct WsRequest {
  std::string target;
  HeaderList headers;  // in the order sent
  // The first header of the name (case-insensitive), or "".
  std::string header(const std::string& name) const;
};

// The listening end of one connection: first plain HTTP requests, answered
// one at a time, then the upgrade. Every read is bounded by the limit given;
// one that runs out of it stays pending, and what it gets is the next read's.
class WsConn {
 public:
  // Takes the connected socket `fd` (closed with this object). `pending` is
  // a request already read from it, such as one a server hands over.
  explicit WsConn(int fd, std::optional<WsRequest> pending = std::nullopt,
                  std::chrono::seconds read_limit = std::chrono::seconds(5));
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Reads the next request; nothing when the connection ended or timed out.
  std::optional<WsRequest> read_request();
  // Answers the request read last; false when the write failed.
  bool respond(int status, const std::string& body, bool keep_alive = true);
  // Takes the upgrade the request read last asks for.
  bool accept();
  // The next message after the upgrade; nothing when the link ended or the
  // read timed out.
  std::optional<std::string> read();
  // Sends one text message; false when the link is gone.
  bool write(const std::string& text);
  void ping();
  // Everything else the peer sends as raw bytes, until it closes or the read
  // times out.
  std::string drain();
  // Shuts the connection down both ways. Safe from another thread while a
  // read waits: the read then ends.
  void cut();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A listener on 127.0.0.1, port 0, that hands out accepted connections.
class WsListener {
 public:
  WsListener();
  ~WsListener();
  WsListener(const WsListener&) = delete;
  WsListener& operator=(const WsListener&) = delete;

  std::string addr() const;
  // Waits for the next connection.
  std::unique_ptr<WsConn> accept(std::chrono::seconds read_limit = std::chrono::seconds(5));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvalix::testing
