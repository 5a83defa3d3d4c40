// The event bus: the one path by which the server stores, applies and fans
// out event envelopes. Appends from any number of threads are group-committed
// without a thread of the bus's own: the caller that finds the bus idle
// commits up to kMaxBatch queued appends in one store step, runs each stored
// envelope's apply callback, fans it out, delivers the results, and hands the
// committer role to the caller now first in the queue.
//
// Locks: `mu_` is held for the whole of every commit (store, callbacks,
// fan-out) and for every change of the subscriber registry; `queue_mu_`
// guards only the call queue and the in-flight flag. The two are never held
// together. Commit callbacks run on the committer's thread under `mu_`: they
// must not subscribe, close or read history through the bus, and their
// appends fail with ErrSynchronousAppend.
//
// Lifetime: one bus per server, built over the event store before any service
// and installed as the database handle's memory writer; it must outlive every
// subscription taken from it (stop the HTTP server and the subscribing
// services first).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/replay/history/history.h"
#include "server/internal/replay/log.h"
#include "server/internal/store/db/db.h"

namespace morvalix::replay {

inline constexpr Sentinel ErrSynchronousAppend{"synchronous replay append from callback"};
inline constexpr Sentinel ErrInvalidEventPage{"invalid_event_page"};
inline constexpr Sentinel ErrHistoryUnsupported{"history_unsupported"};

// The most appends one store step takes.
inline constexpr std::size_t kMaxBatch = 256;
// The deadline of one store step, independent of the callers.
inline constexpr auto kPersistTimeout = std::chrono::seconds(5);
// Room in each subscriber's queue; a subscriber whose queue is full at a
// fan-out is dropped.
inline constexpr std::size_t kQueueCapacity = 256;
// Backlogs and histories are read in pages of this many envelopes.
inline constexpr std::int64_t kPageLimit = 5000;
// The recent-history scope covers threads active within this window.
inline constexpr auto kRecentWindow = std::chrono::hours(24);

// A subscriber's live queue. The bus is its only writer, the consumer its
// only reader; it ends (closed) when the bus drops the subscriber or Close
// runs, after the envelopes already queued have been received.
class EventQueue {
 public:
  enum class Status { event, closed, timeout, stopped };

  // Waits for the next envelope until `deadline`, or until `stop` is requested.
  Status Receive(contract::Envelope& out, std::stop_token stop, std::chrono::steady_clock::time_point deadline);
  // The next envelope without waiting; nothing when empty.
  std::optional<contract::Envelope> TryReceive();
  bool closed() const;
  std::size_t size() const;

 private:
  friend class Buffer;
  enum class Push { queued, queued_wake, full };
  // Queues without waking: queued_wake tells the caller to wake() the
  // sleeping reader once it has finished its fan-out.
  Push try_push(const std::shared_ptr<const contract::Envelope>& e);
  void wake();
  void close();

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // Shared by every queue the envelope was fanned out to; each reader copies
  // its own on its own thread, so a fan-out costs one pointer per subscriber.
  std::deque<std::shared_ptr<const contract::Envelope>> items_;
  int waiting_ = 0;         // readers asleep in Receive
  bool wake_owed_ = false;  // a pusher will wake the sleeping reader
  bool closed_ = false;
};

// What a consumer gets: a compacted backlog in cursor order, the recent scope
// (recent-history subscriptions only), then live envelopes in Events. The
// consumer calls Close once it stops reading (the destructor does too);
// Close is idempotent and may be called from any thread.
struct Subscription {
  std::vector<contract::Envelope> Backlog;
  std::optional<history::Scope> Scope;
  std::shared_ptr<EventQueue> Events;
  std::function<void()> Close;

