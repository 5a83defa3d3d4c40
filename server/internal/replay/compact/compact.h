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
#include <optional>
#include <string>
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

// What folding reads of one envelope's payload. Decoded once, it serves every
// pass over the same stored envelope: a page of the store shared by many
// replays is decoded once for all of them, not twice for each.
struct Facts {
  std::string message_id, part_id, tool_call_id;
  std::int64_t content_revision = 0;
  std::int64_t covers_seq = 0;
  std::size_t text_size = 0;  // json_text_size of a delta's "text"
  bool joinable = false;      // a delta or tool update whose every member a fold joins
};
Facts facts_of(const contract::Envelope& e);
// What Facts hold beyond their struct, near enough (for memory budgets).
std::size_t facts_bytes(const Facts& f);

// One envelope of the compacted output: an input envelope as it came
// (`same`, the caller's own), or one made here (a fold, a trimmed copy).
struct Emitted {
  const contract::Envelope* same = nullptr;
  std::optional<contract::Envelope> made;
  const contract::Envelope& envelope() const { return made ? *made : *same; }
};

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
  void Prove(const contract::Envelope& e, const Facts& facts, std::int64_t key);
  // Appends to `out` whatever the envelope completes.
  void Emit(const contract::Envelope& e, std::int64_t key, std::vector<contract::Envelope>& out);
  // The end of the list: the run held back goes out.
  void Finish(std::vector<contract::Envelope>& out);

  // The same without copies: an envelope that goes out unchanged is handed
  // out as the caller's own. The compactor keeps pointers to the envelope
  // and facts it holds back until Release, so both must stay until then.
  void Emit(const contract::Envelope& e, const Facts& facts, std::int64_t key, std::vector<Emitted>& out);
  void Finish(std::vector<Emitted>& out);
  // The envelopes given so far may go: what is held back is copied.
  void Release();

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
