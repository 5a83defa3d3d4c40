// Folding of streaming deltas: runs of adjacent "message.delta" or
// "tool.updated" envelopes that are proven redundant (the message completed
// and a snapshot covers the deltas; the tool call completed) become one
// envelope carrying their concatenated text, the identity and cursor of the
// last one. Then only the latest state snapshot per key is kept
// (compact/latest). Pure functions; the store is never touched; any thread.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/contract/envelope.h"

namespace morvalix::replay::compact {

// The most envelopes one fold joins, and the most text bytes it may carry
// (0 or less: no text limit).
struct FoldLimit {
  int Events = 0;
  int TextBytes = 0;
};

// No bound on a fold: what Backlog uses.
inline constexpr FoldLimit kUnlimited{INT_MAX, 0};

// Compaction of a list too long to hold at once, in two passes over the same
// envelopes in the same order. The first (Prove) keeps only what the folding
// proofs and the snapshot selection decide: a few bytes per delta, tool
// update and snapshot, never an envelope. The second (Emit, then Finish)
// folds, selects and trims as it goes, holding back only the run of deltas
// being folded. Each envelope comes with a key that ascends over the list
// (its cursor, or its position); an envelope the second pass meets that the
// first did not (the store rewrote it in between) goes out unproven, as if
// its payload did not decode. Given the same list twice, the output is
// exactly what Backlog (with `trim`) or the fold of WithOwnershipBounded
// (without) makes of the whole list. One thread at a time.
class Compactor {
 public:
  explicit Compactor(FoldLimit limit = kUnlimited, bool trim = true);
  ~Compactor();
  Compactor(const Compactor&) = delete;
  Compactor& operator=(const Compactor&) = delete;

  void Prove(const contract::Envelope& e, std::int64_t key);
  // Appends to `out` whatever the envelope completes.
  void Emit(const contract::Envelope& e, std::int64_t key, std::vector<contract::Envelope>& out);
  // The end of the list: the run held back goes out.
  void Finish(std::vector<contract::Envelope>& out);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Everything the bus hands out: fold without limits, keep the latest
// snapshots, trim oversized texts.
std::vector<contract::Envelope> Backlog(const std::vector<contract::Envelope>& envelopes);

// The event store's compactor: folds the envelopes of one run with the owner
// envelopes of other runs as evidence, and returns only the resulting
// envelopes whose event_id is among `envelopes`. No trimming.
std::vector<contract::Envelope> WithOwnershipBounded(const std::vector<contract::Envelope>& envelopes,
                                                     const std::vector<contract::Envelope>& owners, FoldLimit limit);

// The size of a text written as a JSON string without its quotes, counting
// the escapes the server's encoder writes.
std::size_t json_text_size(std::string_view s);

}  // namespace morvalix::replay::compact
