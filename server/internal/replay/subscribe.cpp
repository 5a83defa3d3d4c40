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

// Checks a page read from `after` to `through` and returns its last cursor.
Result<std::int64_t> page_end(const Envelopes& page, std::int64_t after, std::int64_t through) {
  const auto last = page.back().server_cursor;
  if (last <= after || last > through) return fail(ErrInvalidEventPage);
  return last;
}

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
    auto last = page_end(*page, after, through);
    if (!last) return fail(last.error());
    std::move(page->begin(), page->end(), std::back_inserter(all));
    after = *last;
  }
  return all;
}

// Where a walk gets the store's pages: after, through, and whether the
// replay holds a page already (see PageBudget::take).
using PageSource = std::function<Result<PageSpan>(const Context&, std::int64_t, std::int64_t, bool)>;

// One envelope of a walk with its payload facts: from a store page (at
// `index` in it) or from what the bus added.
struct Item {
  const contract::Envelope* envelope = nullptr;
  const compact::Facts* facts = nullptr;
  bool stored = false;
  std::size_t index = 0;
};

// One step of a walk: its envelopes in order, kept alive by the store page
// they lie in (or the walk's own list of what the bus added).
struct Step {
  std::shared_ptr<const StorePage> page;
  PageBudget::Hold hold;  // a page read alone: its share of the bus's budget
  bool shared = false;
  std::vector<Item> items;
};

// Pages each read by one replay alone, on the bus's page budget.
PageSource alone(ContextPageReader read, std::shared_ptr<PageBudget> budget) {
  return [read = std::move(read), budget = std::move(budget)](const Context& c, std::int64_t from,
                                                              std::int64_t through, bool holding) {
    return read_page_alone(c, read, budget.get(), history::Page{from, through, kPageLimit}, holding);
  };
}

// One walk over a backlog as the store and the bus give it: the store's pages
// from `after` up to `through`, with `among` (envelopes fanned out while the
// subscriber loaded, in cursor order, with their facts) merged in by cursor,
// the store's copy taken where both have one; then whatever of `among` lies
// beyond the store's last page. Both passes of a paged backlog walk it alike.
class RawWalk {
 public:
  RawWalk(const PageSource& source, std::int64_t after, std::int64_t through, const Envelopes& among,
          const std::vector<compact::Facts>& among_facts)
      : source_(source), after_(after), through_(through), among_(among), among_facts_(among_facts) {}

  // The next envelopes; empty at the end.
  Result<Step> next(const Context& ctx, bool holding) {
    if (auto e = ctx.err()) return fail(*e);
    Step out;
    if (!store_done_ && after_ < through_) {
      auto span = source_(ctx, after_, through_, holding);
      if (!span) return fail(span.error());
      if (span->count > 0) {
        const auto& page = span->page->envelopes;
        const auto& facts = span->page->facts;
        after_ = span->covers;
        last_store_ = page[span->count - 1].server_cursor;
        out.items.reserve(span->count);
        for (std::size_t i = 0; i < span->count; ++i) {
          const auto& e = page[i];
          while (pos_ < among_.size() && among_[pos_].server_cursor < e.server_cursor) take_among(out);
          if (pos_ < among_.size() && among_[pos_].server_cursor == e.server_cursor) ++pos_;
          out.items.push_back(Item{&e, &facts[i], true, i});
        }
        out.page = std::move(span->page);
        out.hold = std::move(span->hold);
        out.shared = span->shared;
        return out;
      }
    }
    store_done_ = true;
    while (pos_ < among_.size() && static_cast<std::int64_t>(out.items.size()) < kPageLimit) take_among(out);
    return out;
  }

  // Nothing is left to walk.
  bool done() const { return (store_done_ || after_ >= through_) && pos_ == among_.size(); }

  // The cursor of the store's last envelope walked, if any.
  std::optional<std::int64_t> last_store() const { return last_store_; }

 private:
  void take_among(Step& out) {
    out.items.push_back(Item{&among_[pos_], &among_facts_[pos_], false, 0});
    ++pos_;
  }

  const PageSource& source_;
  std::int64_t after_;
  std::int64_t through_;
  const Envelopes& among_;
  const std::vector<compact::Facts>& among_facts_;
  std::size_t pos_ = 0;
  bool store_done_ = false;
  std::optional<std::int64_t> last_store_;
};

std::vector<compact::Facts> facts_of_all(const Envelopes& envelopes) {
  std::vector<compact::Facts> out;
  out.reserve(envelopes.size());
  for (const auto& e : envelopes) out.push_back(compact::facts_of(e));
  return out;
}

}  // namespace

BacklogPage::BacklogPage() : c_(std::make_shared<Content>()) {}

void BacklogPage::add_made(contract::Envelope e) {
  c_->made.push_back(std::move(e));
  c_->made_once.emplace_back();
  c_->made_json.emplace_back();
  c_->entries.push_back(Entry{&c_->made.back(), nullptr, c_->made.size() - 1});
}

const Result<std::string>& BacklogPage::server_json(std::size_t i) const {
  const Entry& en = c_->entries[i];
  if (en.page) return en.page->server_json(en.index);
  std::call_once(c_->made_once[en.index], [&] {
    c_->made_json[en.index] = contract::encode_envelope(*en.envelope, contract::Side::server);
  });
  return c_->made_json[en.index];
}

