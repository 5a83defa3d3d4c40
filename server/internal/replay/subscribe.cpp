// Subscriptions and history reads of the bus. Registration and merging take
// the bus lock briefly; the store reads in between run without it, so commits
// go on and gather for the loading subscriber (in the live ring, and kept
// for it by the sweeps once the ring would overwrite them).
#include <algorithm>
#include <unordered_set>

#include "server/internal/replay/buffer.h"
#include "server/internal/replay/compact/compact.h"
#include "server/internal/replay/trim/trim.h"

namespace morvalix::replay {

namespace {

using PageReader = std::function<Result<Envelopes>(const history::Page&)>;

// Pages of at most kPageLimit envelopes from `after` up to `through`, each
// page bounded above by the cursor taken at the start, so the read ends even
// while appends go on.
Result<Envelopes> read_pages(const Context& ctx, const PageReader& read, std::int64_t after, std::int64_t through) {
  if (auto e = ctx.err()) return fail(*e);
  Envelopes all;
  while (after < through) {
    if (auto e = ctx.err()) return fail(*e);
    auto page = read(history::Page{after, through, kPageLimit});
    if (!page) return fail(page.error());
    if (page->empty()) break;
    const auto last = page->back().server_cursor;
    if (last <= after || last > through) return fail(ErrInvalidEventPage);
    std::move(page->begin(), page->end(), std::back_inserter(all));
    after = last;
  }
  return all;
}

}  // namespace

std::shared_ptr<EventQueue> Buffer::register_subscriber() {
  auto q = std::make_shared<EventQueue>(live_);
  std::lock_guard lock(mu_);
  {
    // From here on every envelope fanned out is in the ring at or after this
    // position (or kept for it by a sweep).
    std::lock_guard queue(q->mu_);
    q->next_ = live_->head.load(std::memory_order_relaxed);
  }
  subs_.emplace(q.get(), Subscriber{q, true});
  return q;
}

void Buffer::unsubscribe(EventQueue* q) {
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(q);
    if (it == subs_.end()) return;
    {
      std::lock_guard queue(it->second.queue->mu_);
      it->second.queue->close();
    }
    subs_.erase(it);
  }
  // A reader asleep in Receive sees the end.
  q->wake();
}

Subscription Buffer::make_subscription(std::shared_ptr<EventQueue> q) {
  Subscription s;
  s.Events = q;
  // The queue's address keys the registry; the closer keeps the queue alive
  // so the address cannot be reused by a later subscriber meanwhile.
  s.Close = [this, q] { unsubscribe(q.get()); };
  return s;
}

Result<Subscription> Buffer::Subscribe(const Context& ctx, std::int64_t after) {
  auto q = register_subscriber();
  Result<Envelopes> backlog;
  if (auto* paged = dynamic_cast<PagedLog*>(&log_)) {
    auto through = paged->EventCursor(ctx);
    if (!through) {
      backlog = fail(through.error());
    } else {
      backlog = read_pages(
          ctx, [&](const history::Page& p) { return paged->EventsPage(ctx, p.After, p.Through, p.Limit); }, after,
          *through);
    }
  } else {
    backlog = log_.EventsAfterAll(ctx, after);
  }
  if (!backlog) {
    unsubscribe(q.get());
    return fail(backlog.error());
  }
  {
    std::lock_guard lock(mu_);
    auto& sub = subs_.at(q.get());
    // Everything committed before registration is in the store read; what
    // was fanned out since is pending. Cursors ascend in commit order, so the
    // last backlog cursor separates the two sets exactly.
    std::int64_t bound = backlog->empty() ? after : std::max(after, backlog->back().server_cursor);
    for (auto& e : finish_loading(*sub.queue)) {
      if (e.server_cursor > bound) backlog->push_back(std::move(e));
    }
    sub.loading = false;
  }
  auto s = make_subscription(q);
  s.Backlog = compact::Backlog(*backlog);
  return s;
}

Result<Subscription> Buffer::SubscribeRecent(const Context& ctx, std::int64_t after) {
  auto* scoped = dynamic_cast<InitialScopeLog*>(&log_);
  if (after > 0 || !scoped) return Subscribe(ctx, after);
  auto q = register_subscriber();
  auto scope = scoped->InitialScope(ctx, clock_() - kRecentWindow);
  Result<Envelopes> backlog = fail(Error("no scope"));
  if (scope) {
    for (auto& s : scope->Summaries) s.Events = trim::Backlog(s.Events);
    backlog = read_pages(
        ctx, [&](const history::Page& p) { return scoped->ScopedEventsPage(ctx, *scope, p); }, 0, scope->Cursor);
  } else {
    backlog = fail(scope.error());
  }
  if (!backlog) {
    unsubscribe(q.get());
    return fail(backlog.error());
  }
  {
    std::lock_guard lock(mu_);
    auto& sub = subs_.at(q.get());
    // Pending envelopes of threads outside the scope lie below the last
    // backlog cursor too, so membership decides, not a bound.
    std::unordered_set<std::int64_t> seen;
    for (const auto& e : *backlog) seen.insert(e.server_cursor);
    for (auto& e : finish_loading(*sub.queue)) {
      if (!seen.contains(e.server_cursor)) backlog->push_back(std::move(e));
    }
    sub.loading = false;
  }
  std::stable_sort(backlog->begin(), backlog->end(),
                   [](const auto& a, const auto& b) { return a.server_cursor < b.server_cursor; });
  if (!backlog->empty()) scope->Cursor = std::max(scope->Cursor, backlog->back().server_cursor);
  auto s = make_subscription(q);
  s.Backlog = compact::Backlog(*backlog);
  s.Scope = std::move(*scope);
  return s;
}

Result<history::Result> Buffer::ThreadHistory(const Context& ctx, std::string_view thread) {
  auto* log = dynamic_cast<ThreadHistoryLog*>(&log_);
  if (!log) return fail(ErrHistoryUnsupported);
  auto through = log->EventCursor(ctx);
  if (!through) return fail(through.error());
  auto pages = read_pages(
      ctx, [&](const history::Page& p) { return log->ThreadEventsPage(ctx, thread, p); }, 0, *through);
  if (!pages) return fail(pages.error());
  history::Result r;
  r.Cursor = *through;
  for (const auto& e : *pages) {
    if (e.type == "run.accepted") {
      r.FromCursor = e.server_cursor;
      break;
    }
  }
  r.Events = compact::Backlog(*pages);
  return r;
}

Result<history::Result> Buffer::ThreadHistoryRuns(const Context& ctx, std::string_view thread, int runs) {
  auto* log = dynamic_cast<RunWindowLog*>(&log_);
  if (!log) return fail(ErrHistoryUnsupported);
  auto through = log->EventCursor(ctx);
  if (!through) return fail(through.error());
  auto window = log->ThreadRunWindow(ctx, thread, history::Page{0, *through, runs});
  if (!window) return fail(window.error());
  auto pages = read_pages(
      ctx, [&](const history::Page& p) { return log->ThreadRunEventsPage(ctx, thread, *window, p); }, 0, *through);
  if (!pages) return fail(pages.error());
  history::Result r;
  r.Cursor = *through;
  r.Events = compact::Backlog(*pages);
  r.Older = window->Older;
  r.FromCursor = window->FromCursor;
  return r;
}

}  // namespace morvalix::replay