  Subscription() = default;
  Subscription(Subscription&& o) noexcept
      : Backlog(std::move(o.Backlog)),
        Scope(std::move(o.Scope)),
        Events(std::move(o.Events)),
        Close(std::exchange(o.Close, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      if (Close) Close();
      Backlog = std::move(o.Backlog);
      Scope = std::move(o.Scope);
      Events = std::move(o.Events);
      Close = std::exchange(o.Close, nullptr);
    }
    return *this;
  }
  ~Subscription() {
    if (Close) Close();
  }
};

struct AppendResult {
  contract::Envelope Envelope;
  bool Stored = false;
};

class Buffer final : public store::db::MemoryWriter {
 public:
  using Apply = std::function<void(const contract::Envelope&)>;
  using Clock = std::function<timefmt::Time()>;

  // The bus over `log`, which must outlive it. `clock` gives the time the
  // recent-history window is measured from.
  explicit Buffer(Log& log, Clock clock = timefmt::now);
  ~Buffer() override;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Stores a server-made envelope. A duplicate event_id is not an error:
  // Stored false, server_cursor 0, nothing fanned out.
  Result<AppendResult> AppendOnce(const contract::Envelope& e);
  Result<contract::Envelope> Append(const contract::Envelope& e);
  // Stores a runner event; `apply` (may be empty) runs once with the stored
  // envelope, before any subscriber sees it, only when it was stored.
  Result<AppendResult> AppendRunner(const contract::Envelope& e, Apply apply);
  // The database handle's change hook: `fn` runs as a commit of its own and
  // the envelopes it returns are fanned out in order when it succeeds.
  Result<void> Write(const WriteFn& fn) override;

  // Everything after `after` (0 for all), compacted, then live envelopes.
  Result<Subscription> Subscribe(const Context& ctx, std::int64_t after);
  // With after ≤ 0 and a log that offers scopes: the threads active in the
  // last day in full and a summary of every other thread; otherwise Subscribe.
  Result<Subscription> SubscribeRecent(const Context& ctx, std::int64_t after);

  Result<history::Result> ThreadHistory(const Context& ctx, std::string_view thread);
  Result<history::Result> ThreadHistoryRuns(const Context& ctx, std::string_view thread, int runs);

  // Introspection for tests and the benchmark.
  bool idle() const;
  std::size_t queued() const;
  std::size_t subscribers() const;
  // Store steps taken so far (batches and writes).
  std::uint64_t commits() const { return commits_.load(); }

 private:
  struct Call;
  struct Subscriber {
    std::shared_ptr<EventQueue> queue;
    bool loading = true;
    std::vector<contract::Envelope> pending;
  };
  void fan_out_shared(const std::shared_ptr<const contract::Envelope>& e);

  Result<AppendResult> enqueue(Call& call);
  void commit_next();
  // Both leave in `wake` the readers that their fan-out owes a wake-up.
  void commit_events(std::vector<Call*>& batch, std::vector<std::shared_ptr<EventQueue>>& wake);
  void commit_write(Call& call, std::vector<std::shared_ptr<EventQueue>>& wake);
  std::vector<store::eventbatch::Result> persist(const Context& ctx, const std::vector<Call*>& batch,
                                                 std::optional<Error>& batch_err);
  void fan_out(const contract::Envelope& e);
  void run_callback(const std::function<void()>& fn);

  std::shared_ptr<EventQueue> register_subscriber();
  void unsubscribe(EventQueue* q);
  Subscription make_subscription(std::shared_ptr<EventQueue> q);

  Log& log_;
  Clock clock_;

  mutable std::mutex mu_;  // the bus lock: commits and the subscriber registry
  std::unordered_map<EventQueue*, Subscriber> subs_;
  // Readers to wake once the running commit has fanned out all it stores, so
  // a batch costs each sleeping subscriber one wake-up, not one per envelope.
  // The committer takes the list before it lets go of the bus lock and wakes
  // them after it has handed the committer role on.
  std::vector<std::shared_ptr<EventQueue>> to_wake_;
  std::atomic<std::uint64_t> callback_owner_{0};
  std::atomic<std::uint64_t> commits_{0};

  mutable std::mutex queue_mu_;  // guards pending_ and in_flight_
  std::deque<Call*> pending_;
  bool in_flight_ = false;
};

}  // namespace morvalix::replay