const std::string& BacklogPage::rendered(const std::function<std::string(const BacklogPage&)>& render) const {
  std::call_once(c_->render_once, [&] {
    c_->rendered = render(*this);
    c_->hold.set(c_->hold.bytes() + c_->rendered.size());
  });
  return c_->rendered;
}

struct BacklogPages::State {
  // Paged: where the store's pages come from, and what the bus added.
  PageSource source;
  std::int64_t after = 0;
  std::int64_t through = 0;
  Envelopes among;
  std::vector<compact::Facts> among_facts;
  Envelopes tail;  // fanned out while loading, after every store envelope
  std::vector<compact::Facts> tail_facts;
  std::unique_ptr<compact::Compactor> compactor;
  std::optional<RawWalk> walk;  // the second pass, once begun
  std::optional<Step> kept;     // the first pass's only page
  bool tail_sent = false;
  // Otherwise the compacted backlog, held whole.
  Envelopes held;
  std::size_t held_pos = 0;
  bool finished = false;
  // The pages in memory take their share of the bus's budget: a page read
  // alone from its read until written (as the page handed out), a shared
  // one in the shared pages' budget and the page handed out here.
  std::shared_ptr<PageBudget> budget;
  // The replay's turn, given back with its proofs once the backlog is out.
  ReplayTurns::Turn turn;
  // What the compactor hands out for one step, kept for the next.
  std::vector<compact::Emitted> emitted;

  void set_among(Envelopes envelopes) {
    among = std::move(envelopes);
    among_facts = facts_of_all(among);
  }
  void set_tail(Envelopes envelopes) {
    tail = std::move(envelopes);
    tail_facts = facts_of_all(tail);
    for (std::size_t i = 0; i < tail.size(); ++i) compactor->Prove(tail[i], tail_facts[i], tail[i].server_cursor);
  }

  // The share of the page handed out, made from `step`: a page read alone
  // stands for its output; the output of a shared one takes its own.
  Result<PageBudget::Hold> output_hold(const Context& ctx, Step& step) {
    if (!step.shared || !budget) return std::move(step.hold);
    return budget->take(ctx, step.items.size());
  }

  // The first pass: every envelope of the walk and the tail once through
  // the proofs. Returns the walk's last cursor (the store's or the bus's).
  // A backlog of one page (a client resuming after a short absence) is kept
  // from the first pass for the second: no more memory than a page read
  // again would take, and one store read instead of two.
  Result<std::optional<std::int64_t>> prove(const Context& ctx, RawWalk& first) {
    std::optional<std::int64_t> last;
    int pages = 0;
    for (;;) {
      // The first pass reads its second page while it still holds the first.
      auto step = first.next(ctx, kept && kept->hold.bytes() > 0);
      if (!step) return fail(step.error());
      if (step->items.empty()) return last;
      for (const auto& it : step->items) compactor->Prove(*it.envelope, *it.facts, it.envelope->server_cursor);
      last = step->items.back().envelope->server_cursor;
      if (++pages == 1) {
        kept = std::move(*step);
      } else {
        kept.reset();
      }
    }
  }

  // Emits the step's envelopes into `emitted`; once done with them the
  // compactor copies what it holds back of the step, which may go after.
  void emit(const Step& step) {
    for (const auto& it : step.items) {
      compactor->Emit(*it.envelope, *it.facts, it.envelope->server_cursor, emitted);
    }
  }

  // Moves what the compactor handed out into `out`: envelopes of the step's
  // page by their place in it, the rest by pointer or made.
  void collect(const Step* step, BacklogPage& out) {
    const contract::Envelope* first = nullptr;
    std::size_t n = 0;
    auto& c = *out.c_;
    if (step && step->page) {
      first = step->page->envelopes.data();
      n = step->page->envelopes.size();
      c.pages.push_back(step->page);
    }
    for (auto& e : emitted) {
      if (e.made) {
        out.add_made(std::move(*e.made));
      } else if (first && e.same >= first && e.same < first + n) {
        c.entries.push_back(BacklogPage::Entry{e.same, step->page.get(), static_cast<std::size_t>(e.same - first)});
      } else {
        // One the bus added: kept by the backlog's state until it is over,
        // so copied for the page.
        out.add_made(*e.same);
      }
    }
    emitted.clear();
  }

  // The page handed out takes its share: what it holds of its own, and a
  // page read alone, which lives on with it until it is written.
  void hand(PageBudget::Hold hold, const Step* step, BacklogPage& page) {
    auto& c = *page.c_;
    std::size_t bytes = c.entries.size() * sizeof(BacklogPage::Entry);
    for (const auto& e : c.made) bytes += envelope_bytes(e) + sizeof(Result<std::string>) + sizeof(std::once_flag);
    if (step && !step->shared) bytes += hold.bytes();
    hold.set(bytes);
    c.hold = std::move(hold);
  }

