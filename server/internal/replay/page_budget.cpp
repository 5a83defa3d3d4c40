#include "server/internal/replay/page_budget.h"

#include <malloc.h>

#include <algorithm>

#include "common/threads/priority.h"

namespace morvalix::replay {

using namespace std::chrono_literals;

namespace {

// malloc_trim holds each arena's lock while it walks it. A thread at
// catch-up priority (a backlog's feeder gives most pages back) may be kept
// off the CPU by any other in there, and every thread that allocates from
// that arena would wait for it: it leaves the memory to the server's heap
// trimmer and to the next thread at normal priority that trims.
void trim_heap() {
  if (!threads::lowered()) ::malloc_trim(0);
}

}  // namespace

std::size_t envelope_bytes(const contract::Envelope& e) {
  return sizeof e + e.event_id.size() + e.run_id.size() + e.thread_id.size() + e.project_id.size() +
         e.occurred_at.size() + e.type.size() + e.payload.size();
}

std::size_t page_bytes(const std::vector<contract::Envelope>& page) {
  std::size_t n = 0;
  for (const auto& e : page) n += envelope_bytes(e);
  return n;
}

PageBudget::Hold& PageBudget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    reset();
    budget_ = std::move(o.budget_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void PageBudget::Hold::set(std::size_t bytes) {
  if (budget_ == nullptr) return;
  budget_->change(bytes_, bytes);
  bytes_ = bytes;
}

void PageBudget::Hold::reset() {
  if (budget_ == nullptr) return;
  budget_->change(bytes_, 0);
  budget_.reset();
  bytes_ = 0;
}

Result<PageBudget::Hold> PageBudget::take(const Context& ctx, std::size_t envelopes, bool holding) {
  std::unique_lock lock(mu_);
  const std::size_t want = envelopes * per_envelope_;
  // The context has no waker of its own: looked at a few times a second.
  while (!holding && held_ != 0 && held_ + want > limit_) {
    if (auto e = ctx.err()) return fail(*e);
    cv_.wait_for(lock, 50ms);
  }
  held_ += want;
  return Hold(shared_from_this(), want);
}

std::optional<PageBudget::Hold> PageBudget::try_take(std::size_t envelopes) {
  std::lock_guard lock(mu_);
  const std::size_t want = envelopes * per_envelope_;
  if (held_ + want > limit_) return std::nullopt;
  held_ += want;
  return Hold(shared_from_this(), want);
}

void PageBudget::observe(std::size_t bytes, std::size_t envelopes) {
  if (envelopes == 0) return;
  std::lock_guard lock(mu_);
  // Follows larger envelopes at once and smaller ones slowly.
  per_envelope_ = std::max({bytes / envelopes, per_envelope_ - per_envelope_ / 8, sizeof(contract::Envelope)});
}

void PageBudget::change(std::size_t from, std::size_t to) {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    held_ = held_ - from + to;
    if (to < from) {
      given_back_ += from - to;
      if (given_back_ >= trim_after_) {
        given_back_ = 0;
        ++trims_;
        trim = true;
      }
    }
  }
  if (to < from) cv_.notify_all();
  // The freed pages sit in the arenas of the threads that wrote them, where
  // the other handler threads cannot reuse them: given back as they pile up,
  // not only once the burst is over.
  if (trim) trim_heap();
}

std::size_t PageBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t PageBudget::trims() const {
  std::lock_guard lock(mu_);
  return trims_;
}

ReplayTurns::Turn& ReplayTurns::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    reset();
    turns_ = std::move(o.turns_);
  }
  return *this;
}

void ReplayTurns::Turn::reset() {
  if (turns_ == nullptr) return;
  turns_->give_back();
  turns_.reset();
}

Result<ReplayTurns::Turn> ReplayTurns::take(const Context& ctx, const std::function<bool()>& abandoned) {
  std::vector<Grant> grants;
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  // Each waiter sleeps on its own: a turn coming back wakes the one whose
  // place comes up, not the thousand behind it.
  std::condition_variable cv;
  waiters_.emplace(ticket, &cv);
  // A client that leaves while waiting gives up its place: the places after
  // it move up.
  auto leave = [&] {
    if (ticket == serving_) {
      ++serving_;
    } else {
      skipped_.push_back(ticket);
    }
    settle();
  };
  while (ticket != serving_ || out_ >= limit_) {
    auto e = ctx.err();
    if (!e && abandoned && abandoned()) e = Error(ErrCanceled);
    if (e) {
      waiters_.erase(ticket);
      leave();
      wake_next(grants);
      lock.unlock();
      tell(grants);
      return fail(*e);
    }
    cv.wait_for(lock, 50ms);
  }
  waiters_.erase(ticket);
  ++serving_;
  settle();
  ++out_;
  wake_next(grants);
  lock.unlock();
  tell(grants);
  return Turn(shared_from_this());
}

void ReplayTurns::take_async(std::function<bool()> abandoned, Granted granted) {
  std::vector<Grant> grants;
  {
    std::lock_guard lock(mu_);
    async_.emplace(next_ticket_++, Async{std::move(abandoned), std::move(granted)});
    wake_next(grants);
  }
  tell(grants);
}

void ReplayTurns::drop_async() {
  std::map<std::uint64_t, Async> dropped;
  std::vector<Grant> grants;
  {
    std::lock_guard lock(mu_);
    for (const auto& [ticket, _] : async_) skipped_.push_back(ticket);
    dropped.swap(async_);
    settle();
    wake_next(grants);
  }
}

void ReplayTurns::tell(std::vector<Grant>& grants) {
  for (auto& g : grants) {
    if (g.waiter.abandoned && g.waiter.abandoned()) {
      // Nobody waits for it any more: the turn goes on to the next place.
      g.turn.reset();
      g.waiter.granted(fail(ErrCanceled));
      continue;
    }
    g.waiter.granted(std::move(g.turn));
  }
  grants.clear();
}

void ReplayTurns::wake_next(std::vector<Grant>& grants) {
  while (out_ < limit_) {
    if (auto it = async_.find(serving_); it != async_.end()) {
      // Its turn is taken here on its behalf, as take would on its thread.
      Async waiter = std::move(it->second);
      async_.erase(it);
      ++serving_;
      settle();
      ++out_;
      grants.push_back(Grant{std::move(waiter), Turn(shared_from_this())});
      continue;
    }
    if (auto it = waiters_.find(serving_); it != waiters_.end()) it->second->notify_one();
    return;
  }
}

void ReplayTurns::settle() {
  // Places given up by waiters that left are passed over.
  for (auto it = std::find(skipped_.begin(), skipped_.end(), serving_); it != skipped_.end();
       it = std::find(skipped_.begin(), skipped_.end(), serving_)) {
    skipped_.erase(it);
    ++serving_;
  }
}

void ReplayTurns::give_back() {
  bool trim = false;
  std::vector<Grant> grants;
  {
    std::lock_guard lock(mu_);
    --out_;
    wake_next(grants);
    if (out_ == 0 && serving_ == next_ticket_) {
      ++trims_;
      trim = true;
    }
  }
  if (trim) {
    if (on_idle_) on_idle_();
    trim_heap();
  }
  tell(grants);
}

std::size_t ReplayTurns::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

bool ReplayTurns::crowded() const {
  std::lock_guard lock(mu_);
  const std::uint64_t waiting = next_ticket_ - serving_ - skipped_.size();
  return out_ + waiting > 1;
}

std::size_t ReplayTurns::trims() const {
  std::lock_guard lock(mu_);
  return trims_;
}

}  // namespace morvalix::replay
