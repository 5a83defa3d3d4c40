#include "server/internal/replay/buffer.h"

#include <algorithm>
#include <unordered_set>

#include "common/log/log.h"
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

EventQueue::Status EventQueue::Receive(contract::Envelope& out, std::stop_token stop,
                                       std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  ++waiting_;
  bool ready = cv_.wait_until(lock, stop, deadline, [&] { return !items_.empty() || closed_; });
  --waiting_;
  wake_owed_ = false;
  if (!items_.empty()) {
    auto e = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    out = *e;
    return Status::event;
  }
  if (closed_) return Status::closed;
  if (!ready && stop.stop_requested()) return Status::stopped;
  return Status::timeout;
}

std::optional<contract::Envelope> EventQueue::TryReceive() {
  std::shared_ptr<const contract::Envelope> e;
  {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    e = std::move(items_.front());
    items_.pop_front();
  }
  return *e;
}

bool EventQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

EventQueue::Push EventQueue::try_push(const std::shared_ptr<const contract::Envelope>& e) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= kQueueCapacity) return Push::full;
  items_.push_back(e);
  // Only a sleeping reader needs a wake-up, and only one per fan-out: busy
  // subscribers then cost no system call per envelope.
  if (waiting_ > 0 && !wake_owed_) {
    wake_owed_ = true;
    return Push::queued_wake;
  }
  return Push::queued;
}

void EventQueue::wake() { cv_.notify_one(); }

void EventQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- appends and group commit ----

Buffer::Buffer(Log& log, Clock clock) : log_(log), clock_(std::move(clock)) {}

Buffer::~Buffer() {
  std::lock_guard lock(mu_);
  for (auto& [q, _] : subs_) q->close();
  subs_.clear();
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

Result<AppendResult> Buffer::enqueue(Call& call) {
  // The thread running a commit callback holds the committer role; waiting
  // for a commit from here would wait for itself.
  const auto owner = callback_owner_.load();
  if (owner != 0 && owner == self_id()) return fail(ErrSynchronousAppend);

  bool was_in_flight = false;
  {
    std::lock_guard lock(queue_mu_);
    pending_.push_back(&call);
    was_in_flight = in_flight_;
    in_flight_ = true;
  }
  if (!was_in_flight) commit_next();
  for (;;) {
    std::unique_lock lock(call.waiter->m);
    call.waiter->cv.wait(lock, [&] { return call.done.has_value() || call.lead; });
    if (call.done) return std::move(*call.done);
    call.lead = false;
    lock.unlock();
    commit_next();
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
  std::vector<std::shared_ptr<EventQueue>> wake;
  if (!batch.empty()) {
    commits_.fetch_add(1);
    if (batch.front()->write) {
      commit_write(*batch.front(), wake);
    } else {
      commit_events(batch, wake);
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
  // readers' wake-ups (a system call each, often costing this thread its
  // processor) need not hold up the next commit: they run while it stores.
  for (auto& q : wake) q->wake();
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

void Buffer::commit_events(std::vector<Call*>& batch, std::vector<std::shared_ptr<EventQueue>>& wake) {
  std::unique_lock lock(mu_);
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
  wake.swap(to_wake_);
}

void Buffer::commit_write(Call& call, std::vector<std::shared_ptr<EventQueue>>& wake) {
  std::unique_lock lock(mu_);
  Result<std::vector<store::db::ChangeRecord>> records = std::vector<store::db::ChangeRecord>{};
  run_callback([&] { records = (*call.write)(); });
  if (!records) {
    call.deliver(fail(records.error()));
    return;
  }
  for (const auto& rec : *records) {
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
  wake.swap(to_wake_);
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
  if (subs_.empty()) return;
  fan_out_shared(std::make_shared<const contract::Envelope>(e));
}

void Buffer::fan_out_shared(const std::shared_ptr<const contract::Envelope>& shared) {
  const contract::Envelope& e = *shared;
  for (auto it = subs_.begin(); it != subs_.end();) {
    auto& s = it->second;
    if (s.loading) {
      s.pending.push_back(e);
      ++it;
      continue;
    }
    auto pushed = s.queue->try_push(shared);
    if (pushed == EventQueue::Push::queued_wake) to_wake_.push_back(s.queue);
    if (pushed == EventQueue::Push::full) {
      // A subscriber that does not keep up is dropped, never waited for: it
      // drains what it holds and subscribes again from its last cursor.
      s.queue->close();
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

std::size_t Buffer::subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace morvalix::replay