  Result<BacklogPage> next(const Context& ctx) {
    BacklogPage out;
    if (!compactor) {
      const std::size_t n = std::min<std::size_t>(held.size() - held_pos, static_cast<std::size_t>(kPageLimit));
      for (std::size_t i = held_pos; i < held_pos + n; ++i) out.add_made(std::move(held[i]));
      held_pos += n;
      if (held_pos == held.size()) {
        finished = true;
        held = {};
      }
      return out;
    }
    auto finish = [&](PageBudget::Hold hold, const Step* step) -> Result<BacklogPage> {
      for (std::size_t i = 0; i < tail.size(); ++i) {
        compactor->Emit(tail[i], tail_facts[i], tail[i].server_cursor, emitted);
      }
      compactor->Finish(emitted);
      collect(step, out);
      finished = true;
      hand(std::move(hold), step, out);
      return std::move(out);
    };
    if (kept) {
      auto hold = output_hold(ctx, *kept);
      if (!hold) return fail(hold.error());
      Step step = std::move(*kept);
      kept.reset();
      emit(step);
      return finish(std::move(*hold), &step);
    }
    if (!walk) walk.emplace(source, after, through, among, among_facts);
    // A page wholly held back in a fold gives nothing yet: read on.
    for (;;) {
      auto step = walk->next(ctx, false);
      if (!step) return fail(step.error());
      auto hold = output_hold(ctx, *step);
      if (!hold) return fail(hold.error());
      emit(*step);
      if (walk->done()) return finish(std::move(*hold), &*step);
      compactor->Release();
      collect(&*step, out);
      if (!out.empty()) {
        hand(std::move(*hold), &*step, out);
        return out;
      }
      out.c_->pages.clear();
    }
  }
};

// A replay group's backlog. One State makes the pages, run by whichever
// reader first needs a page not yet made (never two at once); each page is
// kept with the count of readers that have still to take it. The pages made
// stay at most kGroupPagesAhead beyond the slowest reader, so a group holds
// a few pages of the budget whatever its size; a reader that keeps the
// others waiting there for kGroupLagLimit is cut loose. The feed's context
// ends when its last reader leaves. `mu` guards everything below it; the
// State is touched only by the reader that set `making`, without the lock.
struct BacklogPages::Feed {
  Feed(std::unique_ptr<State> s, std::size_t readers, Context c, std::function<void()> end)
      : ctx(std::move(c)), cancel(std::move(end)), budget(s->budget), state(std::move(s)) {
    for (std::size_t i = 0; i < readers; ++i) at.emplace(i, 0);
  }
  ~Feed() {
    if (cancel) cancel();
  }

  const Context ctx;
  const std::function<void()> cancel;
  const std::shared_ptr<PageBudget> budget;  // for the copies Next makes

  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<State> state;  // until the last page is made
  bool making = false;
  bool finished = false;
  std::optional<Error> failed;
  struct Made {
    BacklogPage page;
    std::size_t left = 0;  // readers that have still to take it
  };
  std::deque<Made> pages;
  std::uint64_t first = 0;             // the number of pages.front()
  std::uint64_t made = 0;              // pages made so far
  std::map<std::size_t, std::uint64_t> at;  // each reader's next page
  // Readers without threads waiting for a page to be made or taken, told
  // whenever the pages change; and since when each was held up by the
  // slowest reader.
  std::vector<std::function<void()>> wakers;
  std::map<std::size_t, std::chrono::steady_clock::time_point> held_since;

  // cv's waiters and the wakers. mu held.
  void notify() {
    cv.notify_all();
    for (auto& w : std::exchange(wakers, {})) w();
  }

  // A reader cut loose is not done: its next page is the failure.
  bool done(std::size_t reader) {
    std::lock_guard lock(mu);
    auto it = at.find(reader);
    return it != at.end() && finished && it->second == made;
  }

  // Drops the pages every reader has taken. mu held.
  void trim() {
    bool freed = false;
    while (!pages.empty() && pages.front().left == 0) {
      pages.pop_front();
      ++first;
      freed = true;
    }
    if (freed) notify();
  }

  // The reader goes: the pages it had still to take no longer wait for it.
  // mu held.
  void drop(std::size_t reader) {
    auto it = at.find(reader);
    if (it == at.end()) return;
    for (std::uint64_t k = it->second; k < made; ++k) --pages[k - first].left;
    at.erase(it);
    held_since.erase(reader);
    trim();
    if (at.empty() && cancel) cancel();
    notify();
  }

  // The reader's answer when no page has to be made for it: its next page
  // if made, the failure, the end, or its own context's error. mu held.
  std::optional<Result<BacklogPage>> settled(std::size_t reader, const Context& own) {
    auto it = at.find(reader);
    if (it == at.end()) return fail(ErrBacklogLagged);
    std::uint64_t& pos = it->second;
    if (pos < made) {
      Made& m = pages[pos - first];
      BacklogPage page = m.page;
      --m.left;
      ++pos;
      held_since.erase(reader);
      trim();
      return page;
    }
    if (failed) {
      const Error e = *failed;
      drop(reader);
      return fail(e);
    }
    if (finished) return BacklogPage{};
    if (auto e = own.err()) {
      drop(reader);
      return fail(*e);
    }
    return std::nullopt;
  }

  void leave(std::size_t reader) {
    std::unique_ptr<State> over;
    {
      std::lock_guard lock(mu);
      drop(reader);
      // Nobody reads on: the proofs and the turn go now.
      if (at.empty() && !making) over = std::move(state);
    }
  }

