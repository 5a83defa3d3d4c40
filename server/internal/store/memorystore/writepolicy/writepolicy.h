// Memory write policy: the rules every writer of memory records applies
// around its insert, all inside the writer's own transaction. Whether a text
// repeats one the user deleted, whether a record duplicates an existing one,
// whether a repeat reinforces that record or is only kept as evidence of where
// it was seen again, whether a user's save promotes an automatic record, and
// whether a new automatic record must wait as a proposal because a trusted
// record on its subject says something else.
//
// Nothing here opens or commits a transaction: every operation reads and
// writes through the Tx it is handed, so its decisions land with the caller's
// insert or not at all. Database errors are returned unchanged. Called on the
// single writer connection, so duplicate checks and inserts never interleave.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/memory_types.h"

namespace morvalix::store::memorystore::writepolicy {

// Token overlap at which a text repeats a stored or deleted one.
inline constexpr double kNearDuplicateOverlap = 0.8;
// Longest quote kept as evidence of a repeat, in characters, cut before
// normalising.
inline constexpr std::size_t kMaxEvidenceQuoteChars = 300;

// Whether the user deleted the same text (equal fingerprint, or tokens that
// overlap by kNearDuplicateOverlap) in the record's project, or globally for
// a record without one.
Result<bool> Deleted(const Context& ctx, db::Tx& tx, const Memory& m);

// The tombstones of some places, read once, for a writer that checks many
// records in one transaction (an import): Deleted answers as the free
// function does for the tombstones the places held when Load read them,
// without a query per record and without weighing every tombstone of the
// place. Not safe to share between threads while it loads.
class Tombstones {
 public:
  // The tombstones of the given scope keys ('' for the global memory).
  static Result<Tombstones> Load(const Context& ctx, db::Querier& q, const std::vector<std::string>& scope_keys);
  // One tombstone more, as a row of memory_tombstones holds it, for a writer
  // that decides before it inserts the row.
  void Add(const std::string& scope_key, std::string text_hash, const std::string& tokens);
  bool Deleted(const Memory& m) const;

 private:
  struct Place {
    std::unordered_set<std::string> hashes;
    std::vector<std::vector<std::string>> tokens;  // each tombstone's distinct tokens, sorted
    std::unordered_map<std::string, std::vector<std::size_t>> holding;  // token -> tombstones holding it
  };
  std::unordered_map<std::string, Place> places_;
};

// The existing record in the same place that m duplicates, with only ID,
// Status, Origin and StatedBy filled; db::ErrNoRows when there is none.
// Only reads: also answers in a read snapshot.
Result<Memory> Duplicate(const Context& ctx, db::Querier& q, const Memory& m);

// Whether an existing record absorbed m as a repeat (the caller then must not
// insert it). An archived automatic record is never revived by a repeat.
Result<bool> Reinforce(const Context& ctx, db::Tx& tx, const Memory& m);
// Reinforce for a caller that has already looked up dup = Duplicate(m).
Result<bool> ReinforceDuplicate(const Context& ctx, db::Tx& tx, const Memory& dup, const Memory& m);

// Evidence that m repeats record id: a reinforcement for m's run when the
// record may be counted (not is_protected), else provenance only.
Result<void> RepeatEvidence(const Context& ctx, db::Tx& tx, std::string_view id, bool is_protected, const Memory& m);

// Where a repeat of record id came from: a "derived_from" link to m's run, or
// without a run m's quote, redacted and normalised.
Result<void> RecordDuplicateSource(const Context& ctx, db::Tx& tx, std::string_view id, const Memory& m);

// Counts run as one more reinforcement of record id, once per run; nothing
// without a run.
Result<void> ReinforceRun(const Context& ctx, db::Tx& tx, std::string_view id, const std::optional<std::string>& run);

// Marks run as the source of the new record id so that it can never
// reinforce it later; the counter is left alone.
Result<void> RecordSource(const Context& ctx, db::Tx& tx, std::string_view id, const std::optional<std::string>& run);

// For a user's save: promotes an automatic or verified duplicate and returns
// its id, or "" when the caller must insert a new record.
Result<std::string> ReuseUser(const Context& ctx, db::Tx& tx, const Memory& m);

// Makes record id the user's verified record with m's kind, quote and sources,
// and m's keys and subject where these are not empty. ErrMemoryNotFound when
// there is no such record.
Result<void> Promote(const Context& ctx, db::Tx& tx, std::string_view id, const Memory& m);

// Sets m's status to "proposed" when m is an automatic record (not a fact)
// whose subject a trusted active record of the same kind in the same place
// holds and contradicts.
Result<void> SubjectProposal(const Context& ctx, db::Tx& tx, Memory& m);

}  // namespace morvalix::store::memorystore::writepolicy
