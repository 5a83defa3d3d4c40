// The suggestion store: the team-suggestion jobs (one analysis of a project's
// repository evidence each, with its input), the dismissals and snoozes of a
// suggestion, the history estimates of the suggested options, and applying a
// suggestion to the project (team, role profiles, review snapshot) with its
// single undo.
//
// Stateless over the shared database handle: every change that writes more
// than one statement runs in one write transaction of the handle's single
// writer, and the compound operations refuse to run inside another write
// (db::ErrNestedWrite). Any thread of the blocking pool may call it; the
// suggestion service is its only caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/db/db.h"
#include "server/internal/teamsuggest/spec/spec.h"

namespace morvalix::store::suggestionstore {

namespace spec = teamsuggest::spec;

// How long a snoozed suggestion stays hidden.
inline constexpr auto kSnooze = std::chrono::seconds(604800);
// The estimates look at this many of the project's latest verified plans and
// give a mean only over at least kMinHistory plans of the same composition.
inline constexpr int kHistoryPlans = 50;
inline constexpr std::size_t kMinHistory = 5;

// The runner's usage report of a job; absent values leave the stored ones.
struct JobUsage {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<double> cost_usd;
};

struct Created {
  spec::Job job;
  bool created = false;
};

class Store {
 public:
  using Clock = std::function<timefmt::Time()>;

  explicit Store(db::DB& db, Clock now = timefmt::now) : db_(db), now_(std::move(now)) {}

  // Jobs.
  // db::ErrNoRows for an unknown id.
  Result<spec::Job> Job(const Context& ctx, const std::string& id);
  // The newest job of the project; without one, status "none" with the
  // project's id and an empty progress list.
  Result<spec::Job> Latest(const Context& ctx, const std::string& project_id);
  // The running or ready job of the fingerprint; without one, a job with
  // status "none" and nothing else.
  Result<spec::Job> Cached(const Context& ctx, const std::string& project_id, const std::string& fingerprint);
  // Inserts the job unless the project already has a live job of its
  // fingerprint, which it then returns with created false. A conflict on the
  // id alone gives db::ErrNoRows.
  Result<Created> Create(const Context& ctx, const spec::Job& job);
  // Ends a running job with the record's status and JSON, stamped now; false
  // when the job was no longer running (another finish won).
  Result<bool> Finish(const Context& ctx, const spec::Job& job);
  // Rewrites a running job's JSON as given; a finished job stays as it is.
  Result<void> Progress(const Context& ctx, const spec::Job& job);
  // Every running job with its input, in no defined order.
  Result<std::vector<spec::Job>> Running(const Context& ctx);
  // Merges the known values into the job's cost, whatever its status; an
  // unknown id changes nothing.
  Result<void> Usage(const Context& ctx, const std::string& id, const JobUsage& usage);

  // Dismissals: a dismissal hides a fingerprint without end, a snooze for
  // kSnooze; each replaces the other.
  Result<void> Dismiss(const Context& ctx, const std::string& project_id, const std::string& fingerprint);
  Result<void> Snooze(const Context& ctx, const std::string& project_id, const std::string& fingerprint);
  Result<bool> Dismissed(const Context& ctx, const std::string& project_id, const std::string& fingerprint);

  // Fills tokens_per_plan and history_plans of each option from the project's
  // verified plans whose team had the option's composition. With fewer than
  // kMinHistory verified plans the options are left untouched.
  Result<void> Estimates(const Context& ctx, const std::string& project_id, std::span<spec::OptionView> options);

  // The job reader, through the handle or an open transaction.
  static Result<spec::Job> job(const Context& ctx, db::Querier& q, const std::string& id);

 private:
  db::DB& db_;
  Clock now_;
};

// The key two teams share exactly when their workers, each reduced to role,
// provider, model, effort, copies, specialty and paused, form the same
// multiset.
std::string composition(std::span<const store::Worker> workers);
// The mean of the samples, truncated; 0 for none.
std::int64_t historyMean(std::span<const std::int64_t> samples);

}  // namespace morvalix::store::suggestionstore