  Result<BacklogPage> next(std::size_t reader, const Context& own) {
    std::unique_lock lock(mu);
    // Since when the slowest reader has kept this one from making a page.
    auto held_up = std::chrono::steady_clock::time_point::max();
    for (;;) {
      if (auto answer = settled(reader, own)) return std::move(*answer);
      if (making) {
        cv.wait_for(lock, std::chrono::milliseconds(50));
        continue;
      }
      std::uint64_t slowest = made;
      for (const auto& [_, p] : at) slowest = std::min(slowest, p);
      if (made - slowest >= kGroupPagesAhead) {
        const auto now = std::chrono::steady_clock::now();
        if (held_up == std::chrono::steady_clock::time_point::max()) held_up = now;
        if (now - held_up < kGroupLagLimit) {
          cv.wait_for(lock, std::chrono::milliseconds(50));
          continue;
        }
        std::vector<std::size_t> behind;
        for (const auto& [r, p] : at) {
          if (p == slowest) behind.push_back(r);
        }
        for (auto r : behind) drop(r);
        held_up = std::chrono::steady_clock::time_point::max();
        continue;
      }
      make(lock);
    }
  }

  // Makes the next page on this thread. mu held, released meanwhile.
  void make(std::unique_lock<std::mutex>& lock) {
    making = true;
    lock.unlock();
    auto r = state->next(ctx);
    std::unique_ptr<State> over;
    lock.lock();
    making = false;
    if (!r) {
      failed = r.error();
      over = std::move(state);
    } else {
      pages.push_back(Made{std::move(*r), at.size()});
      ++made;
      if (state->finished) {
        finished = true;
        over = std::move(state);
      }
    }
    notify();
    if (over) {
      // The turn goes back (and the heap may be trimmed) without the lock.
      lock.unlock();
      over.reset();
      lock.lock();
    }
  }

  // next without waiting: nothing while another reader makes the page or
  // the slowest one holds this one up, `wake` kept to be told.
  std::optional<Result<BacklogPage>> try_next(std::size_t reader, const Context& own,
                                              const std::function<void()>& wake, std::chrono::milliseconds& retry) {
    std::unique_lock lock(mu);
    for (;;) {
      if (auto answer = settled(reader, own)) return std::move(*answer);
      if (making) {
        wakers.push_back(wake);
        return std::nullopt;
      }
      std::uint64_t slowest = made;
      for (const auto& [_, p] : at) slowest = std::min(slowest, p);
      if (made - slowest >= kGroupPagesAhead) {
        const auto now = std::chrono::steady_clock::now();
        const auto since = held_since.emplace(reader, now).first->second;
        if (now - since < kGroupLagLimit) {
          wakers.push_back(wake);
          retry = std::chrono::ceil<std::chrono::milliseconds>(kGroupLagLimit - (now - since));
          return std::nullopt;
        }
        std::vector<std::size_t> behind;
        for (const auto& [r, p] : at) {
          if (p == slowest) behind.push_back(r);
        }
        for (auto r : behind) drop(r);
        held_since.erase(reader);
        continue;
      }
      make(lock);
    }
  }
};

BacklogPages::BacklogPages() = default;
BacklogPages::~BacklogPages() { leave(); }
BacklogPages::BacklogPages(BacklogPages&& o) noexcept
    : s_(std::move(o.s_)),
      feed_(std::move(o.feed_)),
      reader_(o.reader_),
      current_(std::move(o.current_)),
      hold_(std::move(o.hold_)) {}
BacklogPages& BacklogPages::operator=(BacklogPages&& o) noexcept {
  if (this != &o) {
    leave();
    s_ = std::move(o.s_);
    feed_ = std::move(o.feed_);
    reader_ = o.reader_;
    current_ = std::move(o.current_);
    hold_ = std::move(o.hold_);
  }
  return *this;
}

void BacklogPages::leave() {
  if (feed_) std::exchange(feed_, nullptr)->leave(reader_);
}

bool BacklogPages::done() const {
  if (feed_) return feed_->done(reader_);
  return !s_ || s_->finished;
}

void BacklogPages::Release() {
  current_.reset();
  hold_.reset();
}

Result<BacklogPage> BacklogPages::NextPage(const Context& ctx) {
  // The caller asks for the next page once it has written the last one.
  Release();
  if (feed_) {
    auto r = feed_->next(reader_, ctx);
    if (!r) {
      leave();
      return r;
    }
    current_ = r->c_;
    if (feed_->done(reader_)) leave();
    return r;
  }
  if (done()) return BacklogPage{};
  auto r = s_->next(ctx);
  if (r) current_ = r->c_;
  // A backlog that failed part-way cannot go on without a gap. Once over,
  // its proofs go: the subscription may live on for hours as a live stream.
  if (!r || s_->finished) s_.reset();
  return r;
}

std::optional<Result<BacklogPage>> BacklogPages::TryNextPage(const Context& ctx, const std::function<void()>& wake,
                                                             std::chrono::milliseconds& retry) {
  if (!feed_) return NextPage(ctx);
  Release();
  auto r = feed_->try_next(reader_, ctx, wake, retry);
  if (!r) return r;
  if (!*r) {
    leave();
    return r;
  }
  current_ = (*r)->c_;
  if (feed_->done(reader_)) leave();
  return r;
}

