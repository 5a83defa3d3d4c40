// Reliable delivery on the runner link, as the relay drives it: the command
// queue of one runner instance (Commands: cids, receipts, expiry), the
// acknowledgement batcher of one connection (Ack) and the grace timer (Grace).
// They wrap the link's own rules (common/contract/delivery.h) with a mutex and
// the injected Clock; sending and failure are functions they are given.
// Commands and Ack guard themselves; hooks and sends run after their mutex is
// released. Grace has no lock: its owner calls it under its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/delivery.h"
#include "common/error/error.h"
#include "server/internal/relay/delivery/clock.h"

namespace morvalix::relay::delivery {

using namespace std::chrono_literals;

// One queued command: kind, cid, run_id, request_id, task_id and the frame
// text (`text`) written to the runner.
using Command = contract::CommandQueue::Pending;

inline constexpr auto kReceiptTimeout = 15s;  // "run.start"
// Every other command gives up after this, so commands a runner never
// receipts cannot fill the queue for the life of its instance.
inline constexpr auto kCommandLifetime = 10min;
inline constexpr auto kAckDelay = contract::kAckDelay;
inline constexpr std::size_t kAckBatch = contract::kAckBatchFrames;

class Commands : public std::enable_shared_from_this<Commands> {
 public:
  using Expired = std::function<void(const Command&)>;
  static std::shared_ptr<Commands> New(std::shared_ptr<Clock> clock, Expired expired,
                                       Duration lifetime = kCommandLifetime);

  // Gives the frame a fresh cid and queues it; ErrQueueUnavailable when the
  // queue is closed or holds 4096 commands.
  Result<Command> Add(std::string_view frame_json);
  // The pending command with this cid, taken off the queue (its timer stopped).
  std::optional<Command> Take(const std::string& cid);
  // Pending commands in queue order.
  std::vector<Command> List();
  // Drops every pending command without calling `expired`; later Adds fail.
  void Close();

  Commands(std::shared_ptr<Clock> clock, Expired expired, Duration lifetime);

 private:
  void expire(const std::string& cid);

  std::shared_ptr<Clock> clock_;
  Expired expired_;
  Duration lifetime_;
  std::mutex mu_;
  contract::CommandQueue queue_;
  std::map<std::string, std::shared_ptr<Timer>> timers_;
};

class Ack : public std::enable_shared_from_this<Ack> {
 public:
  using Send = std::function<void(std::uint64_t upto)>;
  static std::shared_ptr<Ack> New(std::shared_ptr<Clock> clock, Send send);

  // Reports an applied (or repeated) tseq: one ack of the highest reported
  // value goes out 200 ms after the first report of a batch, or at once at 64.
  void Applied(std::uint64_t tseq);
  // Nothing is sent after Close; unsent reports are dropped.
  void Close();

  Ack(std::shared_ptr<Clock> clock, Send send);

 private:
  void flush(std::uint64_t generation);

  std::shared_ptr<Clock> clock_;
  Send send_;
  std::mutex mu_;
  contract::AckBatcher batch_;
  std::shared_ptr<Timer> timer_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
};

class Grace {
 public:
  Grace(std::shared_ptr<Clock> clock, Duration duration) : clock_(std::move(clock)), duration_(duration) {}
  void Start(std::function<void()> expired) { After(duration_, std::move(expired)); }
  void After(Duration d, std::function<void()> expired);
  void Stop();

 private:
  std::shared_ptr<Clock> clock_;
  Duration duration_;
  std::shared_ptr<Timer> timer_;
};

}  // namespace morvalix::relay::delivery
