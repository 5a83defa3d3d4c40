// Delivery rules of the runner link as plain classes both programs drive from
// their own loops (no I/O, time through an injected clock):
//   runner: Outbox (tseq numbering, limits, acknowledgement), ReceiptMemory
//           (the last 4096 receipted cids), welcome/ack checks;
//   server: AppliedSequence (apply each tseq once), AckBatcher (one "ack"
//           after 200 ms or 64 due acknowledgements), CommandQueue (cids,
//           4096 waiting commands, the 15 s receipt limit of a run start).
// Outbox guards itself with a mutex (the transport's tasks share it); the
// other classes belong to one loop each and are not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/contract/commands.h"
#include "common/contract/frames.h"
#include "common/error/error.h"

namespace morvalix::contract {

using SteadyClock = std::chrono::steady_clock;
using Now = std::function<SteadyClock::time_point()>;

inline constexpr std::size_t kOutboxMaxFrames = 10000;
inline constexpr std::size_t kOutboxMaxBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kRememberedReceipts = 4096;
inline constexpr std::size_t kMaxWaitingCommands = 4096;
inline constexpr std::size_t kAckBatchFrames = 64;
inline constexpr auto kAckDelay = std::chrono::milliseconds(200);
inline constexpr auto kRunStartReceiptTimeout = std::chrono::seconds(15);

inline constexpr Sentinel ErrTseqExhausted{"runner: transport sequence exhausted"};
inline constexpr Sentinel ErrOutboxFull{"runner: outbox overflow; cancelling active work"};
inline constexpr Sentinel ErrFrameTooLarge{"runner: outbound frame exceeds link frame limit"};
inline constexpr Sentinel ErrOutboxClosed{"runner: outbox closed"};
inline constexpr Sentinel ErrMissingTseq{"missing transport sequence"};
inline constexpr Sentinel ErrQueueUnavailable{"runner command queue unavailable"};

// ---- runner ----

class Outbox {
 public:
  struct Frame {
    std::uint64_t tseq;
    std::string text;  // with tseq
  };

  explicit Outbox(std::size_t max_frames = kOutboxMaxFrames, std::size_t max_bytes = kOutboxMaxBytes);

  // Numbers a serialised frame and stores it until acknowledged. The number
  // is consumed only when the frame is stored. A frame over the link's frame
  // limit is refused alone; a full outbox marks itself overflowed.
  Result<std::uint64_t> insert(std::string_view frame);
  // Drops every frame up to upto; false (and nothing changes) when upto is
  // beyond the last assigned tseq.
  bool ack(std::uint64_t upto);
  // Stored frames with tseq above after, in tseq order.
  std::vector<Frame> frames_after(std::uint64_t after) const;
  void close();

  std::uint64_t last_tseq() const;
  std::uint64_t acked() const;
  std::size_t size() const;
  std::size_t bytes() const;
  bool overflowed() const;

 private:
  mutable std::mutex mu_;
  std::deque<Frame> frames_;
  std::size_t bytes_ = 0;
  std::uint64_t last_ = 0;
  std::uint64_t acked_ = 0;
  bool overflowed_ = false;
  bool closed_ = false;
  std::size_t max_frames_;
  std::size_t max_bytes_;
};

// The last receipted cids with their status; the oldest is forgotten first.
class ReceiptMemory {
 public:
  explicit ReceiptMemory(std::size_t capacity = kRememberedReceipts) : capacity_(capacity) {}
  std::optional<Status> find(const std::string& cid) const;
  void remember(const std::string& cid, Status s);
  std::size_t size() const { return order_.size(); }

 private:
  std::size_t capacity_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, Status> status_;
};

// Whether the runner takes a welcome while it waits for one: the instance
// must be its own and acked_tseq not beyond its last assigned tseq.
bool welcome_acceptable(const Welcome& w, std::string_view instance_id, std::uint64_t last_tseq);

// ---- server ----

inline constexpr Sentinel ErrMissingResume{"missing resume"};
inline constexpr Sentinel ErrInstanceChanged{"instance changed within connection"};

// The server's check of a hello: a non-empty instance_id and a resume record,
// and the same instance as the one already attached to the connection.
Result<void> check_hello(const InboundFrame& f, const std::optional<std::string>& attached_instance);

// Highest applied tseq of one runner instance.
class AppliedSequence {
 public:
  enum class Check { apply, duplicate };
  // Missing or 0: ErrMissingTseq. Above the highest applied: apply. Else a
  // duplicate, answered with an ack of the highest applied.
  Result<Check> check(std::uint64_t tseq) const;
  void applied(std::uint64_t tseq);
  std::uint64_t highest() const { return highest_; }

 private:
  std::uint64_t highest_ = 0;
};

// Batches due acknowledgements: one ack of the highest due value 200 ms after
// the first due one, or at once when 64 are due.
class AckBatcher {
 public:
  explicit AckBatcher(Now now = SteadyClock::now) : now_(std::move(now)) {}
  // Records a due acknowledgement; returns the ack to write now when the batch is full.
  std::optional<Ack> due(std::uint64_t upto);
  // When the loop should call flush() next (nullopt: nothing due).
  std::optional<SteadyClock::time_point> deadline() const;
  // The ack to write when the batch's time has come.
  std::optional<Ack> flush();
  // Stops batching; nothing is written after it.
  void close() { closed_ = true; }

 private:
  Ack take();
  Now now_;
  std::optional<SteadyClock::time_point> first_;
  std::size_t count_ = 0;
  std::uint64_t upto_ = 0;
  bool closed_ = false;
};

// A fresh cid: 16 random bytes as 32 lowercase hex digits.
std::string new_cid();

// The delivery text of a command: its members decoded as a map, cid set
// (replacing any), and encoded again, top-level keys ascending, nested
// values as written. Ends with a line feed like every server frame.
Result<std::string> encode_delivery(std::string_view command_json, std::string_view cid);

class CommandQueue {
 public:
  struct Pending {
    std::string cid;
    std::string kind;
    std::string run_id;
    std::string request_id;
    std::string task_id;
    std::string text;  // the delivery
    std::optional<SteadyClock::time_point> expires;  // run.start only
  };

  explicit CommandQueue(Now now = SteadyClock::now, std::function<std::string()> cids = new_cid)
      : now_(std::move(now)), cids_(std::move(cids)) {}

  // Queues an encoded command with a fresh cid.
  Result<Pending> add(std::string_view command_json);
  std::optional<Pending> take(const std::string& cid);
  // Waiting commands in queue order.
  const std::deque<Pending>& list() const { return queue_; }
  // Run starts whose receipt did not come within 15 s leave the queue.
  std::vector<Pending> expire();
  std::optional<SteadyClock::time_point> next_expiry() const;
  void close();
  bool closed() const { return closed_; }

 private:
  Now now_;
  std::function<std::string()> cids_;
  std::deque<Pending> queue_;
  bool closed_ = false;
};

}  // namespace morvalix::contract