Result<Envelopes> BacklogPages::Next(const Context& ctx) {
  const std::shared_ptr<PageBudget> budget = feed_ ? feed_->budget : s_ ? s_->budget : nullptr;
  auto page = NextPage(ctx);
  if (!page) return fail(page.error());
  Envelopes out;
  out.reserve(page->size());
  for (std::size_t i = 0; i < page->size(); ++i) out.push_back(page->envelope(i));
  // The copies stand for the page, which goes now.
  current_.reset();
  if (budget) {
    hold_ = budget->none();
    hold_.set(page_bytes(out));
  }
  return out;
}

Result<Envelopes> BacklogPages::All(const Context& ctx) {
  Envelopes all;
  while (!done()) {
    auto page = Next(ctx);
    if (!page) return fail(page.error());
    std::move(page->begin(), page->end(), std::back_inserter(all));
  }
  return all;
}

std::shared_ptr<EventQueue> Buffer::register_subscriber() {
  auto q = std::make_shared<EventQueue>(live_);
  std::lock_guard lock(mu_);
  reap();
  {
    // From here on every envelope fanned out is in the ring at or after this
    // position (or kept for it by a sweep).
    std::lock_guard queue(q->mu_);
    q->next_ = live_->head.load(std::memory_order_relaxed);
  }
  subs_.emplace(q.get(), Subscriber{q, true});
  return q;
}

std::vector<std::shared_ptr<EventQueue>> Buffer::register_subscribers(std::size_t n) {
  std::vector<std::shared_ptr<EventQueue>> qs;
  for (std::size_t i = 0; i < n; ++i) qs.push_back(std::make_shared<EventQueue>(live_));
  std::lock_guard lock(mu_);
  reap();
  const std::uint64_t head = live_->head.load(std::memory_order_relaxed);
  for (auto& q : qs) {
    {
      std::lock_guard queue(q->mu_);
      q->next_ = head;
    }
    subs_.emplace(q.get(), Subscriber{q, true});
  }
  return qs;
}

void Buffer::unsubscribe(const std::shared_ptr<EventQueue>& q) {
  // The queue ends at once; its registry entry goes with the next holder of
  // the bus lock. Close runs on the network's loop threads, which must never
  // wait for a commit to finish.
  {
    std::lock_guard queue(q->mu_);
    q->close();
  }
  // Also when it ended before: a reader that found its queue full ended it
  // without the bus lock, and its entry may still be registered.
  {
    std::lock_guard lock(closing_mu_);
    closing_.push_back(q);
    reap_owed_.store(true);
  }
  if (mu_.try_lock()) {
    std::lock_guard lock(mu_, std::adopt_lock);
    reap();
  }
  // A reader asleep in Receive sees the end.
  q->wake();
}

void Buffer::reap() {
  if (!reap_owed_.load()) return;
  std::vector<std::shared_ptr<EventQueue>> closing;
  {
    std::lock_guard lock(closing_mu_);
    closing.swap(closing_);
    reap_owed_.store(false);
  }
  for (const auto& q : closing) {
    // The entry may be gone already (dropped by a sweep) and its address
    // taken by a newer queue; only this queue's own entry is removed.
    if (auto it = subs_.find(q.get()); it != subs_.end() && it->second.queue == q) subs_.erase(it);
  }
}

Subscription Buffer::make_subscription(std::shared_ptr<EventQueue> q) {
  Subscription s;
  s.Events = q;
  // The queue's address keys the registry; the closer keeps the queue alive
  // so the address cannot be reused by a later subscriber meanwhile.
  s.Close = [this, q] { unsubscribe(q); };
  return s;
}

std::deque<std::shared_ptr<const SharedEvent>> Buffer::finish_loading(const std::shared_ptr<EventQueue>& q) {
  std::lock_guard lock(mu_);
  subs_.at(q.get()).loading = false;
  std::lock_guard queue(q->mu_);
  q->keep_from_ring(live_->head.load(std::memory_order_relaxed));
  q->live_reader_ = true;
  return std::exchange(q->kept_, {});
}

std::deque<std::shared_ptr<const SharedEvent>> Buffer::finish_loading_all(
    const std::vector<std::shared_ptr<EventQueue>>& qs) {
  std::deque<std::shared_ptr<const SharedEvent>> first;
  std::lock_guard lock(mu_);
  const std::uint64_t head = live_->head.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < qs.size(); ++i) {
    auto& q = qs[i];
    subs_.at(q.get()).loading = false;
    std::lock_guard queue(q->mu_);
    // Registered at one position and kept for by the same sweeps, every
    // queue holds the same events here.
    q->keep_from_ring(head);
    q->live_reader_ = true;
    auto kept = std::exchange(q->kept_, {});
    if (i == 0) first = std::move(kept);
  }
  return first;
}

Result<Subscription> Buffer::Subscribe(const Context& ctx, std::int64_t after, const LongBacklog& long_backlog) {
  auto* paged = dynamic_cast<PagedLog*>(&log_);
  // A backlog longer than a page waits for its turn before it registers, so
  // that nothing is kept for it meanwhile, together with the others from the
  // same cursor; a client resuming after a short absence goes at once.
  if (paged) {
    auto now = paged->EventCursor(ctx);
    if (!now) return fail(now.error());
    if (*now - after > kPageLimit) {
      if (long_backlog) long_backlog();
      return subscribe_grouped(ctx, after, *paged);
    }
  }
  return subscribe_now(ctx, after, paged);
}

