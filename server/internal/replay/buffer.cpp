#include "server/internal/replay/buffer.h"

#include <algorithm>
#include <unordered_set>

#include "common/log/log.h"
#include "common/threads/threads.h"
#include "server/internal/replay/compact/compact.h"
#include "server/internal/replay/trim/trim.h"

namespace morvalix::replay {

namespace {

// A per-thread identity for the re-entry guard: unique among running
// threads and never 0.
std::uint64_t self_id() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t id = next.fetch_add(1);
  return id;
}

// Where a calling thread sleeps until its call is done or it is handed the
// committer role. One per thread, shared so that a committer can hold it past
// the return of the call it answered.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
};

std::shared_ptr<Waiter> this_thread_waiter() {
  thread_local const auto w = std::make_shared<Waiter>();
  return w;
}

}  // namespace

// One queued call, owned by its caller's thread until its result is put in
// `done`. The committer writes `done` or `lead` under the owner's waiter lock
// and notifies once it has let go of the lock: a woken owner then does not
// block on it again, and the committer's own hold on the waiter keeps the
// notification safe after the owner returned and the call is gone.
struct Buffer::Call {
  store::eventbatch::Request request;
  const Apply* apply = nullptr;
  const WriteFn* write = nullptr;

  std::shared_ptr<Waiter> waiter = this_thread_waiter();
  std::optional<Result<AppendResult>> done;  // guarded by waiter->m
  bool lead = false;                         // guarded by waiter->m

  void deliver(Result<AppendResult> r) {
    auto w = waiter;
    {
      std::lock_guard lock(w->m);
      done = std::move(r);
    }
    w->cv.notify_one();
  }
  void hand_lead() {
    auto w = waiter;
    {
      std::lock_guard lock(w->m);
      lead = true;
    }
    w->cv.notify_one();
  }
};

// ---- EventQueue ----

bool EventQueue::ended() const { return closed_ && kept_.empty(); }

bool EventQueue::check_full() {
  if (closed_) return true;
  if (!live_reader_ || live_->head.load(std::memory_order_acquire) - next_ <= kQueueCapacity) return false;
  // The envelope that found the queue full was not queued, nor any after it.
  keep_from_ring(next_ + kQueueCapacity);
  closed_ = true;
  return true;
}

void EventQueue::keep_from_ring(std::uint64_t upto) {
  for (; next_ < upto; ++next_) kept_.push_back(live_->ring[next_ % kRingSize]);
}

void EventQueue::close() {
  if (closed_) return;
  // What it held when it ended stays readable.
  if (live_reader_) {
    const std::uint64_t head = live_->head.load(std::memory_order_acquire);
    keep_from_ring(std::min(head, next_ + kQueueCapacity));
  }
  closed_ = true;
  if (kept_.empty()) ended_.store(true);
}

std::shared_ptr<const SharedEvent> EventQueue::take() {
  if (kept_.empty() && !check_full() && next_ < live_->head.load(std::memory_order_acquire)) {
    return live_->ring[next_++ % kRingSize];
  }
  if (kept_.empty()) return nullptr;
  auto e = std::move(kept_.front());
  kept_.pop_front();
  if (closed_ && kept_.empty()) ended_.store(true);
  return e;
}

const Result<std::string>& SharedEvent::server_json() const {
  std::call_once(encoded_, [&] { json_ = contract::encode_envelope(envelope_, contract::Side::server); });
  return json_;
}

EventQueue::Status EventQueue::Receive(contract::Envelope& out, std::stop_token stop,
                                       std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<const SharedEvent> e;
  const Status st = Receive(e, stop, deadline);
  // The copy is the reader's own work, on its own thread, outside every lock.
  if (st == Status::event) out = e->envelope();
  return st;
}

std::optional<EventQueue::Status> EventQueue::look(std::shared_ptr<const SharedEvent>& out, std::uint64_t& seen) {
  std::lock_guard lock(mu_);
  seen = live_->head.load(std::memory_order_acquire);
  out = take();
  if (out) return Status::event;
  if (ended()) return Status::closed;
  return std::nullopt;
}

void EventQueue::list_sleeper() {
  // A reader stays listed until a wake-up round takes it off the list; it
  // then looks again and lists itself anew before it sleeps.
  std::lock_guard lock(live_->sleep_mu);
  if (!listed_.load()) {
    listed_.store(true);
    live_->sleepers.push_back(shared_from_this());
  }
}

