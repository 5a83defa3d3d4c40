// The consolidation store: the server's single consolidation slot and the
// durable state around it. A claimant takes the slot for one due and idle
// project with a bounded input of records and links, keeps its lease alive,
// then completes the job with the model's operations (applied as one batch
// that the user can undo) or fails it, which schedules a bounded retry.
//
// No state beyond the database handle: Claim, Fail, Complete and Undo each
// run in one write transaction on the handle's single writer, so two
// claimants never interleave; the owner token fences every later operation
// of a job. Any thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/contract/memory.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/db/db.h"

namespace morvalix::store::consolidation {

inline constexpr Sentinel ErrInvalid{"memory_consolidation_invalid"};
inline constexpr Sentinel ErrStale{"memory_consolidation_stale"};

// The lease a claim or heartbeat grants, and the longest life of a job.
inline constexpr auto kLease = std::chrono::seconds(120);
inline constexpr auto kMaxJobAge = std::chrono::minutes(10);
// Failures of one UTC day before the project waits for the next day.
inline constexpr std::int64_t kMaxDailyFailures = 3;
// Bounds of the input one model prompt gets.
inline constexpr std::int64_t kMaxCandidates = 128;
inline constexpr std::size_t kMaxLinks = 512;
inline constexpr std::size_t kMaxPicked = 30;
inline constexpr std::size_t kMaxRecordBytes = 18000;
inline constexpr std::size_t kMaxInputBytes = 24000;
// Bounds of an answer.
inline constexpr std::size_t kMaxOps = 20;
inline constexpr std::size_t kMaxOpIds = 30;
inline constexpr std::size_t kMaxReasonBytes = 1000;
inline constexpr std::size_t kMaxMergeChars = 4000;

// One record of the input, members in this order.
struct ConsolidationRecord {
  std::string signature;
  std::string id;
  std::int64_t revision = 0;
  std::string text, quote, kind, status, origin, speaker, source, subject, created, updated;
  std::int64_t uses = 0;
  std::int64_t citations = 0;
  bool operator==(const ConsolidationRecord&) const = default;
};

struct ConsolidationLink {
  std::string from, to, relation;
  bool operator==(const ConsolidationLink&) const = default;
};

// What the model is given; both lists are always written.
struct Consolidation {
  std::vector<ConsolidationRecord> records;
  std::vector<ConsolidationLink> links;
  bool operator==(const Consolidation&) const = default;
};

std::string encode(const ConsolidationRecord& r);
std::string encode(const Consolidation& c);
Result<Consolidation> decode_consolidation(std::string_view text);

// The JSON of an operation as it is stored: op, ids, target and text (left
// out when empty), reason, evidence.
std::string encode(const contract::ServerConsolidationOp& op);

struct Claim {
  std::string Owner;
  std::string Project;
  timefmt::Time Now{};
  std::chrono::seconds Idle{0};
};

struct Job {
  std::string Error;  // failure code to record; empty after a claim
  std::string ID;
  std::string Project;
  std::string Owner;
  Consolidation Input;
  std::int64_t Watermark = 0;
};

// The last batch of a project that changed something.
struct Summary {
  std::string id;
  std::int64_t merges = 0, archives = 0, supersedes = 0, proposals = 0;
  bool undone = false;
};
std::string encode(const Summary& s);

class Store {
 public:
  explicit Store(db::DB& db) : db_(db) {}

  // The claimed job, or none (no error) when the slot is busy or the
  // project is not idle, not due or has nothing to consolidate.
  Result<std::optional<Job>> Claim(const Context& ctx, const struct Claim& c);
  // Extends the lease the owner holds; false when refused (lease lost,
  // taken over, or the job older than ten minutes).
  Result<bool> Heartbeat(const Context& ctx, const std::string& owner, timefmt::Time now);
  // Ends the job as failed and schedules the project's retry; nothing
  // changes when the job was taken over or is gone.
  Result<void> Fail(const Context& ctx, const Job& job);
  // The projects to consider: a leftover job's project first, then by id.
  Result<std::vector<std::string>> Projects(const Context& ctx);
  Result<std::optional<Summary>> Latest(const Context& ctx, const std::string& project_id);
  // Applies the model's answer as one batch: ErrInvalid for an answer that
  // breaks a rule, ErrStale when the job or the data moved on; nothing is
  // written unless it succeeds.
  Result<void> Complete(const Context& ctx, const Job& job, const std::vector<contract::ServerConsolidationOp>& ops);
  // Restores the batch; success also when already undone, ErrStale when a
  // record changed since, db::ErrNoRows for a batch the project lacks.
  Result<void> Undo(const Context& ctx, const std::string& project_id, const std::string& batch_id);

 private:
  db::DB& db_;
};

// Builds the bounded input of a project on the caller's transaction.
Result<Consolidation> Inputs(const Context& ctx, db::Tx& tx, const std::string& project_id);

}  // namespace morvalix::store::consolidation
