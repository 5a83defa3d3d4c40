// The runner link's network side, apart from the hub's frame logic: each
// accepted WebSocket with its reader, writer and heartbeat on the
// connection's executor. The hub sees a connection only through Conn, so
// Beast's templates compile in link.cpp alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/contract/frames.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/relay/delivery/delivery.h"

namespace morvalix::relay {

// A one-shot signal that any thread may wait for.
class Signal {
 public:
  void fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }
  bool wait_for(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// One message of the runner: a decoded frame, or the head of one whose content
// does not decode (`refused` says why), to be counted and given up on like a
// frame its handler refuses.
struct Received {
  contract::InboundFrame frame;
  std::string refused;
  std::string event_text;  // of a refused event frame
};

// Received frames of one connection, in arrival order, bounded.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}
  // False when full; the frame is left untouched then.
  bool try_push(Received& f) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return true;  // nobody takes frames any more
      if (q_.size() >= capacity_) return false;
      q_.push_back(std::move(f));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<Received> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    auto f = std::move(q_.front());
    q_.pop_front();
    return f;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Received> q_;
  std::size_t capacity_;
  bool closed_ = false;
};

struct Instance;

// One accepted WebSocket as the hub's frame logic sees it. Members marked
// "life" are touched under the hub's life mutex.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(std::size_t capacity) : frames(capacity) {}
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  FrameQueue frames;

  // life
  std::shared_ptr<Instance> instance;
  std::shared_ptr<delivery::Ack> ack;
  bool writer_started = false;

  // Closes the socket at once, without a closing handshake. Any thread.
  virtual void close_now() = 0;
  // Writes one message (a frame or an ack) after those queued before it. Any thread.
  virtual void send(std::string text, std::function<void(bool)> done_cb) = 0;
  // Writes and waits for the write (at most the write timeout, 10 s).
  bool send_wait(std::string text);
  // Gives the command writer the queue it writes from. Any thread.
  virtual void start_writer(std::shared_ptr<delivery::Commands> commands) = 0;
  // Command writer: writes each pending command once on this connection.
  // Any thread; the work happens on the connection's executor.
  virtual void wake() = 0;
  // The frame processor is done with the connection. Its own thread.
  virtual void processor_finished() = 0;
};

struct LinkOptions {
  std::size_t queue_capacity = 0;
  delivery::Duration ping_every{};
  delivery::Duration ping_timeout{};
};

struct LinkHooks {
  // Before the upgrade is answered: the hub takes the connection over.
  std::function<void(const std::shared_ptr<Conn>&)> opened;
  // The reader stopped: the connection takes no more frames.
  std::function<void(const std::shared_ptr<Conn>&)> ended;
};

// Runs a connection taken from the HTTP server as a runner link on its own
// executor: the WebSocket upgrade, then the reader and the heartbeat until the
// link ends. The hooks, and what they hold, live until the session is over.
void serve(std::unique_ptr<http::Hijacked> taken, LinkOptions opts, LinkHooks hooks);

}  // namespace morvalix::relay
