// The memory store: the project and global memory records with their
// revisions, the memory settings, and the operations that add, replace,
// retire and take back records on behalf of users and models. Every record
// change is one change-recording write, so the 'memory.changed' events the
// schema's triggers write reach the event bus only after the commit; the
// triggers also keep revisions, tombstones, tokens and link queues.
//
// Stateless over the shared database handle: each operation is one
// statement, one read snapshot or one write transaction on the handle's
// single writer, so any thread of the blocking pool may call it. A context
// that carries a write scope of the handle makes the reads join that write.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/contract/memory.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/memory_capture.h"
#include "server/internal/store/memory_types.h"
#include "server/internal/store/memorystore/sessions.h"
#include "server/internal/store/memorystore/usersave/usersave.h"
#include "server/internal/store/plan_note_types.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::store::memorystore {

// Longest quote kept on a record, in characters, after redaction.
inline constexpr std::size_t kMaxQuoteChars = 300;
// Longest text a user save may carry, in characters.
inline constexpr std::size_t kMaxUserTextChars = 4000;
// Matches the capture read adds to pinned records and rules.
inline constexpr int kSuggestionMatches = 30;

// A user save that breaks the save's own shape: empty, invalid or
// over-long text, or a blank quote.
inline constexpr Sentinel ErrInvalidSave{"invalid_request"};

class Store {
 public:
  explicit Store(db::DB& db) : db_(db) {}

  db::DB& database() { return db_; }

  // Newest first; see MemoryFilter for the conditions and the paging.
  Result<std::vector<Memory>> ListMemories(const Context& ctx, const MemoryFilter& f);
  // ErrMemoryNotFound when no record has the id.
  Result<Memory> GetMemory(const Context& ctx, const std::string& id);
  // Stores m as the user's record (secret scan, quote cut, keys cleaned).
  // ErrSecret for a secret, ErrProjectNotFound for an unknown project.
  Result<Memory> CreateMemory(const Context& ctx, const Memory& m);
  Result<Memory> PatchMemory(const Context& ctx, const std::string& id, const MemoryPatch& p);
  Result<void> DeleteMemory(const Context& ctx, const std::string& id);
  Result<MemoryHistory> MemoryRevisions(const Context& ctx, const std::string& id);
  Result<MemorySettings> GetMemorySettings(const Context& ctx);
  Result<void> PutMemorySettings(const Context& ctx, const MemorySettings& s);

  // Provider and model of the project's newest open thread (its newest run's
  // engine when it has runs); empty when the project has no open thread.
  Result<contract::MemorySuggest> MemoryKeyEngine(const Context& ctx, const std::string& project_id);
  // The run's provider and the model it ran with; ErrNoRows for no run.
  Result<contract::MemorySuggest> MemoryRunEngine(const Context& ctx, const std::string& run_id);
  // Whether the user's chat run asked for a memory save and none was written.
  Result<bool> MissingMemorySave(const Context& ctx, const std::string& run_id);

  // Applies a batch of model or user operations in one change write; the
  // number of records changed. A secret, ineligible or forgotten operation
  // is dropped; any database error rolls the whole batch back.
  Result<std::int64_t> ApplyMemoryOps(const Context& ctx, const std::string& project_id, std::vector<MemoryOp> ops);
  // The user replaces the record by a new verified one (text not empty) or
  // retires it (empty text); the retired record as read back.
  Result<Memory> SupersedeMemory(const Context& ctx, const std::string& id, const std::string& text);
  // Deletes the automatic records the run captured and restores the records
  // they had superseded.
  Result<void> UndoMemoryRun(const Context& ctx, const std::string& thread_id, const std::string& run_id);
  // Archives automatic records not used, reviewed or made since the cutoff.
  Result<std::int64_t> ArchiveStaleMemories(const Context& ctx, timefmt::Time cutoff);

  // Every active record that could matter for the text: pinned records,
  // rules, procedures and file-bound records always, and the 1000 best other
  // matches; after the file check, the time and topic filters. Newest first.
  Result<std::vector<MemoryCandidate>> MemoryCandidates(const Context& ctx, const std::string& project_id,
                                                        const std::string& text);
  // The candidates and the plan notes for the text, read in one snapshot.
  Result<std::pair<std::vector<MemoryCandidate>, std::vector<PlanNote>>> MemoryKnowledge(const Context& ctx,
                                                                                         const std::string& project_id,
                                                                                         const std::string& plan_id,
                                                                                         const std::string& text);
  // The previous user message of the thread and its title; both empty for
  // no thread.
  Result<std::pair<std::string, std::string>> MemoryQueryContext(const Context& ctx, const std::string& thread_id,
                                                                 const std::string& project_id);
  // An agent's search ("id=" and an id looks one record up); logs what it
  // returned as search uses of the scope's run.
  Result<std::vector<MemoryHit>> SearchMemories(const Context& ctx, const MemorySearchScope& scope,
                                                const std::string& query, int limit);

