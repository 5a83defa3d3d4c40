// The event bus: the one path by which the server stores, applies and fans
// out event envelopes. Appends from any number of threads are group-committed
// without a thread of the bus's own: the caller that finds the bus idle
// commits up to kMaxBatch queued appends in one store step, runs each stored
// envelope's apply callback, fans it out, delivers the results, and hands the
// committer role to the caller now first in the queue.
//
// Fan-out costs the committer the same whatever the number of subscribers:
// each stored envelope is made immutable and shared once, put into one live
// ring that every subscriber reads at its own position, and the sleeping
// readers are woken with one broadcast after the commit, by a waker thread of
// the bus's own. Once it has woken them it lingers for kWakeLinger before it
// sleeps: the commits that come meanwhile leave it to find them when that
// time is up, and only the first commit after a quiet spell wakes it. A
// committer that woke the waker after every commit paid a futex wake-up
// each time, and the woken waker was often put on its core and held it
// there for its round; a steady stream of commits now pays neither, for at
// most kWakeLinger of delivery delay. A subscriber that
// falls more than kQueueCapacity envelopes behind is dropped exactly as if it
// had a queue of its own of that size: it keeps the kQueueCapacity envelopes
// after its position, then its queue ends. Every kSweepEvery envelopes the
// committer looks over the registry once, so that no subscriber's unread
// envelopes are overwritten in the ring and dropped ones leave the registry.
//
// Locks: `mu_` is held for the whole of every commit (store, callbacks,
// fan-out) and for every change of the subscriber registry; `queue_mu_`
// guards only the call queue and the in-flight flag. The two are never held
// together. The ring is written only by the committer (under `mu_`) and read
// without a lock (see kRingSize). Each queue's own lock guards its position
// and kept envelopes; it is taken after `mu_` when both are held. Sleeping
// readers wait under the ring's wait lock, never held with another.
// Close ends a queue under the queue's own lock and hands its registry entry
// to the next holder of `mu_` through `closing_mu_` (taken alone or after
// `mu_`), so closing a stream on a loop thread never waits for a commit.
// `waker_mu_` guards only the waker's state and is taken alone.
// Commit callbacks run on the committer's thread under
// `mu_`: they must not subscribe, close or read history through the bus, and
// their appends fail with ErrSynchronousAppend.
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/replay/history/history.h"
#include "server/internal/replay/log.h"
#include "server/internal/replay/page_budget.h"
#include "server/internal/replay/shared_pages.h"
#include "common/threads/workers.h"
#include "server/internal/store/db/db.h"