EventQueue::Status EventQueue::Receive(std::shared_ptr<const SharedEvent>& out, std::stop_token stop,
                                       std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::uint64_t seen = 0;
    if (auto st = look(out, seen)) return *st;
    // Nothing to read: sleep until the ring moves on, this queue ends, the
    // stop is requested or the deadline passes.
    list_sleeper();
    bool woken = false;
    {
      std::unique_lock lock(wait_mu_);
      woken = cv_.wait_until(lock, stop, deadline, [&] {
        return live_->head.load(std::memory_order_acquire) != seen || ended_.load() || !listed_.load();
      });
    }
    if (woken) continue;
    if (auto st = look(out, seen)) return *st;
    if (stop.stop_requested()) return Status::stopped;
    return Status::timeout;
  }
}

void EventQueue::wake() {
  // Taking the lock orders this after the reader's last look at the ring: a
  // reader that saw nothing new is asleep by now and gets the notification.
  // Shared, not copied: a wake-up round costs no allocation per reader.
  std::shared_ptr<const std::function<void()>> waker;
  {
    std::lock_guard lock(wait_mu_);
    waker = waker_;
  }
  if (waker) {
    (*waker)();
    return;
  }
  cv_.notify_one();
}

void EventQueue::SetWaker(std::function<void()> waker) {
  auto shared = waker ? std::make_shared<const std::function<void()>>(std::move(waker)) : nullptr;
  std::lock_guard lock(wait_mu_);
  waker_ = std::move(shared);
}

EventQueue::Status EventQueue::Poll(std::shared_ptr<const SharedEvent>& out) {
  for (;;) {
    std::uint64_t seen = 0;
    if (auto st = look(out, seen)) return *st;
    list_sleeper();
    // Listed before this look: whatever comes after it wakes the reader.
    if (live_->head.load(std::memory_order_acquire) == seen && !ended_.load()) return Status::timeout;
  }
}

std::optional<contract::Envelope> EventQueue::TryReceive() {
  std::shared_ptr<const SharedEvent> e;
  {
    std::lock_guard lock(mu_);
    e = take();
  }
  if (!e) return std::nullopt;
  return e->envelope();
}

bool EventQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_ || (live_reader_ && live_->head.load() - next_ > kQueueCapacity);
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  std::size_t n = kept_.size();
  if (!closed_ && live_reader_) {
    n += static_cast<std::size_t>(std::min<std::uint64_t>(live_->head.load() - next_, kQueueCapacity));
  }
  return n;
}

// ---- appends and group commit ----

Buffer::Buffer(Log& log, Clock clock, std::size_t backlog_budget, std::size_t replays_at_once)
    : log_(log),
      clock_(std::move(clock)),
      pages_(std::make_shared<PageBudget>(backlog_budget - backlog_budget / 2)),
      turns_(std::make_shared<ReplayTurns>(replays_at_once)),
      shared_(std::make_shared<SharedPages>(backlog_budget / 2)),
      catch_up_(std::make_unique<threads::Workers>("replay-catch-up", replays_at_once + kCatchUpWorkersBeyondTurns, true)),
      quick_(std::make_unique<threads::Workers>("replay", kQuickWorkers, false)) {
  // Pages kept for later replays go with the burst, before the heap is trimmed.
  turns_->on_idle([shared = shared_] { shared->clear(); });
  waker_ = std::thread([this] { run_waker(); });
}

Buffer::~Buffer() {
  // Replays waiting for a turn or a thread go before what they would use.
  turns_->drop_async();
  catch_up_.reset();
  quick_.reset();
  {
    std::lock_guard lock(waker_mu_);
    waker_stop_ = true;
  }
  waker_cv_.notify_one();
  waker_.join();
  std::vector<std::shared_ptr<EventQueue>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto& [q, sub] : subs_) {
      std::lock_guard queue(q->mu_);
      q->close();
      ended.push_back(sub.queue);
    }
    subs_.clear();
  }
  for (auto& q : ended) q->wake();
  std::lock_guard lock(live_->sleep_mu);
  live_->sleepers.clear();
}

Result<AppendResult> Buffer::AppendOnce(const contract::Envelope& e) {
  Call call;
  call.request = {e, false};
  return enqueue(call);
}

Result<contract::Envelope> Buffer::Append(const contract::Envelope& e) {
  auto r = AppendOnce(e);
  if (!r) return fail(r.error());
  return std::move(r->Envelope);
}

Result<AppendResult> Buffer::AppendRunner(const contract::Envelope& e, Apply apply) {
  Call call;
  call.request = {e, true};
  if (apply) call.apply = &apply;
  return enqueue(call);
}

Result<void> Buffer::Write(const WriteFn& fn) {
  Call call;
  call.write = &fn;
  auto r = enqueue(call);
  if (!r) return fail(r.error());
  return {};
}

