// Store pages of the backlog replays that run beside each other, read once
// and shared: a thousand clients resuming from the start would otherwise
// each read and decode the same pages twice (the proving pass and the
// emitting one). A page is found by the cursor it starts after; it holds
// every envelope from there up to the cursor it covers, so a replay whose
// bound lies below that takes a prefix of it, and one whose bound lies
// beyond a last, short page reads only what came since and the page grows
// (as a new page; the old one stays as its holders see it).
//
// Pages in use are always found; unused ones are kept only while other
// replays wait or run (the replay asks with `keep`), and all go when the
// replays are over (clear). Their bytes stay within a budget of their own;
// a page that cannot fit is read by the replay alone, on the bus's page
// budget as before. One lock guards the index; store reads run without it,
// and a replay that asks for a page another is reading waits for that read.
#pragma once

#include <cstdint>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/error/error.h"
#include "server/internal/replay/compact/compact.h"
#include "server/internal/replay/history/history.h"
#include "server/internal/replay/page_budget.h"

namespace morvalix::replay {

// Reads a page of the store: after, through, limit.
using ContextPageReader =
    std::function<Result<std::vector<contract::Envelope>>(const Context&, const history::Page&)>;

// Envelopes read from the store, as one or more replays hold them, with what
// every replay makes of each envelope alike, made once between them: the
// payload facts the compaction reads (with the page), and the server
// encoding (by the first replay that sends the envelope unchanged).
class StorePage {
 public:
  StorePage() = default;
  // The page of `envelopes`; its encodings take their memory from `budget`
  // (when given).
  StorePage(std::vector<contract::Envelope> envelopes, std::vector<compact::Facts> facts, PageBudget* budget);
  StorePage(const StorePage&) = delete;
  StorePage& operator=(const StorePage&) = delete;

  std::vector<contract::Envelope> envelopes;
  std::vector<compact::Facts> facts;  // of each envelope
  PageBudget::Hold hold;              // its share of the shared pages' budget

  // encode_envelope(envelopes[i], Side::server), made once; any thread.
  const Result<std::string>& server_json(std::size_t i) const;

 private:
  mutable std::unique_ptr<std::once_flag[]> encoded_;
  mutable std::unique_ptr<Result<std::string>[]> json_;
  mutable std::mutex encoded_mu_;           // guards encoded_hold_
  mutable PageBudget::Hold encoded_hold_;  // the encodings' share of the budget
};

// The facts of each of `envelopes`, and what envelopes and facts take in memory.
std::vector<compact::Facts> page_facts(const std::vector<contract::Envelope>& envelopes);
std::size_t page_bytes(const std::vector<contract::Envelope>& envelopes, const std::vector<compact::Facts>& facts);

// A replay's view of a page: its first `count` envelopes are all the store
// has after the cursor asked for, up to `covers`.
struct PageSpan {
  std::shared_ptr<const StorePage> page;
  std::size_t count = 0;
  std::int64_t covers = 0;
  bool shared = false;
  // A page read alone: its share of the bus's page budget.
  PageBudget::Hold hold;
};

// Reads the store's page after `after` up to `through` (at most `limit`
// envelopes), its share taken from `budget` first (when given), and checks
// that it lies within its bounds. `holding`: see PageBudget::take.
Result<PageSpan> read_page_alone(const Context& ctx, const ContextPageReader& read, PageBudget* budget,
                                 const history::Page& page, bool holding);

class SharedPages {
 public:
  explicit SharedPages(std::size_t budget) : budget_(std::make_shared<PageBudget>(budget)) {}
  SharedPages(const SharedPages&) = delete;
  SharedPages& operator=(const SharedPages&) = delete;

  // The envelopes after `after` up to `through`, at most a page of them,
  // shared when they fit the budget, else read alone on `fallback`. `keep`:
  // the page stays for later replays after its holders let it go.
  Result<PageSpan> get(const Context& ctx, const ContextPageReader& read, std::int64_t after, std::int64_t through,
                       bool keep, PageBudget& fallback, bool holding);
  // Lets go of the pages kept for later replays.
  void clear();
  // Bytes of shared pages in memory (for tests).
  std::size_t held() const { return budget_->held(); }
  // Pages kept or in use (for tests).
  std::size_t pages() const;

 private:
  struct Entry {
    std::weak_ptr<const StorePage> page;
    std::shared_ptr<const StorePage> kept;
    std::int64_t covers = 0;
    std::uint64_t used = 0;  // when last asked for, for letting go of the oldest first
    bool loading = false;
  };
  // Lets go of kept pages, oldest first, until `envelopes` more fit; the
  // share when they do. mu_ held.
  std::optional<PageBudget::Hold> room(std::size_t envelopes);
  void sweep();

  std::shared_ptr<PageBudget> budget_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, Entry> entries_;  // by the cursor a page starts after
  std::uint64_t clock_ = 0;
};

}  // namespace morvalix::replay
