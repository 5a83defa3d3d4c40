/*
 * Lets replays that read the same stretch of the log share one decoded page instead of each
 * reading the store. SharedPages::get looks a page up by the cursor it starts after; one caller
 * reads while others wanting the same start wait, and a short page is later replaced by a longer
 * one. Pages are charged to a PageBudget, and when that has no room the caller reads its own page
 * through read_page_alone. The index is guarded by mu_, which is released during store reads.
 */
#include "server/internal/replay/shared_pages.h"

#include <algorithm>

#include "server/internal/replay/buffer.h"

namespace morvalix::replay {

using namespace std::chrono_literals;

namespace {

// Beyond this many entries the index drops those no one holds any more.
constexpr std::size_t kSweepAbove = 32;

// The checks of a page read from `after` to `through`; its last cursor.
Result<std::int64_t> page_last(const Envelopes& page, std::int64_t after, std::int64_t through) {
  // The page must not be empty. Only the last cursor is checked: for after 100 and through 200, a
  // last cursor of 200 passes, while 100 or 201 fails.
  const auto last = page.back().server_cursor;
  if (last <= after || last > through) return fail(ErrInvalidEventPage);
  return last;
}

}  // namespace

// The arrays take their size from the member `envelopes`, since `envs` has been moved from by
// then; the member must therefore be declared before them.
StorePage::StorePage(std::vector<contract::Envelope> envs, std::vector<compact::Facts> fs, PageBudget* budget)
    : envelopes(std::move(envs)),
      facts(std::move(fs)),
      encoded_(std::make_unique<std::once_flag[]>(envelopes.size())),
      json_(std::make_unique<Result<std::string>[]>(envelopes.size())) {
  if (budget) encoded_hold_ = budget->none();
}

// Each envelope is encoded at first use, and concurrent callers for the same one wait for that
// result. A failed encoding is kept too and returned to later callers, not tried again.
const Result<std::string>& StorePage::server_json(std::size_t i) const {
  std::call_once(encoded_[i], [&] {
    json_[i] = contract::encode_envelope(envelopes[i], contract::Side::server);
    if (!json_[i]) return;
    // Different envelopes may be encoded at the same time, and adding to the hold is a read
    // followed by a write.
    std::lock_guard lock(encoded_mu_);
    encoded_hold_.set(encoded_hold_.bytes() + sizeof(Result<std::string>) + json_[i]->size());
  });
  return json_[i];
}

std::vector<compact::Facts> page_facts(const std::vector<contract::Envelope>& envelopes) {
  std::vector<compact::Facts> out;
  out.reserve(envelopes.size());
  for (const auto& e : envelopes) out.push_back(compact::facts_of(e));
  return out;
}

std::size_t page_bytes(const std::vector<contract::Envelope>& envelopes, const std::vector<compact::Facts>& facts) {
  std::size_t n = page_bytes(envelopes);
  for (const auto& f : facts) n += compact::facts_bytes(f);
  return n;
}

Result<PageSpan> read_page_alone(const Context& ctx, const ContextPageReader& read, PageBudget* budget,
                                 const history::Page& page, bool holding) {
  PageSpan span;
  if (budget) {
    // The floor of zero keeps a reversed range from turning into a huge unsigned count. With Limit
    // 500, After 100 and Through 130, room is asked for 30 envelopes.
    const auto most = std::min(page.Limit, std::max<std::int64_t>(page.Through - page.After, 0));
    auto h = budget->take(ctx, static_cast<std::size_t>(most), holding);
    if (!h) return fail(h.error());
    span.hold = std::move(*h);
  }
  auto got = read(ctx, page);
  if (!got) return fail(got.error());
  // An empty page settles the range up to Through; otherwise the span reaches only to the last
  // cursor read.
  span.covers = page.Through;
  if (!got->empty()) {
    auto last = page_last(*got, page.After, page.Through);
    if (!last) return fail(last.error());
    span.covers = *last;
  }
  auto facts = page_facts(*got);
  if (budget) {
    const std::size_t bytes = page_bytes(*got, facts);
    span.hold.set(bytes);
    if (!got->empty()) budget->observe(bytes, got->size());
  }
  span.count = got->size();
  span.page = std::make_shared<StorePage>(std::move(*got), std::move(facts), budget);
  return span;
}

// Called with mu_ held. Lets go of kept pages, least recently used first, until the share fits.
// Each pass clears one, so the loop ends, with nothing once no kept page is left.
std::optional<PageBudget::Hold> SharedPages::room(std::size_t envelopes) {
  for (;;) {
    if (auto h = budget_->try_take(envelopes)) return h;
    Entry* oldest = nullptr;
    for (auto& [_, e] : entries_) {
      if (e.kept && (oldest == nullptr || e.used < oldest->used)) oldest = &e;
    }
    if (oldest == nullptr) return std::nullopt;
    // Freed now unless a replay still reads it.
    oldest->kept.reset();
  }
}

void SharedPages::sweep() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A loading entry must stay: get reaches it again with at() after its read.
    if (!it->second.loading && !it->second.kept && it->second.page.expired()) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<PageSpan> SharedPages::get(const Context& ctx, const ContextPageReader& read, std::int64_t after,
                                  std::int64_t through, bool keep, PageBudget& fallback, bool holding) {
  std::unique_lock lock(mu_);
  if (entries_.size() > kSweepAbove) sweep();
  std::shared_ptr<const StorePage> have;
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    auto it = entries_.find(after);
    // The entry is looked up afresh after each wait, as it may have been erased meanwhile; the
    // short timeout lets the context be checked.
    if (it != entries_.end() && it->second.loading) {
      // Another replay reads this page: its read serves both.
      cv_.wait_for(lock, 50ms);
      continue;
    }
    have.reset();
    if (it != entries_.end()) have = it->second.kept ? it->second.kept : it->second.page.lock();
    if (!have) break;
    Entry& en = it->second;
    en.used = ++clock_;
    if (keep && !en.kept) en.kept = have;
    const auto& envs = have->envelopes;
    if (en.covers >= through) {
      // Everything up to `through` is here: the page's first envelopes.
      auto end = std::upper_bound(envs.begin(), envs.end(), through,
                                  [](std::int64_t c, const contract::Envelope& e) { return c < e.server_cursor; });
      return PageSpan{have, static_cast<std::size_t>(end - envs.begin()), through, true, {}};
    }
    if (envs.size() >= static_cast<std::size_t>(kPageLimit)) return PageSpan{have, envs.size(), en.covers, true, {}};
    break;  // a short page: what came since is read, and the page grows
  }

