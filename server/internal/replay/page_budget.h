// The bytes of backlog pages every subscriber holds in memory at once. A
// thousand clients resuming from the start would otherwise each hold a page
// of thousands of envelopes at the same moment.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/contract/envelope.h"

namespace morvalix::replay {

// Backlog pages held in memory by all subscribers together.
inline constexpr std::size_t kBacklogBudgetBytes = std::size_t{64} << 20;
// Each time this much has been given back the heap is trimmed, so a burst of
// replays does not keep its memory.
inline constexpr std::size_t kTrimAfterBytes = std::size_t{64} << 20;
// Backlogs replayed at once. A replay's folding proofs (a few hundred bytes
// per run of the backlog, outside the page budget) and its store reads are
// its own: a thousand clients replaying together would hold a thousand sets
// of proofs and queue every read behind the others. A replay runs flat out
// on its handler thread while its client reads fast: with the store pages'
// decoding and encoding shared, three get through backlogs as fast as eight
// did before and leave the other cores to the requests beside them.
inline constexpr std::size_t kReplaysAtOnce = 3;

// What an envelope and a page of them take in memory, near enough.
std::size_t envelope_bytes(const contract::Envelope& e);
std::size_t page_bytes(const std::vector<contract::Envelope>& page);

class PageBudget : public std::enable_shared_from_this<PageBudget> {
 public:
  // A share of the budget; given back when it goes.
  class Hold {
   public:
    Hold() = default;
    ~Hold() { reset(); }
    Hold(Hold&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // Now holds `bytes`, without waiting: the page is in memory already.
    void set(std::size_t bytes);
    void reset();
    std::size_t bytes() const { return bytes_; }

   private:
    friend class PageBudget;
    Hold(std::shared_ptr<PageBudget> b, std::size_t bytes) : budget_(std::move(b)), bytes_(bytes) {}
    // Shared: a hold may outlive the bus it came from.
    std::shared_ptr<PageBudget> budget_;
    std::size_t bytes_ = 0;
  };

  // Made through std::make_shared: its holds share it.
  explicit PageBudget(std::size_t limit, std::size_t trim_after = kTrimAfterBytes)
      : limit_(limit), trim_after_(trim_after) {}
  PageBudget(const PageBudget&) = delete;
  PageBudget& operator=(const PageBudget&) = delete;

  // A share for a page of at most `envelopes` envelopes of the typical size,
  // taken once it fits (or nothing else is held, so a page larger than the
  // whole budget still goes); fails when the context ends first. A client
  // resuming after a short absence asks for little and is not kept waiting
  // behind whole replays. One that `holding` a page already goes at once:
  // waiting while holding could leave every holder waiting on the others.
  Result<Hold> take(const Context& ctx, std::size_t envelopes, bool holding = false);
  // The same without waiting: nothing when it does not fit now.
  std::optional<Hold> try_take(std::size_t envelopes);
  // A share of nothing yet, for memory that comes later (see Hold::set).
  Hold none() { return Hold(shared_from_this(), 0); }
  // Records the size of a page read, for the next takes.
  void observe(std::size_t bytes, std::size_t envelopes);
  std::size_t held() const;
  // Heap trims so far (for tests).
  std::size_t trims() const;

 private:
  void change(std::size_t from, std::size_t to);

  const std::size_t limit_;
  const std::size_t trim_after_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t held_ = 0;
  std::size_t per_envelope_ = 1024;  // bytes of a typical envelope
  std::size_t given_back_ = 0;
  std::size_t trims_ = 0;
};

// Turns to replay a backlog: a replay waits for one before it reads the
// store, and gives it back once its backlog is out. When the last turn comes
// back the heap is trimmed: the burst's proofs and pages are given back to
// the system, not kept in the arenas of the threads that made them.
class ReplayTurns : public std::enable_shared_from_this<ReplayTurns> {
 public:
  class Turn {
   public:
    Turn() = default;
    ~Turn() { reset(); }
    Turn(Turn&& o) noexcept : turns_(std::move(o.turns_)) {}
    Turn& operator=(Turn&& o) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    void reset();
    bool held() const { return turns_ != nullptr; }

   private:
    friend class ReplayTurns;
    explicit Turn(std::shared_ptr<ReplayTurns> t) : turns_(std::move(t)) {}
    std::shared_ptr<ReplayTurns> turns_;
  };

  // Made through std::make_shared: its turns share it.
  explicit ReplayTurns(std::size_t limit) : limit_(limit) {}
  ReplayTurns(const ReplayTurns&) = delete;
  ReplayTurns& operator=(const ReplayTurns&) = delete;

  // A turn once fewer than the limit are out, in the order asked; fails when
  // the context ends first, or `abandoned` (looked at as often as the
  // context) says nobody waits for it any more.
  Result<Turn> take(const Context& ctx, const std::function<bool()>& abandoned = {});
  // The same without waiting: `granted` receives the turn (or the failure
  // once `abandoned` says nobody wants it when it comes), in the order
  // asked with take's waiters, on the thread that made it free: on this one
  // when one is free now, else on the thread giving one back. It must be
  // quick: hand the replay itself to a thread of its own.
  using Granted = std::function<void(Result<Turn>)>;
  void take_async(std::function<bool()> abandoned, Granted granted);
  // Forgets the asynchronous waiters without telling them (their owner is
  // going); their places are passed over.
  void drop_async();
  std::size_t out() const;
  // Another replay runs or waits beside the asker's own.
  bool crowded() const;
  // Runs when the last turn comes back with none waiting, before the trim;
  // set once, before the first take.
  void on_idle(std::function<void()> fn) { on_idle_ = std::move(fn); }
  // Heap trims so far (for tests).
  std::size_t trims() const;

 private:
  // A waiter without a thread, given its turn by whoever frees one.
  struct Async {
    std::function<bool()> abandoned;
    Granted granted;
  };
  // Turns handed to asynchronous waiters, to be told once mu_ is free.
  struct Grant {
    Async waiter;
    Turn turn;
  };
  static void tell(std::vector<Grant>& grants);
  void give_back();
  void settle();
  // Wakes the waiter whose place comes up, when a turn is free; turns for
  // asynchronous waiters go into `grants`. mu_ held.
  void wake_next(std::vector<Grant>& grants);

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::size_t out_ = 0;
  std::map<std::uint64_t, std::condition_variable*> waiters_;  // by place, each on its own
  std::map<std::uint64_t, Async> async_;                        // by place, without a thread
  std::uint64_t next_ticket_ = 0;  // the next asker's place
  std::uint64_t serving_ = 0;      // the first place not yet served
  std::vector<std::uint64_t> skipped_;  // places given up, not yet reached
  std::size_t trims_ = 0;
  std::function<void()> on_idle_;
};

}  // namespace morvalix::replay