namespace morvalix::replay {

inline constexpr Sentinel ErrSynchronousAppend{"synchronous replay append from callback"};
inline constexpr Sentinel ErrInvalidEventPage{"invalid_event_page"};
inline constexpr Sentinel ErrHistoryUnsupported{"history_unsupported"};
inline constexpr Sentinel ErrBacklogLagged{"backlog reader fell behind its group"};

// The most appends one store step takes.
inline constexpr std::size_t kMaxBatch = 256;
// The deadline of one store step, independent of the callers.
inline constexpr auto kPersistTimeout = std::chrono::seconds(5);
// Room in each subscriber's queue; a subscriber whose queue is full at a
// fan-out is dropped.
inline constexpr std::size_t kQueueCapacity = 256;
// How long the waker, having woken the readers, waits for the next commit
// before it sleeps until a committer wakes it. Longer than the commit a lone
// producer makes one after another (100 to 150 us), so that a steady stream
// never wakes it; far below what a reader notices.
inline constexpr auto kWakeLinger = std::chrono::microseconds(250);
// The registry is looked over once per this many fanned-out envelopes.
inline constexpr std::uint64_t kSweepEvery = 128;
// Live envelopes kept in the ring: a reader not yet found full by a sweep is
// at most kQueueCapacity + kSweepEvery behind, so its envelopes are there and
// the slot being written is never one it reads.
inline constexpr std::uint64_t kRingSize = 1024;
static_assert(kRingSize >= kQueueCapacity + 2 * kSweepEvery);
// Backlogs and histories are read in pages of this many envelopes.
inline constexpr std::int64_t kPageLimit = 5000;
// Streams from one cursor that wait for a replay turn together share it, up
// to this many: their backlog is read, proven and compacted once. Each still
// writes on a handler thread of its own; with 128 a group's few hundred busy
// writers starved the requests beside them of the cores for seconds, while
// a few dozen feed a thousand streams about as fast.
inline constexpr std::size_t kReplayGroupLimit = 32;
// Pages of a group's backlog made beyond the slowest of its streams.
inline constexpr std::uint64_t kGroupPagesAhead = 2;
// A stream that keeps its group that far behind for this long is cut loose
// (its backlog fails, and the client resumes after the last id it got), so
// a client that stops reading holds up the others no longer than this.
inline constexpr auto kGroupLagLimit = std::chrono::seconds(30);
// Threads that replay the backlogs of subscribers without threads of their
// own. Of the catch-up ones, at most one per replay turn waits for page
// budget while it makes a page; the others hand out the pages made, so a
// stream waiting for its group's slowest reader never keeps them all.
inline constexpr std::size_t kCatchUpWorkersBeyondTurns = 3;
inline constexpr std::size_t kQuickWorkers = 4;
// How long a short backlog's subscriber waits on its own thread for a
// commit that holds the bus, before it leaves the rest to a worker.
inline constexpr auto kSubscribeWaitHere = std::chrono::milliseconds(100);
// The recent-history scope covers threads active within this window.
inline constexpr auto kRecentWindow = std::chrono::hours(24);

// One fanned-out envelope as every subscriber shares it: made once per event,
// never changed, with its server encoding made at most once, by the first
// consumer that asks, so a hundred event streams encode it once between them.
class SharedEvent {
 public:
  explicit SharedEvent(contract::Envelope e) : envelope_(std::move(e)) {}
  const contract::Envelope& envelope() const { return envelope_; }
  // encode_envelope(envelope(), Side::server), made once.
  const Result<std::string>& server_json() const;

 private:
  contract::Envelope envelope_;
  mutable std::once_flag encoded_;
  mutable Result<std::string> json_;
};

// A subscriber's live queue: its read position in the bus's live ring plus
// the envelopes kept for it alone (those fanned out while it loaded its
// backlog, and the last ones of a dropped or closed queue). The bus is its
// only writer, the consumer its only reader; it ends (closed) when the bus
// drops the subscriber or Close runs, after the envelopes already queued.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  enum class Status { event, closed, timeout, stopped };

  // The live ring shared by the bus and all of its queues.
  struct Live {
    std::vector<std::shared_ptr<const SharedEvent>> ring{kRingSize};
    // Sequence of the next envelope put in the ring; stored after the slot.
    std::atomic<std::uint64_t> head{0};
    // Readers that went to sleep since the last wake-up round.
    std::mutex sleep_mu;
    std::vector<std::shared_ptr<EventQueue>> sleepers;
  };

  explicit EventQueue(std::shared_ptr<Live> live) : live_(std::move(live)) {}

  // Waits for the next envelope until `deadline`, or until `stop` is requested.
  Status Receive(contract::Envelope& out, std::stop_token stop, std::chrono::steady_clock::time_point deadline);
  // The same without a copy: the event as all subscribers share it.
  Status Receive(std::shared_ptr<const SharedEvent>& out, std::stop_token stop,
                 std::chrono::steady_clock::time_point deadline);
  // The next envelope without waiting; nothing when empty.
  std::optional<contract::Envelope> TryReceive();
  // For a reader without a thread of its own: the next event, `closed`, or
  // `timeout` when there is none yet, in which case the waker set below is
  // called (from the bus's thread) once there may be.
  Status Poll(std::shared_ptr<const SharedEvent>& out);
  // Replaces the blocking reader's wake-up; an empty function restores it.
  void SetWaker(std::function<void()> waker);
  bool closed() const;
  std::size_t size() const;