  // Only the missing tail is read: a page after 100 that covers 180 is continued from 180.
  const std::int64_t from = have ? entries_.at(after).covers : after;
  const std::size_t base = have ? have->envelopes.size() : 0;
  const std::int64_t limit = kPageLimit - static_cast<std::int64_t>(base);
  const auto most = static_cast<std::size_t>(std::min(limit, through - from));
  auto share = room(base + most);
  if (!share) {
    lock.unlock();
    // Starts again at `after`, not `from`, and without the lock, since the fallback budget may
    // make it wait.
    return read_page_alone(ctx, read, &fallback, history::Page{after, through, kPageLimit}, holding);
  }
  entries_[after].loading = true;
  lock.unlock();

  auto got = read(ctx, history::Page{from, through, limit});
  Result<std::int64_t> last = through;
  if (got && !got->empty()) last = page_last(*got, from, through);
  // Decoded before the lock: the replays that wait for this page take it as
  // it is.
  std::vector<compact::Facts> more;
  if (got && last) more = page_facts(*got);

  lock.lock();
  Entry& en = entries_.at(after);
  // Cleared before any return, or those waiting for this page would wait until their contexts end.
  en.loading = false;
  cv_.notify_all();
  auto drop_unused = [&] {
    // After a failed extension `have` still holds the old page, so its entry stays; a failed first
    // read leaves none. `en` dangles once erased, so callers return at once.
    if (!en.kept && en.page.expired()) entries_.erase(after);
  };
  if (!got || !last) {
    drop_unused();
    return fail(!got ? got.error() : last.error());
  }
  // A full read may have more behind it, so it covers only its last cursor; a shorter one has
  // exhausted the range up to `through`.
  const std::int64_t covers = static_cast<std::int64_t>(got->size()) == limit ? *last : through;
  if (got->empty() && have) {
    // Nothing came since: the page covers further as it is.
    en.covers = covers;
    return PageSpan{have, have->envelopes.size(), covers, true, {}};
  }
  if (got->empty()) {
    drop_unused();
    return PageSpan{std::make_shared<StorePage>(), 0, covers, true, {}};
  }
  Envelopes envelopes;
  std::vector<compact::Facts> facts;
  envelopes.reserve(base + got->size());
  facts.reserve(base + got->size());
  if (have) {
    // Copied, not moved: other replays may still be reading the old page.
    envelopes = have->envelopes;
    facts = have->facts;
  }
  std::move(got->begin(), got->end(), std::back_inserter(envelopes));
  std::move(more.begin(), more.end(), std::back_inserter(facts));
  auto page = std::make_shared<StorePage>(std::move(envelopes), std::move(facts), budget_.get());
  const std::size_t bytes = page_bytes(page->envelopes, page->facts);
  share->set(bytes);
  budget_->observe(bytes, page->envelopes.size());
  // The share moves into the page, so the bytes are given back when its last owner lets go.
  page->hold = std::move(*share);
  std::shared_ptr<const StorePage> shared = std::move(page);
  en.page = shared;
  // Without `keep` the index can find the page only while some replay holds it.
  en.kept = keep ? shared : nullptr;
  en.covers = covers;
  en.used = ++clock_;
  return PageSpan{shared, shared->envelopes.size(), covers, true, {}};
}

void SharedPages::clear() {
  std::lock_guard lock(mu_);
  // Pages still held by replays stay findable; sweep removes the rest.
  for (auto& [_, e] : entries_) e.kept.reset();
  sweep();
}

std::size_t SharedPages::pages() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [_, e] : entries_) n += e.kept || !e.page.expired() ? 1 : 0;
  return n;
}

}  // namespace morvalix::replay
