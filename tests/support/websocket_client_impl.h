// The state of the dialling end of a test WebSocket, shared by the two
// objects it compiles in: websocket_client.cpp (the handshake and the test
// thread's writes) and websocket_client_async.cpp (the reads and the link
// thread's writes).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/websocket.h"

namespace morvalix::testing {

struct WsClient::Impl {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket, false> ws{io};
  boost::beast::flat_buffer buf;
  bool ok = false;
  int status = 0;
  std::string body;
  bool closed = false;
  bool reading = false;
  bool done = false;
  boost::beast::error_code ec;

  // After serve(): one thread owns the stream; reads loop there and writes
  // are posted to it, so control frames and data never interleave.
  std::thread thread;
  std::deque<std::string> outbox;
  std::function<void(std::string)> on_message;
  std::function<void()> on_ended;

  // Every read goes through this one call, with one handler type: each
  // instantiation of the stream's read is a large piece of code.
  void read_into_buf(std::function<void(boost::beast::error_code)> then);
  // After serve(): reads on, message after message, until the link ends.
  void read_on();
  // After serve(): writes the outbox's first message, then the next ones.
  void write_next();
  void drop() {
    boost::beast::error_code e;
    ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, e);
    ws.next_layer().close(e);
  }
};

}  // namespace morvalix::testing