std::vector<Result<AppendResult>> Buffer::AppendOnceAll(const std::vector<contract::Envelope>& es) {
  std::vector<Call> calls(es.size());
  std::vector<Call*> queued;
  queued.reserve(es.size());
  for (std::size_t i = 0; i < es.size(); ++i) {
    calls[i].request = {es[i], false};
    queued.push_back(&calls[i]);
  }
  std::vector<Result<AppendResult>> out;
  out.reserve(es.size());
  const auto owner = callback_owner_.load();
  if (owner != 0 && owner == self_id()) {
    for (std::size_t i = 0; i < es.size(); ++i) out.push_back(fail(ErrSynchronousAppend));
    return out;
  }
  enqueue_all(queued);
  for (Call& c : calls) out.push_back(std::move(*c.done));
  return out;
}

Result<AppendResult> Buffer::enqueue(Call& call) {
  // The thread running a commit callback holds the committer role; waiting
  // for a commit from here would wait for itself.
  const auto owner = callback_owner_.load();
  if (owner != 0 && owner == self_id()) return fail(ErrSynchronousAppend);
  enqueue_all({&call});
  return std::move(*call.done);
}

void Buffer::enqueue_all(const std::vector<Call*>& calls) {
  if (calls.empty()) return;
  bool was_in_flight = false;
  {
    std::lock_guard lock(queue_mu_);
    for (Call* c : calls) pending_.push_back(c);
    was_in_flight = in_flight_;
    in_flight_ = true;
  }
  if (!was_in_flight) commit_next();
  // The calls leave the queue in order and each batch is answered before the
  // lead passes on, so by the time a later call of ours is handed the lead,
  // every earlier one has its result.
  for (Call* call : calls) {
    for (;;) {
      std::unique_lock lock(call->waiter->m);
      call->waiter->cv.wait(lock, [&] { return call->done.has_value() || call->lead; });
      if (call->done) break;
      call->lead = false;
      lock.unlock();
      commit_next();
    }
  }
}

void Buffer::commit_next() {
  std::vector<Call*> batch;
  {
    std::lock_guard lock(queue_mu_);
    if (!pending_.empty() && pending_.front()->write) {
      batch.push_back(pending_.front());
      pending_.pop_front();
    } else {
      while (!pending_.empty() && batch.size() < kMaxBatch && !pending_.front()->write) {
        batch.push_back(pending_.front());
        pending_.pop_front();
      }
    }
  }
  if (!batch.empty()) {
    commits_.fetch_add(1);
    if (batch.front()->write) {
      commit_write(*batch.front());
    } else {
      commit_events(batch);
    }
  }
  // Every call of the batch may have returned by now: only the queue is
  // touched from here on.
  Call* next = nullptr;
  {
    std::lock_guard lock(queue_mu_);
    in_flight_ = !pending_.empty();
    if (in_flight_) next = pending_.front();
  }
  if (next) next->hand_lead();
  // The results went out inside the commit, so their callers queue their next
  // appends while this one finishes and the next batch is fuller. The
  // readers' wake-up (one broadcast for the whole batch) need not hold up the
  // next commit: it runs while that one stores.
  if (wake_owed_.exchange(false)) wake_readers();
}

void Buffer::wake_readers() {
  bool asleep = false;
  {
    std::lock_guard lock(waker_mu_);
    wake_pending_ = true;
    asleep = !waker_lingering_;
  }
  if (asleep) waker_cv_.notify_one();
}

void Buffer::run_waker() {
  threads::name_this_thread("replay-waker");
  std::vector<std::shared_ptr<EventQueue>> round;
  bool linger = false;
  for (;;) {
    {
      std::unique_lock lock(waker_mu_);
      if (linger) {
        // Only the stop ends the linger early: commits meanwhile are found
        // when it is over, all in one round.
        waker_lingering_ = true;
        waker_cv_.wait_until(lock, std::chrono::steady_clock::now() + kWakeLinger, [&] { return waker_stop_; });
        waker_lingering_ = false;
      }
      waker_cv_.wait(lock, [&] { return wake_pending_ || waker_stop_; });
      if (waker_stop_) return;
      wake_pending_ = false;
    }
    linger = true;
    {
      std::lock_guard lock(live_->sleep_mu);
      round.swap(live_->sleepers);
      for (auto& q : round) q->listed_.store(false);
    }
    for (auto& q : round) q->wake();
    round.clear();
  }
}

std::vector<store::eventbatch::Result> Buffer::persist(const Context& ctx, const std::vector<Call*>& batch,
                                                       std::optional<Error>& batch_err) {
  std::vector<store::eventbatch::Result> results;
  if (auto* b = dynamic_cast<BatchAppendLog*>(&log_)) {
    std::vector<store::eventbatch::Request> reqs;
    reqs.reserve(batch.size());
    for (auto* c : batch) reqs.push_back(c->request);
    auto r = b->AppendEvents(ctx, reqs);
    if (!r) {
      batch_err = r.error();
      return results;
    }
    if (r->size() != batch.size()) {
      batch_err = Error("event batch: " + std::to_string(r->size()) + " results for " + std::to_string(batch.size()) +
                        " requests");
      return {};
    }
    return std::move(*r);
  }
  results.reserve(batch.size());
  for (auto* c : batch) {
    auto r = c->request.Runner ? log_.AppendRunnerEvent(ctx, c->request.Envelope)
                               : log_.AppendEvent(ctx, c->request.Envelope);
    store::eventbatch::Result out;
    if (r) {
      out.Envelope = std::move(r->Envelope);
      out.Stored = r->Stored;
    } else {
      out.Envelope = c->request.Envelope;
      out.Err = r.error();
    }
    results.push_back(std::move(out));
  }
  return results;
}

