/*
 * Reads a server's event stream on a background thread and keeps the parsed events for a test to
 * wait on. The thread appends under one mutex and signals a condition variable; the waiting calls
 * search the kept list, so an event that came before the wait is found too. Messages go the other
 * way as separate requests, normally with the id taken from the "hello" event. The server object
 * is held by reference and must outlive this one.
 */
#include "tests/support/terminal_bridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/http_client.h"
#include "tests/support/patience.h"

namespace morvalix::testing {

using nlohmann::json;
using namespace std::chrono_literals;

TerminalBridge::TerminalBridge(const StartedServer& s) : s_(s) {
  // Started in the body, when the members the thread uses have been constructed.
  follower_ = std::jthread([this](std::stop_token stop) { follow(stop); });
}

TerminalBridge::~TerminalBridge() { close(); }

void TerminalBridge::close() {
  follower_.request_stop();
  {
    std::lock_guard lock(mu_);
    // Wakes a blocked poll or read. The thread sets fd_ to -1 under this lock before its
    // connection goes away, so a descriptor seen here still belongs to it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  if (follower_.joinable()) follower_.join();
}

void TerminalBridge::follow(std::stop_token stop) {
  Conn conn(s_.addr);
  {
    std::lock_guard lock(mu_);
    fd_ = conn.fd();
  }
  conn.send("GET /v1/terminal-bridge HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s_.token + "\r\n\r\n");
  std::string buf;
  bool head = true;
  while (!stop.stop_requested()) {
    pollfd p{conn.fd(), POLLIN, 0};
    // The 100 ms bound lets the loop notice a stop request even if close() ran before fd_ was set.
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(conn.fd(), chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (head) {
      const auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      buf.erase(0, end + 4);
      head = false;
    }
    // The body is chunked; chunk size lines are skipped, each frame ends in
    // a blank line within the data.
    for (;;) {
      const auto end = buf.find("\n\n");
      if (end == std::string::npos) break;
      std::string frame = buf.substr(0, end);
      buf.erase(0, end + 2);
      Event e;
      bool heartbeat = false;
      std::size_t pos = 0;
      // The last line has no line feed, hence "<=" and the end set to the size: for "a\nb", pos
      // goes 0, 2, 4 and the loop ends.
      while (pos <= frame.size()) {
        auto nl = frame.find('\n', pos);
        if (nl == std::string::npos) nl = frame.size();
        std::string line = frame.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A frame may begin with "\r\n1a\r\n" left from the chunking; the empty line and "1a"
        // match no prefix and fall through.
        if (line.starts_with("event: ")) e.name = line.substr(7);
        else if (line.starts_with("data: ")) e.data = json::parse(line.substr(6), nullptr, false);
        else if (line == ": hb") heartbeat = true;
      }
      std::lock_guard lock(mu_);
      if (heartbeat) ++heartbeats_;
      if (!e.name.empty()) events_.push_back(std::move(e));
      seen_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Set however the loop ended, close() included, so waiters return at once instead of using up
  // their limit.
  ended_ = true;
  fd_ = -1;
  seen_.notify_all();
}

std::string TerminalBridge::id(std::chrono::milliseconds limit) {
  auto hello = next("hello", 1, limit);
  return hello.data.is_object() ? hello.data.value("bridge", "") : "";
}

TerminalBridge::Event TerminalBridge::next(const std::string& name, std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  Event found;
  seen_.wait_for(lock, patient(limit), [&] {
    // Each wakeup counts again from the first event kept: with hello, op, op, asking for the
    // second "op" finds the third entry.
    std::size_t count = 0;
    for (const auto& e : events_) {
      if (e.name == name && ++count == n) {
        found = e;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::vector<TerminalBridge::Event> TerminalBridge::events() {
  std::lock_guard lock(mu_);
  return events_;
}

bool TerminalBridge::ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return seen_.wait_for(lock, patient(limit), [&] { return ended_; });
}

int TerminalBridge::heartbeats() {
  std::lock_guard lock(mu_);
  return heartbeats_;
}

// Waits for the "hello" event first; if none comes, the batch is posted with an empty bridge id.
Response TerminalBridge::post(const json& messages) { return post_as(id(), messages); }

Response TerminalBridge::post_as(const std::string& bridge, const json& messages) {
  return post_raw(json{{"bridge", bridge}, {"messages", messages}}.dump());
}

Response TerminalBridge::post_raw(const std::string& body) {
  return s_.call("POST", "/v1/terminal-bridge/messages", body);
}

}  // namespace morvalix::testing
