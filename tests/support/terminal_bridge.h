// A stand-in for the desktop's end of the terminal bridge: it holds the
// server's bridge event stream with the app token, keeps every event it
// reads, and posts message batches as the desktop does. It answers nothing
// by itself; the test reads the operations and posts what it wants.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/server_process.h"

namespace morvalix::testing {

class TerminalBridge {
 public:
  struct Event {
    std::string name;
    nlohmann::json data;
  };
  explicit TerminalBridge(const StartedServer& s);
  ~TerminalBridge();
  TerminalBridge(const TerminalBridge&) = delete;
  TerminalBridge& operator=(const TerminalBridge&) = delete;

  // The id of the "hello" event; empty when none came within the limit.
  std::string id(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the n-th event named `name` (1-based); an empty name when
  // none came.
  Event next(const std::string& name, std::size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<Event> events();
  // The server ended the stream.
  bool ended(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Heartbeat comments read so far.
  int heartbeats();
  // POST /v1/terminal-bridge/messages {"bridge": id(), "messages": messages}.
  Response post(const nlohmann::json& messages);
  // The same with any bridge id, or any raw body.
  Response post_as(const std::string& bridge, const nlohmann::json& messages);
  Response post_raw(const std::string& body);
  // Stops reading and drops the connection.
  void close();

 private:
  void follow(std::stop_token stop);

  const StartedServer& s_;
  std::mutex mu_;
  std::condition_variable seen_;
  std::vector<Event> events_;
  int heartbeats_ = 0;
  bool ended_ = false;
  int fd_ = -1;
  std::jthread follower_;
};

}  // namespace morvalix::testing
