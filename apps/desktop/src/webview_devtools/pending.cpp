/*
 * Pairs each request with the reply that comes for it later. submit, under the ticket's lock,
 * stores the request's promise in a Pending table and then runs the send callback; finish or close
 * takes the promise out and answers it. receive waits on the matching future and then drops the
 * ticket, whose destructor cancels a submit still to come or withdraws the entry. Where both locks
 * are needed, the ticket's is taken before the table's, and promises are answered with the table's
 * lock released.
 */
#include "apps/desktop/src/webview_devtools/pending.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace morvalix::desktop::webview_devtools {

Result<std::int32_t> next_id() {
  static std::atomic<std::int64_t> counter{1};
  const std::int64_t id = counter.fetch_add(1);
  // Id 999999999 is still handed out; the next call draws 1000000000 and fails, and so do the
  // calls after it.
  if (id > kLastId) {
    // Kept past the end, so it never wraps back into ids handed out.
    counter.store(static_cast<std::int64_t>(kLastId) + 1);
    return fail(ErrIdExhausted);
  }
  return static_cast<std::int32_t>(id);
}

Result<void> Pending::insert(std::int32_t id, std::promise<Reply> sender) {
  std::unique_lock lock(mu_);
  const Sentinel* refused = nullptr;
  if (closed_) {
    refused = &ErrClosed;
  } else if (entries_.size() >= kPendingLimit || entries_.contains(id)) {
    refused = &ErrBusy;
  }
  if (!refused) {
    entries_.emplace(id, std::move(sender));
    return {};
  }
  // On this path the sender was not moved into the map, so it can still carry the refusal, and its
  // waiter wakes with the table unlocked.
  lock.unlock();
  sender.set_value(fail(*refused));
  return fail(*refused);
}

void Pending::finish(std::int32_t id, Reply reply) {
  std::promise<Reply> sender;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // Taken out under the lock and answered outside it; with the entry gone, a second finish for
    // the same id does nothing.
    sender = std::move(it->second);
    entries_.erase(it);
  }
  sender.set_value(std::move(reply));
}

void Pending::withdraw(std::int32_t id) {
  // Declared before the lock, so it is destroyed after the unlock. Destroying an unanswered
  // promise makes its future throw, which receive reports as "cef_closed".
  std::promise<Reply> dropped;
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  dropped = std::move(it->second);
  entries_.erase(it);
}

void Pending::close() {
  std::map<std::int32_t, std::promise<Reply>> taken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // In one locked step with closed_: a concurrent insert either lands in the taken map and is
    // answered below, or is refused.
    taken.swap(entries_);
  }
  for (auto& [id, sender] : taken) sender.set_value(fail(ErrClosed));
}

std::size_t Pending::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Ticket::~Ticket() {
  // Waits for a submit in progress, so its entry is either registered and withdrawn here or was
  // never left behind.
  std::lock_guard lock(state_->mu);
  state_->cancelled = true;
  if (state_->table) state_->table->withdraw(id_);
}

bool submit(TicketState& ticket, std::int32_t id, const std::shared_ptr<Pending>& table, std::promise<Reply> sender,
            const std::function<Result<void>()>& send, const std::function<Result<void>()>& guard) {
  // Held through guard and send, so neither may drop this request's ticket: its destructor takes
  // the same lock.
  std::lock_guard lock(ticket.mu);
  // Dropped already: the sender goes unanswered with this frame.
  if (ticket.cancelled) return false;
  if (guard) {
    if (auto go = guard(); !go) {
      sender.set_value(fail(go.error()));
      return false;
    }
  }
  // A refused insert leaves ticket.table unset, so dropping this ticket cannot withdraw another
  // request with the same id.
  if (!table->insert(id, std::move(sender))) return false;
  // Registered before it is sent, so the answer always finds its entry.
  ticket.table = table;
  if (auto sent = send(); !sent) {
    table->finish(id, fail(sent.error()));
    return false;
  }
  return true;
}

Reply receive(std::unique_ptr<Ticket> ticket, std::future<Reply> reply, std::chrono::milliseconds limit) {
  Reply out = fail(ErrTimeout);
  if (reply.wait_for(limit) == std::future_status::ready) {
    try {
      out = reply.get();
    } catch (const std::future_error&) {
      out = fail(ErrClosed);
    }
  }
  // Only after the wait: dropping the ticket earlier would withdraw the entry and break the
  // promise waited for.
  ticket.reset();
  return out;
}

Reply receive(std::unique_ptr<Ticket> ticket, std::future<Reply> reply, std::chrono::milliseconds limit,
              const std::function<bool()>& given_up) {
  if (!given_up) return receive(std::move(ticket), std::move(reply), limit);
  // The answer comes through a future, which nothing but its promise can
  // wake: the wait is cut into short steps that look at the caller between.
  const auto until = std::chrono::steady_clock::now() + limit;
  Reply out = fail(ErrTimeout);
  for (;;) {
    if (given_up()) {
      out = fail(ErrGivenUp);
      break;
    }
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // With 12 ms left the waits are 5, 5 and about 2 ms, so the limit is not overrun by a full
    // step.
    if (reply.wait_for(std::min<std::chrono::steady_clock::duration>(left, kGiveUpCheck)) ==
        std::future_status::ready) {
      try {
        out = reply.get();
      } catch (const std::future_error&) {
        out = fail(ErrClosed);
      }
      break;
    }
  }
  ticket.reset();
  return out;
}

Reply value(const nlohmann::json& result) {
  if (result.is_object() && result.contains("exceptionDetails")) return fail(ErrJavascriptFailed);
  if (result.is_object()) {
    auto r = result.find("result");
    if (r != result.end() && r->is_object()) {
      auto v = r->find("value");
      // A JSON null counts as a value and is returned; only a missing key is invalid.
      if (v != r->end()) return *v;
    }
  }
  return fail(ErrInvalidResult);
}

}  // namespace morvalix::desktop::webview_devtools