Result<Subscription> Buffer::subscribe_now(const Context& ctx, std::int64_t after, PagedLog* paged) {
  auto q = register_subscriber();
  if (!paged) {
    auto backlog = log_.EventsAfterAll(ctx, after);
    if (!backlog) {
      unsubscribe(q);
      return fail(backlog.error());
    }
    // Everything committed before registration is in the store read; what
    // was fanned out since is pending. Cursors ascend in commit order, so
    // the last backlog cursor separates the two sets exactly.
    const std::int64_t bound = backlog->empty() ? after : std::max(after, backlog->back().server_cursor);
    for (const auto& e : finish_loading(q)) {
      if (e->envelope().server_cursor > bound) backlog->push_back(e->envelope());
    }
    auto s = make_subscription(q);
    s.Backlog.s_ = std::make_unique<BacklogPages::State>();
    s.Backlog.s_->held = compact::Backlog(*backlog);
    return s;
  }

  auto st = load_backlog(ctx, after, *paged, {}, {q});
  if (!st) return fail(st.error());
  auto s = make_subscription(q);
  s.Backlog.s_ = std::move(*st);
  return s;
}

Result<std::unique_ptr<BacklogPages::State>> Buffer::load_backlog(const Context& ctx, std::int64_t after,
                                                                  PagedLog& paged, ReplayTurns::Turn turn,
                                                                  const std::vector<std::shared_ptr<EventQueue>>& qs) {
  loads_.fetch_add(1);
  auto st = std::make_unique<BacklogPages::State>();
  st->turn = std::move(turn);
  ContextPageReader read = [paged = &paged](const Context& c, const history::Page& p) {
    return paged->EventsPage(c, p.After, p.Through, p.Limit);
  };
  if (st->turn.held()) {
    // A long replay reads the pages it shares with the replays beside it;
    // they are kept for later ones only while others wait or run.
    st->source = [read = std::move(read), shared = shared_, turns = turns_, budget = pages_](
                     const Context& c, std::int64_t from, std::int64_t through, bool holding) {
      return shared->get(c, read, from, through, turns->crowded(), *budget, holding);
    };
  } else {
    st->source = alone(std::move(read), pages_);
  }
  st->after = after;
  st->compactor = std::make_unique<compact::Compactor>();
  st->budget = pages_;
  auto through = paged.EventCursor(ctx);
  Result<std::optional<std::int64_t>> proved = fail(Error("no cursor"));
  std::optional<std::int64_t> last_store;
  if (!through) {
    proved = fail(through.error());
  } else {
    st->through = *through;
    RawWalk first(st->source, st->after, st->through, st->among, st->among_facts);
    proved = st->prove(ctx, first);
    last_store = first.last_store();
  }
  if (!proved) {
    for (const auto& q : qs) unsubscribe(q);
    return fail(proved.error());
  }
  // As above: the store's last cursor separates what the store read found
  // from what is pending.
  const std::int64_t bound = last_store ? std::max(after, *last_store) : after;
  Envelopes tail;
  for (const auto& e : finish_loading_all(qs)) {
    if (e->envelope().server_cursor > bound) tail.push_back(e->envelope());
  }
  st->set_tail(std::move(tail));
  return st;
}

// Streams from one cursor waiting for a replay turn: the first one takes the
// turn for all of them and loads their common backlog. Membership closes
// when the turn comes; a member that leaves before is passed over, and the
// turn is given up when all have. A member without a thread of its own is
// told through `done`; the others wait on `cv`. `mu` guards the members
// (taken after the bus's groups_mu_, which guards `closed`).
struct Buffer::ReplayGroup {
  struct Member {
    Context ctx;
    Subscribed done;
    bool left = false;
    std::optional<Result<Subscription>> result;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Member> members;  // the first takes the turn
  bool closed = false;
  bool done = false;  // every member's result is in

