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
#include "server/internal/store/team_types.h"
#include "server/internal/teamprofile/teamprofile.h"
#include "server/internal/teamsuggest/spec/spec.h"

namespace morvalix::store::suggestionstore {

namespace spec = teamsuggest::spec;

// The project's team or profiles changed since the suggestion saw them, or
// the job is not (or no longer) in a state to apply or undo.
inline constexpr Sentinel ErrStale{"suggestion_stale"};
// A profile names a worker (id and role) that the team to write lacks.
inline constexpr Sentinel ErrSelection{"suggestion_selection_invalid"};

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

// An apply as the suggestion service builds it.
struct ApplyWrite {
  spec::Job Job;  // as the caller loaded it
  // The team and active profiles the suggestion was computed against.
  store::Team Expected;
  std::vector<teamprofile::Profile> ExpectedProfiles;
  // What to write; each profile names a worker of Team by worker_id and role.
  store::Team Team;
  std::vector<teamprofile::Profile> Profiles;
  // A team template made from the written team; empty for none.
  std::string TemplateName;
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

  // Apply and undo. Each runs in its own write transaction after proving
  // that nothing changed since the suggestion was computed (or applied);
  // otherwise ErrStale and no write.
  //
  // Writes the team, the profiles (as new versions under the identifiers the
  // project store gave the workers), the optional template, the job's
  // applied time and the review snapshot the apply can be undone from.
  Result<spec::Applied> Apply(const Context& ctx, const ApplyWrite& req);
  // Only the team template of the request's team; the id of the template.
  Result<std::string> Template(const Context& ctx, const ApplyWrite& req);
  // Restores the team and profiles of before the apply, once, while nothing
  // has touched them since.
  Result<spec::Applied> Undo(const Context& ctx, const std::string& project_id, const std::string& job_id);

  // Role profiles.
  // The active profiles of the project by worker id.
  Result<std::vector<teamprofile::Profile>> Profiles(const Context& ctx, const std::string& project_id);
  // The worker's active profile; version 0 and no error when there is none.
  Result<teamprofile::Profile> ProjectProfile(const Context& ctx, const std::string& project_id,
                                              const std::string& worker_id);
  // Every version of the worker's profile, highest first.
  Result<std::vector<teamprofile::Profile>> History(const Context& ctx, const std::string& project_id,
                                                    const std::string& worker_id);

  // The job reader, through the handle or an open transaction.
  static Result<spec::Job> job(const Context& ctx, db::Querier& q, const std::string& id);

 private:
  Result<void> check_apply(const Context& wctx, const ApplyWrite& req);
  Result<spec::Applied> applied(const Context& wctx, const std::string& project_id, std::string template_id);
  Result<void> save_profile(const Context& wctx, const teamprofile::Profile& p);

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
