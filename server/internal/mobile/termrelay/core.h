// The relay's shared state and the pieces both ends use: the byte-bounded
// queue, the phone request reader and the bridge message reader. Kept apart
// from termrelay.h so the tests can reach them; nothing else includes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/internal/mobile/termattention/termattention.h"
#include "server/internal/store/settings_types.h"

namespace morvalix::mobile::termrelay {

inline constexpr std::size_t kQueueLimit = 1u << 20;
inline constexpr std::size_t kMaxBatch = 4u << 20;
inline constexpr std::size_t kMaxPhoneFrame = 1u << 20;
inline constexpr std::size_t kMaxReq = 64;        // code points
inline constexpr std::size_t kMaxInput = 16384;   // bytes once decoded
inline constexpr std::int64_t kMaxTermSize = 1000;
inline constexpr std::chrono::seconds kTimeout{10};
inline constexpr std::chrono::seconds kWriteTimeout{10};
inline constexpr std::chrono::seconds kHeartbeat{15};
inline constexpr std::chrono::seconds kWriteWatch{1};
inline constexpr int kCloseOverflow = 4408;
inline constexpr int kCloseViewOff = 4403;

// Encoded messages waiting for one consumer. The byte count covers the
// queued messages and the one being written, so a consumer that stalls
// mid-write still holds the producers back. The wake-up has one slot: any
// number of nudges before the consumer looks count as one.
class Queue {
 public:
  explicit Queue(std::size_t limit) : limit_(limit) {}
  // Refuses (false, nothing queued) when the message would pass the limit.
  // Without `wake` the consumer is left to be woken by the caller.
  bool push(std::string b, bool wake = true);
  // The oldest message; the byte count keeps it until sent().
  std::optional<std::string> pop();
  // The write of a popped message of n bytes has ended.
  void sent(std::size_t n);
  std::size_t bytes();
  // Wakes the consumer without a message (a close asked for, the bridge
  // dropped, the client gone).
  void nudge();
  // For a consumer on a thread: true when nudged before the deadline; the
  // nudge is used up.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  // For a consumer on an event loop: called on every nudge instead.
  void on_nudge(std::function<void()> hook);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t limit_;
  std::size_t bytes_ = 0;
  std::deque<std::string> items_;
  bool ready_ = false;
  std::function<void()> hook_;
};

// One phone request as the link read it.
struct Request {
  std::string req;   // the phone's own id; set whenever "req" was a string
  std::string op;
  // "op" and the operation's argument members that were present, each as
  // its compact JSON text.
  std::map<std::string, std::string> fields;
  std::string code;  // the first failed check; empty when the request is good
};
Request DecodeRequest(std::string_view frame);
bool NeedsTyping(std::string_view op);

// One posted bridge message, checked.
struct Message {
  std::string req;
  bool has_ok = false;
  bool ok = false;
  std::string result;  // raw JSON
  std::string code;
  std::string viewer;
  std::string event;
  std::vector<termattention::Item> items;
  // Every member with its raw text, the last of a repeated name kept; views
  // into the posted body, which outlives the batch.
  std::map<std::string, std::string_view> fields;
};
struct Batch {
  std::string bridge;
  std::vector<Message> messages;
  // Every message passed its checks; one that did not fails the whole batch.
  bool valid = true;
};
// Nothing when the body is not one batch object (syntax, a second value, a
// missing or null list).
std::optional<Batch> DecodeBatch(std::string_view body);

// A random version 4 UUID in its 36-character form.
std::string NewUUID();

// One connected phone link as the relay sees it.
struct PhoneLink {
  virtual ~PhoneLink() = default;
  // Set once, when the relay registers the link.
  std::string id;
  Queue queue{kQueueLimit};
  // The first close code asked for wins; 0 while none is.
  std::atomic<int> closing{0};
  void stop(int code) {
    int none = 0;
    if (closing.compare_exchange_strong(none, code)) queue.nudge();
  }
  // Queues for the link; a refusal asks for 4408.
  void send(std::string b, bool wake = true) {
    if (!queue.push(std::move(b), wake)) stop(kCloseOverflow);
  }
  // Wakes the writers of `links` (messages were queued for them without a
  // wake-up), for a batch that reaches many links at once: one hand-over to
  // their event loop instead of one per link.
  virtual void wake_together(std::vector<std::shared_ptr<PhoneLink>> links) {
    for (const auto& l : links) l->queue.nudge();
  }
  // When the write in progress began (steady clock ticks); 0 while none is.
  std::atomic<std::int64_t> write_since{0};
  // Ends the connection at once: its write took too long.
  virtual void cut() {}
};

struct Bridge {
  std::string id;
  Queue queue{kQueueLimit};
  bool done = false;  // under Core::mu
};

struct Pending {
  std::string viewer;
  std::string req;
  std::shared_ptr<Bridge> bridge;
};

// Everything the relay holds, shared with the phone links' tasks so that a
// task ending late still finds it.
struct Core {
  explicit Core(store::MobileSettings s);
  ~Core();

  std::mutex mu;
  store::MobileSettings settings;
  std::shared_ptr<Bridge> bridge;
  std::map<std::string, std::shared_ptr<PhoneLink>> phones;
  std::map<std::string, std::shared_ptr<Pending>> pending;
  std::uint64_t sequence = 0;
  std::chrono::steady_clock::duration timeout = kTimeout;
  std::vector<termattention::Item> attention;
  std::function<void(const termattention::Item&)> notify;

  // Operation deadlines, earliest first; the sweeper answers "timeout" for
  // those still pending when theirs passes.
  std::multimap<std::chrono::steady_clock::time_point, std::pair<std::string, std::weak_ptr<Pending>>> deadlines;
  std::condition_variable_any deadline_cv;
  std::jthread sweeper;

  // Every phone link from its hand-over until its session, which joins the
  // link's writer, has ended. Closing cuts them all and waits until none is
  // left; later links are refused. Under tasks_mu.
  std::mutex tasks_mu;
  std::condition_variable tasks_cv;
  std::map<std::uint64_t, std::weak_ptr<PhoneLink>> sessions;
  std::uint64_t last_session = 0;
  bool closed = false;
  // 0 once closing has begun.
  std::uint64_t beginSession(const std::shared_ptr<PhoneLink>& link);
  void endSession(std::uint64_t key);
  void closeSessions();

  // With mu held.
  std::shared_ptr<Bridge> newBridgeLocked();
  void dropBridgeLocked(std::shared_ptr<Bridge> b);
  bool publishLocked(std::string_view event, std::string data);
  void broadcastLocked(const std::string& encoded);
  std::string bridgeEventLocked() const;
  std::string permissionLocked(std::string_view op) const;
  void finishLocked(const std::string& id, const std::shared_ptr<Pending>& p, bool ok, std::string_view value);
  void replaceAttentionLocked(std::vector<termattention::Item> items);
  void deliverLocked(Batch& batch);

  void dropBridge(const std::shared_ptr<Bridge>& b);
  void forward(const std::shared_ptr<PhoneLink>& link, Request req);
  void setSettings(store::MobileSettings s);
  // Registers a new link of the device under its id "<device>:<n>", its
  // first message the bridge's state; asks it to close at once when viewing
  // was switched off meanwhile.
  void addPhone(const std::string& device_id, const std::shared_ptr<PhoneLink>& link);
  void removePhone(const std::shared_ptr<PhoneLink>& link);
  std::vector<termattention::Item> attentionList();

 private:
  void sweep(std::stop_token stop);
};

// {"req":req,"ok":false,"code":code}
std::string FailureAnswer(std::string_view req, std::string_view code);

}  // namespace morvalix::mobile::termrelay