 private:
  friend class Buffer;
  // All below run with mu_ held.
  std::shared_ptr<const SharedEvent> take();
  // Ends a live reader that is more than kQueueCapacity behind: it keeps the
  // kQueueCapacity envelopes after its position. True when it is ended.
  bool check_full();
  // Moves what the reader may still read from the ring into kept_, so the
  // ring can be overwritten.
  void keep_from_ring(std::uint64_t upto);
  void close();
  bool ended() const;
  // Wakes this queue's reader (no lock held by the caller).
  void wake();
  // The next event or the end, taking mu_; `seen` is the ring head it saw.
  std::optional<Status> look(std::shared_ptr<const SharedEvent>& out, std::uint64_t& seen);
  // Puts the reader on the sleepers' list unless it is on it.
  void list_sleeper();

  std::shared_ptr<Live> live_;
  mutable std::mutex mu_;
  std::atomic<bool> ended_{false};  // closed with nothing kept: read by sleepers
  // Where the reader sleeps: its own lock, so a wake-up round costs each
  // sleeper one notification and no reader waits on another.
  std::mutex wait_mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<const std::function<void()>> waker_;  // under wait_mu_
  std::atomic<bool> listed_{false};  // in Live::sleepers; written under sleep_mu
  std::deque<std::shared_ptr<const SharedEvent>> kept_;
  std::uint64_t next_ = 0;  // ring sequence of the next envelope to read
  bool live_reader_ = false;  // reading the ring live (after its backlog merged)
  bool closed_ = false;       // no more ring envelopes: only kept_ is left
};

// A page of a compacted backlog as handed out: envelopes that lie in the
// store's pages as they are (with the encoding every replay of the same
// stored envelope shares) and those the compaction made. A handle: copies
// share one page, which the streams of one replay group read side by side,
// so everything made of it is made once and may be asked for from any
// thread. Its share of the budget goes when its last copy does.
class BacklogPage {
 public:
  BacklogPage();
  std::size_t size() const { return c_->entries.size(); }
  bool empty() const { return c_->entries.empty(); }
  const contract::Envelope& envelope(std::size_t i) const { return *c_->entries[i].envelope; }
  // encode_envelope(envelope(i), Side::server): made once for every replay
  // where the envelope lies in a store page, else once for the page.
  const Result<std::string>& server_json(std::size_t i) const;
  // What `render` makes of the page (the bytes a stream writes), made by the
  // first reader that asks and counted in the page's share of the budget.
  const std::string& rendered(const std::function<std::string(const BacklogPage&)>& render) const;

 private:
  friend class BacklogPages;
  struct Entry {
    const contract::Envelope* envelope = nullptr;
    const StorePage* page = nullptr;  // where it lies as stored, if it does
    std::size_t index = 0;            // in page, else in made
  };
  struct Content {
    std::vector<Entry> entries;
    std::deque<contract::Envelope> made;  // the made envelopes, at stable addresses
    std::deque<std::once_flag> made_once;  // one per made envelope
    std::deque<Result<std::string>> made_json;
    std::vector<std::shared_ptr<const StorePage>> pages;
    std::once_flag render_once;
    std::string rendered;
    PageBudget::Hold hold;
  };
  // Adds an envelope the page holds itself.
  void add_made(contract::Envelope e);
  std::shared_ptr<Content> c_;
};

// A subscription's compacted backlog in cursor order, handed out a page at a
// time as the consumer asks. Subscribing reads the backlog through once for
// the compaction's proofs (see compact::Compactor), keeping no envelope; each
// Next reads the following store page again and compacts it as it goes. So a
// backlog of any length costs the memory of one page and the proofs, never
// the whole list, and comes out byte for byte as compacting it whole would
// make it. Over a log without paged reads the backlog is held whole, as that
// log hands it over. One consumer thread; the bus must outlive it.
//
// Streams that subscribed together from one cursor (a replay group) get the
// same backlog: it is compacted once for them all, a page at a time by
// whichever of them first asks for the next page, and each page is kept
// until every one of them has asked past it.
class BacklogPages {
 public:
  BacklogPages();
  ~BacklogPages();
  BacklogPages(BacklogPages&&) noexcept;
  BacklogPages& operator=(BacklogPages&&) noexcept;

