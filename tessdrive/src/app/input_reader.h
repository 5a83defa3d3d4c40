// The reading of the helper's input: one thread blocked in reads of at most
// 4,096 bytes, framing them into lines, decoding them and posting them to
// the main loop in input order (the lines of one read in one block,
// submitted one by one). The thread owns the framer and the buffer. When a
// read fails, a line is too long or the input ends inside a line, it writes
// the one error response (id null) itself, so that answer can come before
// those of lines still waiting on the main loop; then it stops reading. In
// every case the end of input is posted last, after every line.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "tessdrive/src/app/output.h"
#include "tessdrive/src/app/rpc_server.h"

namespace morvalix::tessdrive::app {

inline constexpr std::size_t kReadSize = 4096;

class InputReader {
 public:
  InputReader(asio::io_context& io, RPCServer& server, Output& output, int fd = STDIN_FILENO)
      : io_(io), server_(server), output_(output), fd_(fd) {}
  ~InputReader() { join(); }
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // Starts the thread and returns at once; `at_end` runs on the main loop
  // once the input has ended or reading has stopped.
  void start(std::function<void()> at_end);
  void join();

 private:
  void read_loop(std::function<void()> at_end);

  asio::io_context& io_;
  RPCServer& server_;
  Output& output_;
  int fd_;
  std::thread thread_;
};

}  // namespace morvalix::tessdrive::app