  // Capture. The thread's setting, its turns not captured yet and the last
  // captured user turn before them; ErrThreadNotFound for an unknown thread
  // or a removed project.
  Result<store::SuggestSource> SuggestSource(const Context& ctx, const std::string& thread_id);
  // Open threads with an uncaptured user turn made after `since`, the most
  // recent first.
  Result<std::vector<std::string>> PendingCaptureThreads(const Context& ctx, timefmt::Time since, std::int64_t limit);
  // The records the capture model compares its proposals with (in the staff
  // scope of ctx): pinned records, rules, the best matches of the text and
  // their conflict peers.
  Result<std::vector<contract::MemoryRecord>> SuggestionMemories(const Context& ctx, const std::string& project_id,
                                                                 const std::string& text);
  // The newest active recall-eligible records, without conflicts.
  Result<std::vector<contract::MemoryRecord>> ActiveMemories(const Context& ctx, const std::string& project_id,
                                                             std::int64_t limit);
  // One capture result in one change write: the operations (the number of
  // records they changed is returned), the key updates and backfill
  // progress, the captured runs of the thread and its capture mark. Any
  // error leaves none of it behind.
  Result<std::int64_t> ApplyMemorySuggestion(const Context& ctx, MemorySuggestion s);
  // A memory the user stated, saved by an agent's tool with the user's quote
  // as evidence; the stored (or promoted) record.
  Result<Memory> SaveUserMemory(const Context& ctx, const MemorySearchScope& scope, const usersave::UserMemory& in);
  // Keyless active records for a capture task, and enrolled ones for the
  // backfill (at most 50, oldest first); the projects the backfill serves.
  Result<std::vector<contract::MemoryKeyRecord>> MemoryKeyRecords(const Context& ctx, const std::string& project_id);
  Result<std::vector<contract::MemoryKeyRecord>> MemoryBackfillRecords(const Context& ctx,
                                                                       const std::string& project_id);
  Result<std::vector<std::string>> MemoryKeyProjects(const Context& ctx);

  // What a provider session has been shown, with the notices of records
  // changed, retired or gone since.
  Result<MemorySession> GetMemorySession(const Context& ctx, const MemorySessionKey& key);
  // Records what a run showed; a run is counted once.
  Result<void> RecordMemorySent(const Context& ctx, const MemorySessionKey& key, const MemorySent& sent);
  // Terminal sessions: the records shown in the current context generation
  // at their current revision, with their version times.
  Result<std::map<std::string, timefmt::Time>> TerminalShown(const Context& ctx, const std::string& session);
  Result<void> LogTerminalContext(const Context& ctx, const std::string& session, const std::vector<std::string>& ids);
  // Starts a new context generation: nothing counts as shown any more.
  Result<void> ResetTerminalContext(const Context& ctx, const std::string& session);

 private:
  Result<void> inspectCandidates(const Context& ctx, std::vector<MemoryCandidate>& records, const std::string& project);
  Result<std::vector<MemoryCandidate>> checkCandidates(const Context& ctx, std::vector<MemoryCandidate> records,
                                                       const std::string& text, const std::string& project);
  Result<void> logSearch(const Context& ctx, const MemorySearchScope& scope, const std::vector<MemoryCandidate>& hits,
                         bool opened);

  db::DB& db_;
};

// The candidates' bound paths narrowed to those the text's paths intersect.
std::vector<MemoryCandidate> matchCandidatePaths(std::vector<MemoryCandidate> records, std::string_view text);
// A check time later than every updated_at and file_checked_at of the list.
timefmt::Time nextFileCheckTime(const std::vector<MemoryCandidate>& records, timefmt::Time now);

// Inserts one record in the caller's write and returns the id the database
// made; an empty origin is stored as "user". Status, counters and times come
// from m or the column defaults.
Result<std::string> insertRecord(const Context& ctx, db::Tx& tx, const Memory& m);
// Drops the record's fingerprints and takes new ones, so that its current
// text is the baseline for file freshness.
Result<void> confirmFiles(const Context& ctx, db::Tx& tx, const std::string& id);
// The operations of a batch inside the caller's change write.
Result<std::int64_t> applyOps(const Context& ctx, db::Tx& tx, const std::string& project_id, std::vector<MemoryOp>& ops);

}  // namespace morvalix::store::memorystore
