// Push notices to paired phones: something waits for the user (a run asks
// for a permission or for input, a plan has a question or needs a
// decision, a chat run finished, a desktop terminal waits, a post waits for
// review). The notifier follows the event bus from the cursor it finds at
// start, classifies each envelope, takes further notices from the terminal
// relay and the post store, drops repeats by key and queues the rest for
// one sending task; the Expo sender delivers each to every phone that
// registered a text for its kind. Requests carry titles, kinds and ids only,
// never event text: the phone's own texts are the bodies.
//
// Threads: Run's loop and the sending task it starts; Notify from any
// thread (the relay calls it under its own lock), taking only `mu_` and the
// queue's lock, never waiting. The Reader and the Expo sender hold no state
// of their own beyond their sources.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/curlutil/curlutil.h"
#include "server/internal/mobile/devices/devices.h"
#include "server/internal/mobile/termattention/termattention.h"
#include "server/internal/store/plan_types.h"
#include "server/internal/store/team_types.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::mobile::push {

inline constexpr Sentinel ErrTicketCount{"expo_ticket_count_invalid"};

inline constexpr std::size_t kQueueSize = 64;
inline constexpr std::size_t kRememberedKeys = 2048;
inline constexpr std::size_t kBatchSize = 100;
inline constexpr std::size_t kMaxAnswer = 1 << 20;
inline constexpr auto kRequestTimeout = std::chrono::seconds(10);
inline constexpr auto kResubscribeAfter = std::chrono::seconds(1);
inline constexpr std::string_view kDefaultExpoBase = "https://exp.host";
inline constexpr std::string_view kSendPath = "/--/api/v2/push/send";

struct Data {
  std::string Kind;  // "approval", "input", "question", "decision", "done", "turn" or "post"
  std::string ProjectID;
  std::string ThreadID;
  std::string RunID;
  std::string RequestID;
  std::string PlanID;
  std::string TerminalID;
  std::string PostID;
  bool operator==(const Data&) const = default;
};
// "kind" always; every other member only when non-empty.
void write_json(json::Writer& w, const Data& d);

struct Notice {
  std::string Key;  // empty: no notice
  std::string Title;
  push::Data Data;
  bool operator==(const Notice&) const = default;
};

// The notice of a desktop terminal that waits for the user.
Notice Terminal(const termattention::Item& item);
// The notice of a post that waits for review.
Notice Post(const std::string& project_id, const std::string& post_id);

// ---- the classifier's sources ----

class TargetReader {
 public:
  virtual ~TargetReader() = default;
  virtual Result<store::ThreadTarget> Target(const Context& ctx, const std::string& thread_id) = 0;
};
class PlanReader {
 public:
  virtual ~PlanReader() = default;
  virtual Result<store::Plan> Plan(const Context& ctx, const std::string& plan_id) = 0;
};
class PendingReader {
 public:
  virtual ~PendingReader() = default;
  virtual Result<std::vector<contract::Envelope>> UnfinishedEvents(const Context& ctx) = 0;
};

template <class S>
class TargetsOf final : public TargetReader {
 public:
  explicit TargetsOf(S& s) : s_(s) {}
  Result<store::ThreadTarget> Target(const Context& ctx, const std::string& id) override { return s_.Target(ctx, id); }

 private:
  S& s_;
};
template <class S>
class PlansOf final : public PlanReader {
 public:
  explicit PlansOf(S& s) : s_(s) {}
  Result<store::Plan> Plan(const Context& ctx, const std::string& id) override { return s_.Plan(ctx, id); }

 private:
  S& s_;
};
template <class S>
class PendingOf final : public PendingReader {
 public:
  explicit PendingOf(S& s) : s_(s) {}
  Result<std::vector<contract::Envelope>> UnfinishedEvents(const Context& ctx) override {
    return s_.UnfinishedEvents(ctx);
  }

 private:
  S& s_;
};

// What classification looked up for one envelope.
struct Facts {
  std::string ThreadKind;
  std::string ProjectTitle;
  std::optional<store::Plan> Plan;
  std::vector<contract::Envelope> Events;  // unfinished runs, for a plan blocked on a permission
};

class Reader {
 public:
  Reader(TargetReader& threads, PlanReader& plans, PendingReader& events)
      : threads_(threads), plans_(plans), events_(events) {}
  // The envelope's notice, one with an empty key when it needs none. A
  // failed thread lookup is no error (the notice is titled by project id).
  Result<Notice> Classify(const Context& ctx, const contract::Envelope& e);

 private:
  TargetReader& threads_;
  PlanReader& plans_;
  PendingReader& events_;
};

