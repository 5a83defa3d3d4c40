// The thread activity feed: which chat thread started which long-running
// piece of work (team plans, staff runs, UI test flow runs, designs, media
// jobs), the current state of that work as items of the thread, change
// notifications ("activity.changed") for event-stream clients, and the
// clearing of finished items.
//
// The feed keeps no state beyond the origin rows in the database: every
// listing asks a per-kind resolver for the state of each source object.
// Record, List and Clear run on the callers' threads and need no lock; the
// options are read-only after New. Observe runs on the one watch thread that
// Watch starts, so events are handled one at a time in stream order. Stop
// (or the destructor) ends the watch thread; the service must outlive it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/activity/model/model.h"

namespace morvalix::activity {

using model::ErrGone;
using model::Item;
using model::Key;
using model::List;
using model::Progress;
using model::Record;
using model::State;

inline constexpr Sentinel ErrKind{"activity_kind_invalid"};
inline constexpr Sentinel ErrScope{"activity_scope_invalid"};

// The event type of change notifications.
inline constexpr std::string_view kChangedType = "activity.changed";
// A finished item stays listed this long after its last update.
inline constexpr auto kFinishedVisible = std::chrono::hours(1);
// How often the watch thread looks at its context while the queue is quiet.
inline constexpr auto kWatchPoll = std::chrono::milliseconds(200);
// Resubscribing after the bus dropped the feed backs off from the first
// delay, doubling up to the last, and tries until the watch stops.
inline constexpr auto kResubscribeFirst = std::chrono::milliseconds(100);
inline constexpr auto kResubscribeMax = std::chrono::seconds(30);

// Reads the state of one origin; ErrGone when the source object is gone.
using Resolver = std::function<Result<State>(const Context&, const Record&)>;

// The chat activity store as the feed uses it.
class OriginStore {
 public:
  virtual ~OriginStore() = default;
  virtual Result<std::vector<activity::Record>> Native(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<std::vector<activity::Record>> Origins(const Context& ctx, const Key& key) = 0;
  // The not-found error of a missing plan is db ErrNoRows; IsMissing tells it.
  virtual Result<activity::Record> PlanOrigin(const Context& ctx, const std::string& plan_id) = 0;
  virtual bool IsMissing(const Error& err) const = 0;
  virtual Result<std::int64_t> Cursor(const Context& ctx) = 0;
  virtual Result<void> Record(const Context& ctx, const activity::Record& rec) = 0;
  virtual Result<std::string> Project(const Context& ctx, const std::string& thread_id) = 0;
  virtual Result<std::vector<activity::Record>> List(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<void> Clear(const Context& ctx, const std::string& thread_id,
                             const std::vector<activity::Record>& records) = 0;
};

// The event bus as a publisher: stores the envelope and gives it back stored.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual Result<contract::Envelope> Append(const contract::Envelope& env) = 0;
};

// One subscription to the event bus: a backlog in cursor order, then live
// envelopes from Receive until it reports closed (the bus dropped us).
struct Subscription {
  enum class Status { event, closed, timeout, stopped };
  using ReceiveFn = std::function<Status(contract::Envelope& out, std::stop_token stop,
                                         std::chrono::steady_clock::time_point deadline)>;

  std::vector<contract::Envelope> Backlog;
  ReceiveFn Receive;
  std::function<void()> Close;
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  // The envelopes stored after `after`, then live ones.
  virtual Result<Subscription> Subscribe(const Context& ctx, std::int64_t after) = 0;
};

struct Options {
  std::shared_ptr<OriginStore> Store;
  std::map<std::string, Resolver, std::less<>> Resolvers;
  std::shared_ptr<activity::Publisher> Publisher;  // none: notifications are skipped
  std::function<timefmt::Time()> Now;              // none: the system clock
  // Back-off of resubscription; tests shorten it.
  std::chrono::milliseconds ResubscribeFirst = kResubscribeFirst;
  std::chrono::milliseconds ResubscribeMax = kResubscribeMax;
};

class Service {
 public:
  // Copies the options (and so the resolver table); fills in the clock.
  static std::unique_ptr<Service> New(Options opts);
  explicit Service(Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Stores an origin (an existing row stays as it is) and notifies its thread.
  Result<void> Record(const Context& ctx, const activity::Record& rec);
  // Reacts to one event of the bus: notifies every thread that started the
  // changed work.
  Result<void> Observe(const Context& ctx, const contract::Envelope& env);
  // The visible items of the thread ("thread") or its project ("project").
  Result<activity::List> List(const Context& ctx, const std::string& thread_id, const std::string& scope);
  // Hides the thread's finished items and notifies the thread.
  Result<void> Clear(const Context& ctx, const std::string& thread_id);
  // Follows the bus from the store's highest cursor on a thread of its own
  // until ctx ends or Stop. Fails when the first subscription fails.
  Result<void> Watch(const Context& ctx, std::shared_ptr<EventSource> source);
  // Ends the watch thread and waits for it; idempotent.
  void Stop();

 private:
  Result<std::vector<activity::Record>> records(const Context& ctx, const std::string& thread_id,
                                                std::string* project);
  Result<std::vector<Item>> resolve(const Context& ctx, const std::vector<activity::Record>& records);
  Result<void> changed(const std::string& project_id, const std::string& thread_id);
  void watch(std::stop_token stop, Context ctx, std::shared_ptr<EventSource> source, Subscription sub,
             std::int64_t cursor);
  void observe(const Context& ctx, const contract::Envelope& env);
  // Waits d or until stop; false when stopped.
  bool pause(std::stop_token stop, const Context& ctx, std::chrono::milliseconds d);

  const Options opts_;
  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;
  std::jthread watcher_;
};

}  // namespace morvalix::activity