void Buffer::commit_events(std::vector<Call*>& batch) {
  std::unique_lock lock(mu_);
  reap();
  const auto ctx = Context::Background().with_timeout(kPersistTimeout);
  std::optional<Error> batch_err;
  auto results = persist(ctx, batch, batch_err);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Call* c = batch[i];
    if (batch_err) {
      c->deliver(fail(*batch_err));
      continue;
    }
    auto& r = results[i];
    if (r.Err) {
      c->deliver(fail(*r.Err));
      continue;
    }
    if (r.Stored) {
      if (c->apply) run_callback([&] { (*c->apply)(r.Envelope); });
      fan_out(r.Envelope);
    }
    c->deliver(AppendResult{std::move(r.Envelope), r.Stored});
  }
}

void Buffer::commit_write(Call& call) {
  std::unique_lock lock(mu_);
  reap();
  Result<std::vector<store::db::ChangeRecord>> records = std::vector<store::db::ChangeRecord>{};
  run_callback([&] { records = (*call.write)(); });
  if (!records) {
    call.deliver(fail(records.error()));
    return;
  }
  for (auto& rec : *records) {
    if (rec.appended) {
      rec.appended->server_cursor = rec.server_cursor;
      fan_out(*rec.appended);
      continue;
    }
    auto e = contract::read_envelope(rec.envelope.dump());
    if (!e) {
      // The change is committed; a record the bus cannot read is lost to
      // live subscribers only, and reaches them again through backlogs.
      log::warn("replay change record unreadable", {{"cursor", rec.server_cursor}, {"err", e.error()}});
      continue;
    }
    e->server_cursor = rec.server_cursor;
    fan_out(*e);
  }
  call.deliver(AppendResult{});
}

void Buffer::run_callback(const std::function<void()>& fn) {
  struct Reset {
    std::atomic<std::uint64_t>& owner;
    ~Reset() { owner.store(0); }
  };
  callback_owner_.store(self_id());
  Reset reset{callback_owner_};
  fn();
}

void Buffer::fan_out(const contract::Envelope& e) {
  // Without subscribers nobody reads the ring; a later one starts at its head.
  if (subs_.empty()) return;
  // The one copy every subscriber shares. The slot's old envelope is no
  // live reader's any more (see kRingSize).
  const std::uint64_t head = live_->head.load(std::memory_order_relaxed);
  live_->ring[head % kRingSize] = std::make_shared<const SharedEvent>(e);
  live_->head.store(head + 1, std::memory_order_release);
  const bool sweep_due = (head + 1) % kSweepEvery == 0;
  wake_owed_.store(true);
  // Now and then, not per envelope: keep what loading and dropped readers
  // still need out of the ring's way, and let dropped ones leave.
  if (sweep_due) sweep();
}

void Buffer::sweep() {
  const std::uint64_t head = live_->head.load(std::memory_order_relaxed);
  for (auto it = subs_.begin(); it != subs_.end();) {
    EventQueue& q = *it->second.queue;
    std::lock_guard lock(q.mu_);
    if (q.closed_ && it->second.loading) {
      // Its subscribe failed: nothing will read what a sweep keeps for it.
      it = subs_.erase(it);
      continue;
    }
    if (it->second.loading) {
      q.keep_from_ring(head);
      ++it;
      continue;
    }
    if (q.check_full()) {
      // A subscriber that does not keep up is dropped, never waited for: it
      // drains what it holds and subscribes again from its last cursor.
      it = subs_.erase(it);
      continue;
    }
    ++it;
  }
}

bool Buffer::idle() const {
  std::lock_guard lock(queue_mu_);
  return !in_flight_ && pending_.empty();
}

std::size_t Buffer::queued() const {
  std::lock_guard lock(queue_mu_);
  return pending_.size();
}

std::size_t Buffer::registered() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

std::size_t Buffer::subscribers() const {
  std::lock_guard lock(mu_);
  // A reader found full has been dropped even when no sweep has seen it yet.
  std::size_t n = 0;
  for (const auto& [q, sub] : subs_) {
    if (!q->closed()) ++n;
  }
  return n;
}

}  // namespace morvalix::replay