  // The next envelopes; an empty list once everything was handed out. A
  // failed store read or an ended context fails it, and the backlog with it.
  Result<Envelopes> Next(const Context& ctx);
  // The same without copies: the envelopes where they lie.
  Result<BacklogPage> NextPage(const Context& ctx);
  // NextPage for a reader without a thread of its own: nothing when the page
  // is not to be had without waiting for the other streams of its replay
  // group, in which case `wake` is called (from any thread, with locks
  // held: it must only hand the next try to a thread) once it may be, and
  // `retry` is set when the page should be asked for again even unwoken.
  std::optional<Result<BacklogPage>> TryNextPage(const Context& ctx, const std::function<void()>& wake,
                                                 std::chrono::milliseconds& retry);
  // Everything not yet handed out, in one list.
  Result<Envelopes> All(const Context& ctx);
  bool done() const;
  // The page Next handed out is written: its share of the memory budget goes
  // back (the next Next gives it back too).
  void Release();

 private:
  friend class Buffer;
  struct State;
  struct Feed;
  void leave();
  std::unique_ptr<State> s_;
  // In a replay group: the group's backlog and this stream's place in it.
  std::shared_ptr<Feed> feed_;
  std::size_t reader_ = 0;
  std::shared_ptr<BacklogPage::Content> current_;  // the page handed out
  PageBudget::Hold hold_;                          // Next's copies
};

// What a consumer gets: a compacted backlog in cursor order, the recent scope
// (recent-history subscriptions only), then live envelopes in Events. The
// consumer calls Close once it stops reading (the destructor does too);
// Close is idempotent and may be called from any thread.
struct Subscription {
  BacklogPages Backlog;
  std::optional<history::Scope> Scope;
  std::shared_ptr<EventQueue> Events;
  std::function<void()> Close;
  // The backlog took a replay turn: reading it is catch-up work.
  bool CatchUp = false;

  Subscription() = default;
  Subscription(Subscription&& o) noexcept
      : Backlog(std::move(o.Backlog)),
        Scope(std::move(o.Scope)),
        Events(std::move(o.Events)),
        Close(std::exchange(o.Close, nullptr)),
        CatchUp(o.CatchUp) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      if (Close) Close();
      Backlog = std::move(o.Backlog);
      Scope = std::move(o.Scope);
      Events = std::move(o.Events);
      Close = std::exchange(o.Close, nullptr);
      CatchUp = o.CatchUp;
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
  explicit Buffer(Log& log, Clock clock = timefmt::now, std::size_t backlog_budget = kBacklogBudgetBytes,
                  std::size_t replays_at_once = kReplaysAtOnce);
  ~Buffer() override;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Stores a server-made envelope. A duplicate event_id is not an error:
  // Stored false, server_cursor 0, nothing fanned out.
  Result<AppendResult> AppendOnce(const contract::Envelope& e);
  // AppendOnce for several envelopes queued together, so that they share
  // commits rather than taking one each; a result per envelope, in order.
  std::vector<Result<AppendResult>> AppendOnceAll(const std::vector<contract::Envelope>& es);
  Result<contract::Envelope> Append(const contract::Envelope& e);
  // Stores a runner event; `apply` (may be empty) runs once with the stored
  // envelope, before any subscriber sees it, only when it was stored.
  Result<AppendResult> AppendRunner(const contract::Envelope& e, Apply apply);
  // The database handle's change hook: `fn` runs as a commit of its own and
  // the envelopes it returns are fanned out in order when it succeeds.
  Result<void> Write(const WriteFn& fn) override;