// Whether a permission request of the plan is still open among the
// envelopes of unfinished runs (in cursor order); `detail` is the plan's
// decision detail, which may name the request.
bool PendingPermission(const std::string& plan_id, const std::string& detail,
                       const std::vector<contract::Envelope>& events);

// ---- the notifier ----

class CursorReader {
 public:
  virtual ~CursorReader() = default;
  virtual Result<std::int64_t> CurrentCursor(const Context& ctx) = 0;
};
template <class S>
class CursorsOf final : public CursorReader {
 public:
  explicit CursorsOf(S& s) : s_(s) {}
  Result<std::int64_t> CurrentCursor(const Context& ctx) override { return s_.CurrentCursor(ctx); }

 private:
  S& s_;
};

// One subscription to the bus: its backlog after the cursor, then live
// envelopes until it ends.
struct Subscription {
  enum class Status { event, closed, timeout };
  std::vector<contract::Envelope> Backlog;
  std::function<Status(contract::Envelope& out, std::chrono::steady_clock::time_point deadline)> Receive;
  std::function<void()> Close;
};
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual Result<Subscription> Subscribe(const Context& ctx, std::int64_t after) = 0;
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual Result<void> Send(const Context& ctx, const Notice& n) = 0;
};

struct Options {
  CursorReader* Cursors = nullptr;
  Subscriber* Events = nullptr;
  std::function<Result<Notice>(const Context&, const contract::Envelope&)> Classify;
  push::Sender* Sender = nullptr;
};

class Notifier {
 public:
  explicit Notifier(Options opts) : opts_(std::move(opts)) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Follows the bus until `ctx` ends (no error) or the starting cursor
  // cannot be read (that error). Events stored before the call are never
  // notified. The sending task lives as long as the call.
  Result<void> Run(const Context& ctx);
  // Drops an empty or recently seen key, else queues the notice; a full
  // queue drops it (counted), its key remembered all the same. Never waits.
  void Notify(const Notice& n);
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  void consume(const Context& ctx, Subscription& sub, std::int64_t& cursor);
  void enqueue(const Context& ctx, const contract::Envelope& e);
  void send(const Context& ctx);
  // The key is new: remembered, evicting the oldest of kRememberedKeys.
  bool add(const std::string& key);

  Options opts_;
  std::mutex mu_;  // guards keys_, order_, next_
  std::unordered_set<std::string> keys_;
  std::vector<std::string> order_ = std::vector<std::string>(kRememberedKeys);
  std::size_t next_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
  std::mutex queue_mu_;  // guards queue_
  std::condition_variable queue_cv_;
  std::deque<Notice> queue_;
};

// ---- the Expo sender ----

class PushStore {
 public:
  virtual ~PushStore() = default;
  virtual Result<std::vector<devices::PushTarget>> PushTargets(const Context& ctx) = 0;
  virtual Result<void> ClearPush(const Context& ctx, const std::string& id, const std::string& token) = 0;
};
template <class S>
class PushStoreOf final : public PushStore {
 public:
  explicit PushStoreOf(S& s) : s_(s) {}
  Result<std::vector<devices::PushTarget>> PushTargets(const Context& ctx) override { return s_.PushTargets(ctx); }
  Result<void> ClearPush(const Context& ctx, const std::string& id, const std::string& token) override {
    return s_.ClearPush(ctx, id, token);
  }

 private:
  S& s_;
};

class ProjectReader {
 public:
  virtual ~ProjectReader() = default;
  virtual Result<std::vector<store::Project>> Projects(const Context& ctx) = 0;
};
template <class S>
class ProjectsOf final : public ProjectReader {
 public:
  explicit ProjectsOf(S& s) : s_(s) {}
  Result<std::vector<store::Project>> Projects(const Context& ctx) override { return s_.Projects(ctx); }

 private:
  S& s_;
};

class Expo final : public push::Sender {
 public:
  // `base` empty: the public service. Set Projects and TerminalView before
  // the first Send.
  Expo(PushStore& devices, std::string_view base);
  const std::string& url() const { return url_; }
  Result<void> Send(const Context& ctx, const Notice& n) override;

  ProjectReader* Projects = nullptr;
  // Whether terminal notices may go out now; unset allows them.
  std::function<bool()> TerminalView;

 private:
  bool terminal_allowed() const { return !TerminalView || TerminalView(); }
  Result<void> batch(const Context& ctx, const Notice& n, const std::vector<const devices::PushTarget*>& targets);

  PushStore& devices_;
  std::string url_;
  curlutil::HandlePool pool_;
};

}  // namespace morvalix::mobile::push