  bool abandoned() {
    std::lock_guard lock(mu);
    for (const auto& m : members) {
      if (!m.left && !m.ctx.done()) return false;
    }
    return true;
  }
};

std::size_t Buffer::GroupedReplaysWaiting() const {
  std::lock_guard lock(groups_mu_);
  std::size_t n = 0;
  for (const auto& [_, g] : forming_) {
    std::lock_guard group(g->mu);
    for (const auto& m : g->members) n += m.left ? 0 : 1;
  }
  return n;
}

std::pair<std::shared_ptr<Buffer::ReplayGroup>, std::size_t> Buffer::join_group(const Context& ctx,
                                                                                std::int64_t after,
                                                                                Subscribed done) {
  std::lock_guard lock(groups_mu_);
  auto it = forming_.find(after);
  if (it != forming_.end() && !it->second->closed) {
    std::lock_guard group(it->second->mu);
    if (it->second->members.size() < kReplayGroupLimit) {
      it->second->members.push_back(ReplayGroup::Member{ctx, std::move(done)});
      return {it->second, it->second->members.size() - 1};
    }
  }
  auto g = std::make_shared<ReplayGroup>();
  g->members.push_back(ReplayGroup::Member{ctx, std::move(done)});
  forming_[after] = g;
  return {g, 0};
}

Result<Subscription> Buffer::subscribe_grouped(const Context& ctx, std::int64_t after, PagedLog& paged) {
  auto [g, me] = join_group(ctx, after, {});
  if (me != 0) {
    // Another member takes the turn and loads the backlog for this one too.
    std::optional<Result<Subscription>> got;
    {
      std::unique_lock lock(g->mu);
      while (!g->done) {
        if (auto e = ctx.err()) {
          // Members join meanwhile: looked up by place, not held.
          g->members[me].left = true;
          return fail(*e);
        }
        g->cv.wait_for(lock, std::chrono::milliseconds(50));
      }
      got = std::move(g->members[me].result);
    }
    if (!got) return fail(ErrCanceled);
    if (auto e = ctx.err(); e && *got) return fail(*e);
    return std::move(*got);
  }
  return run_group(g, after, paged, turns_->take(Context(), [g = g] { return g->abandoned(); }));
}

Result<Subscription> Buffer::run_group(const std::shared_ptr<ReplayGroup>& g, std::int64_t after, PagedLog& paged,
                                       Result<ReplayTurns::Turn> turn) {
  Context ctx;
  {
    std::lock_guard lock(groups_mu_);
    g->closed = true;
    if (auto it = forming_.find(after); it != forming_.end() && it->second == g) forming_.erase(it);
  }
  std::vector<std::size_t> live;
  {
    std::lock_guard lock(g->mu);
    ctx = g->members[0].ctx;
    for (std::size_t i = 0; i < g->members.size(); ++i) {
      auto& m = g->members[i];
      if (!m.left && m.ctx.done()) m.left = true;
      if (!m.left) live.push_back(i);
    }
  }
  // Every member's result goes in at once; those of members that left
  // meanwhile go when the lock is free, and those told through `done` are
  // told then.
  auto publish = [&](std::vector<Result<Subscription>> results) -> Result<Subscription> {
    std::vector<Result<Subscription>> unclaimed;
    std::vector<std::pair<Subscribed, Result<Subscription>>> told;
    std::optional<Result<Subscription>> mine;
    {
      std::lock_guard lock(g->mu);
      std::size_t k = 0;
      for (std::size_t i = 0; i < g->members.size(); ++i) {
        auto& m = g->members[i];
        const bool is_live = k < live.size() && live[k] == i;
        if (!is_live) {
          // Passed over: one that waits for a word still gets it.
          if (i != 0 && m.done) told.emplace_back(m.done, fail(ErrCanceled));
          continue;
        }
        auto& r = results[k++];
        if (i == 0) {
          mine = std::move(r);
        } else if (m.done) {
          told.emplace_back(m.done, std::move(r));
        } else if (m.left) {
          unclaimed.push_back(std::move(r));
        } else {
          m.result = std::move(r);
        }
      }
      g->done = true;
    }
    g->cv.notify_all();
    unclaimed.clear();
    for (auto& [done, r] : told) done(std::move(r));
    if (!mine) return fail(ctx.err().value_or(Error(ErrCanceled)));
    return std::move(*mine);
  };
  auto fail_all = [&](const Error& e) {
    std::vector<Result<Subscription>> results;
    for (std::size_t k = 0; k < live.size(); ++k) results.push_back(fail(e));
    return publish(std::move(results));
  };
  if (!turn) return fail_all(turn.error());
  if (live.empty()) return fail_all(Error(ErrCanceled));

  // A member alone loads on its own context, as any replay does. A group
  // loads on one of its own, which ends once every member has left.
  auto [group_ctx, cancel] = Context().with_cancel();
  Context load_ctx = group_ctx;
  if (live.size() == 1) {
    std::lock_guard lock(g->mu);
    load_ctx = g->members[live[0]].ctx;
  }
  auto qs = register_subscribers(live.size());
  auto st = load_backlog(load_ctx, after, paged, std::move(*turn), qs);
  if (!st) {
    cancel();
    return fail_all(st.error());
  }
  std::vector<Result<Subscription>> results;
  if (live.size() == 1) {
    cancel();
    auto s = make_subscription(qs[0]);
    s.Backlog.s_ = std::move(*st);
    s.CatchUp = true;
    results.push_back(std::move(s));
    return publish(std::move(results));
  }
  auto feed = std::make_shared<BacklogPages::Feed>(std::move(*st), live.size(), group_ctx, cancel);
  for (std::size_t k = 0; k < live.size(); ++k) {
    auto s = make_subscription(qs[k]);
    s.Backlog.feed_ = feed;
    s.Backlog.reader_ = k;
    s.CatchUp = true;
    results.push_back(std::move(s));
  }
  return publish(std::move(results));
}

std::optional<Result<Subscription>> Buffer::SubscribeLater(const Context& ctx, std::int64_t after, bool recent,
                                                           Subscribed done, bool here) {
  // Jobs take copyable functions; a turn cannot be copied.
  using SharedTurn = std::shared_ptr<Result<ReplayTurns::Turn>>;
  auto* scoped = dynamic_cast<InitialScopeLog*>(&log_);
  if (recent && after <= 0 && scoped) {
    turns_->take_async([ctx] { return ctx.done(); },
                       [this, ctx, scoped, done = std::move(done)](Result<ReplayTurns::Turn> turn) {
                         SharedTurn t = std::make_shared<Result<ReplayTurns::Turn>>(std::move(turn));
                         catch_up_->post([this, ctx, scoped, done, t] {
                           if (!*t) return done(fail(t->error()));
                           auto s = subscribe_recent(ctx, *scoped, std::move(**t));
                           if (s) s->CatchUp = true;
                           done(std::move(s));
                         });
                       });
    return std::nullopt;
  }
  auto* paged = dynamic_cast<PagedLog*>(&log_);
  if (paged) {
    auto now = paged->EventCursor(ctx);
    if (!now) return fail(now.error());
    if (*now - after > kPageLimit) {
      auto [g, me] = join_group(ctx, after, std::move(done));
      if (me != 0) return std::nullopt;
      turns_->take_async([g = g] { return g->abandoned(); },
                         [this, g = g, after, paged](Result<ReplayTurns::Turn> turn) {
                           SharedTurn t = std::make_shared<Result<ReplayTurns::Turn>>(std::move(turn));
                           catch_up_->post([this, g, after, paged, t] {
                             auto mine = run_group(g, after, *paged, std::move(*t));
                             Subscribed first;
                             {
                               std::lock_guard lock(g->mu);
                               first = g->members[0].done;
                             }
                             first(std::move(mine));
                           });
                         });
      return std::nullopt;
    }
  }
  // A commit that keeps the bus that long (a large import's one write)
  // would keep the caller waiting for all of it.
  const bool now = here && mu_.try_lock_for(kSubscribeWaitHere);
  if (now) mu_.unlock();
  if (!now) {
    quick_->post([this, ctx, after, paged, done = std::move(done)] { done(subscribe_now(ctx, after, paged)); });
    return std::nullopt;
  }
  return subscribe_now(ctx, after, paged);
}

std::vector<contract::Envelope> Buffer::pending_through(EventQueue& q, std::int64_t through) {
  std::vector<std::shared_ptr<const SharedEvent>> seen;
  {
    std::lock_guard lock(mu_);
    std::lock_guard queue(q.mu_);
    seen.assign(q.kept_.begin(), q.kept_.end());
    const std::uint64_t head = live_->head.load(std::memory_order_relaxed);
    for (std::uint64_t i = q.next_; i < head; ++i) seen.push_back(live_->ring[i % kRingSize]);
  }
  // Copied once the bus lock is free: commits need not wait for it.
  std::vector<contract::Envelope> out;
  for (const auto& e : seen) {
    if (e->envelope().server_cursor <= through) out.push_back(e->envelope());
  }
  return out;
}

Result<Subscription> Buffer::SubscribeRecent(const Context& ctx, std::int64_t after, const LongBacklog& long_backlog) {
  auto* scoped = dynamic_cast<InitialScopeLog*>(&log_);
  if (after > 0 || !scoped) return Subscribe(ctx, after, long_backlog);
  auto turn = turns_->take(ctx);
  if (!turn) return fail(turn.error());
  return subscribe_recent(ctx, *scoped, std::move(*turn));
}

Result<Subscription> Buffer::subscribe_recent(const Context& ctx, InitialScopeLog& scoped_log,
                                              ReplayTurns::Turn turn) {
  auto* scoped = &scoped_log;
  auto q = register_subscriber();
  auto scope = scoped->InitialScope(ctx, clock_() - kRecentWindow);
  if (!scope) {
    unsubscribe(q);
    return fail(scope.error());
  }
  for (auto& s : scope->Summaries) s.Events = trim::Backlog(s.Events);
  auto st = std::make_unique<BacklogPages::State>();
  st->turn = std::move(turn);
  // The page reads need the scope's threads only; the summaries stay with
  // the subscription.
  history::Scope pages_scope;
  pages_scope.Cursor = scope->Cursor;
  pages_scope.Threads = scope->Threads;
  st->source = alone(
      [scoped, pages_scope = std::move(pages_scope)](const Context& c, const history::Page& p) {
        return scoped->ScopedEventsPage(c, pages_scope, p);
      },
      pages_);
  st->through = scope->Cursor;
  st->compactor = std::make_unique<compact::Compactor>();
  st->budget = pages_;
  // Whatever has a cursor up to the scope's was committed, and so fanned
  // out, before the scope was read, which the bus lock orders before this:
  // those pending envelopes are all here, to be merged among the store's by
  // cursor. A thread outside the scope has its pending envelopes in the
  // backlog too, even below the last cursor the store read gives.
  st->set_among(pending_through(*q, scope->Cursor));
  RawWalk first(st->source, 0, st->through, st->among, st->among_facts);
  auto proved = st->prove(ctx, first);
  if (!proved) {
    unsubscribe(q);
    return fail(proved.error());
  }
  std::optional<std::int64_t> last = *proved;
  // Later ones lie above every cursor the store read can give.
  Envelopes tail;
  for (const auto& e : finish_loading(q)) {
    if (e->envelope().server_cursor > st->through) tail.push_back(e->envelope());
  }
  st->set_tail(std::move(tail));
  if (!st->tail.empty()) last = st->tail.back().server_cursor;
  if (last) scope->Cursor = std::max(scope->Cursor, *last);
  auto s = make_subscription(q);
  s.Backlog.s_ = std::move(st);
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