  // Runs on the subscribing thread once its backlog is known to span more
  // than a page, before it waits for its turn: from there on the work is
  // catch-up (the caller may lower the thread's priority). Such a replay
  // holds the bus lock only for moments: to register its streams and to
  // take what was fanned out while it read.
  using LongBacklog = std::function<void()>;
  // Everything after `after` (0 for all), compacted, then live envelopes.
  Result<Subscription> Subscribe(const Context& ctx, std::int64_t after, const LongBacklog& long_backlog = {});
  // With after ≤ 0 and a log that offers scopes: the threads active in the
  // last day in full and a summary of every other thread; otherwise Subscribe.
  Result<Subscription> SubscribeRecent(const Context& ctx, std::int64_t after, const LongBacklog& long_backlog = {});
  // Subscribe (or SubscribeRecent when `recent`) for a subscriber without a
  // thread of its own. A backlog of at most a page is subscribed to here and
  // returned. One that waits for a replay turn (a longer one, a recent
  // scope) waits without a thread: nothing is returned, and `done` receives
  // the subscription once the turn came and the backlog is proven, on a
  // catch-up replay worker. A subscriber that gives up ends `ctx`; `done`
  // still runs. A short backlog is subscribed to on a quick replay worker
  // too when a commit has held the bus for kSubscribeWaitHere (a large
  // import's one write holds it for seconds): the caller goes on at once,
  // as for a long one. A caller that must not wait here either (`here` false: a
  // burst of streams would otherwise hold a thread each in store reads and
  // page-budget waits) has a short backlog subscribed on a quick replay
  // worker too, and gets it through `done`.
  using Subscribed = std::function<void(Result<Subscription>)>;
  std::optional<Result<Subscription>> SubscribeLater(const Context& ctx, std::int64_t after, bool recent,
                                                     Subscribed done, bool here = true);
  // The threads that read and compact such subscribers' backlog pages: at
  // catch-up priority for those that took a turn, at normal priority for
  // short ones. Bounded whatever the number of subscribers.
  threads::Workers& ReplayWorkers(bool catch_up) { return catch_up ? *catch_up_ : *quick_; }
  // The memory budget of the backlog pages being served.
  const PageBudget& BacklogBudget() const { return *pages_; }
  // The turns of the backlogs being replayed.
  const ReplayTurns& BacklogTurns() const { return *turns_; }
  // The store pages the replays beside each other share.
  const SharedPages& SharedBacklogPages() const { return *shared_; }
  // Streams waiting in replay groups for their turn.
  std::size_t GroupedReplaysWaiting() const;
  // Backlogs read and proven so far: one per replay group.
  std::uint64_t BacklogLoads() const { return loads_.load(); }

  Result<history::Result> ThreadHistory(const Context& ctx, std::string_view thread);
  Result<history::Result> ThreadHistoryRuns(const Context& ctx, std::string_view thread, int runs);

  // Introspection for tests and the benchmark.
  bool idle() const;
  std::size_t queued() const;
  std::size_t subscribers() const;
  // Registry entries, ended ones not yet removed included.
  std::size_t registered() const;
  // Store steps taken so far (batches and writes).
  std::uint64_t commits() const { return commits_.load(); }

 private:
  struct Call;
  struct Subscriber {
    std::shared_ptr<EventQueue> queue;
    bool loading = true;
  };
  // The events fanned out since a loading subscriber registered, in order;
  // from here on it reads the ring live. Takes mu_; the caller copies what
  // it needs of them once the lock is free, so commits do not wait for that.
  std::deque<std::shared_ptr<const SharedEvent>> finish_loading(const std::shared_ptr<EventQueue>& q);
  // Those fanned out so far with a cursor up to `through`, the subscriber
  // still loading. Takes mu_.
  std::vector<contract::Envelope> pending_through(EventQueue& q, std::int64_t through);
  void sweep();
  void wake_readers();
  void run_waker();

  Result<AppendResult> enqueue(Call& call);
  // Queues the calls in order and waits for each; the caller's thread may
  // commit some of them itself.
  void enqueue_all(const std::vector<Call*>& calls);
  void commit_next();
  void commit_events(std::vector<Call*>& batch);
  void commit_write(Call& call);
  std::vector<store::eventbatch::Result> persist(const Context& ctx, const std::vector<Call*>& batch,
                                                 std::optional<Error>& batch_err);
  void fan_out(const contract::Envelope& e);
  void run_callback(const std::function<void()>& fn);

  std::shared_ptr<EventQueue> register_subscriber();
  // `n` subscribers at one position of the ring: what is fanned out while
  // they load is the same for each of them.
  std::vector<std::shared_ptr<EventQueue>> register_subscribers(std::size_t n);
  // finish_loading for queues registered together: the events of the first
  // (the others' are the same).
  std::deque<std::shared_ptr<const SharedEvent>> finish_loading_all(
      const std::vector<std::shared_ptr<EventQueue>>& qs);
  // A long backlog from `after`, replayed in a group with the streams that
  // wait for a turn from the same cursor meanwhile.
  Result<Subscription> subscribe_grouped(const Context& ctx, std::int64_t after, PagedLog& paged);
  struct ReplayGroup;
  // Joins the group forming from `after`, or forms one; the place 0 takes
  // the turn. A member with `done` is told its result through it.
  std::pair<std::shared_ptr<ReplayGroup>, std::size_t> join_group(const Context& ctx, std::int64_t after,
                                                                  Subscribed done);
  // The first member's part once its turn came (or failed): loads the
  // group's backlog and hands every member its subscription; returns the
  // first member's.
  Result<Subscription> run_group(const std::shared_ptr<ReplayGroup>& g, std::int64_t after, PagedLog& paged,
                                 Result<ReplayTurns::Turn> turn);
  // Subscribe once the backlog is known to fit in a page or the log has no
  // pages.
  Result<Subscription> subscribe_now(const Context& ctx, std::int64_t after, PagedLog* paged);
  // SubscribeRecent with its turn taken.
  Result<Subscription> subscribe_recent(const Context& ctx, InitialScopeLog& scoped, ReplayTurns::Turn turn);
  // The backlog from `after` for the queues registered together in `qs`:
  // proven, with what was fanned out while it loaded as its tail. A failure
  // unsubscribes them.
  Result<std::unique_ptr<BacklogPages::State>> load_backlog(const Context& ctx, std::int64_t after, PagedLog& paged,
                                                            ReplayTurns::Turn turn,
                                                            const std::vector<std::shared_ptr<EventQueue>>& qs);
  // Ends the queue without waiting for the bus lock; its registry entry is
  // removed now when the lock is free, else by the lock's next holder.
  void unsubscribe(const std::shared_ptr<EventQueue>& q);
  // Removes the entries of queues ended by unsubscribe. Runs with mu_ held.
  void reap();
  Subscription make_subscription(std::shared_ptr<EventQueue> q);

  Log& log_;
  Clock clock_;

  // The bus lock: commits and the subscriber registry. Timed: a subscriber
  // can tell a commit that holds it long from a moment's wait.
  mutable std::timed_mutex mu_;
  std::unordered_map<EventQueue*, Subscriber> subs_;
  std::shared_ptr<EventQueue::Live> live_ = std::make_shared<EventQueue::Live>();
  // Set by a fan-out, cleared by the committer once it has handed the
  // readers' wake-up to the waker after the commit.
  std::atomic<bool> wake_owed_{false};
  // The waker: wakes the sleeping readers after each commit, so that the
  // committer's cost does not grow with their number. It commits nothing.
  std::mutex waker_mu_;
  std::condition_variable waker_cv_;
  bool wake_pending_ = false;  // guarded by waker_mu_
  bool waker_stop_ = false;    // guarded by waker_mu_
  // The waker looks at wake_pending_ by itself when its linger is over: a
  // committer need not wake it meanwhile. Guarded by waker_mu_.
  bool waker_lingering_ = false;
  std::thread waker_;
  std::atomic<std::uint64_t> callback_owner_{0};
  std::atomic<std::uint64_t> commits_{0};

  // Queues ended by their consumers whose entries are still registered.
  std::mutex closing_mu_;  // guards closing_; taken alone or after mu_
  std::vector<std::shared_ptr<EventQueue>> closing_;
  std::atomic<bool> reap_owed_{false};

  mutable std::mutex queue_mu_;  // guards pending_ and in_flight_
  std::deque<Call*> pending_;
  bool in_flight_ = false;

  // Shared by every subscriber's backlog pages.
  std::shared_ptr<PageBudget> pages_;
  // Taken by every backlog longer than a page, before it registers.
  std::shared_ptr<ReplayTurns> turns_;
  // Read by the replays that hold a turn; half of the backlog budget.
  std::shared_ptr<SharedPages> shared_;
  // Replay groups waiting for their turn, by the cursor they replay from.
  mutable std::mutex groups_mu_;
  std::atomic<std::uint64_t> loads_{0};
  std::map<std::int64_t, std::shared_ptr<ReplayGroup>> forming_;
  // Last: their jobs use everything above, so they go first.
  std::unique_ptr<threads::Workers> catch_up_;
  std::unique_ptr<threads::Workers> quick_;
};

}  // namespace morvalix::replay
