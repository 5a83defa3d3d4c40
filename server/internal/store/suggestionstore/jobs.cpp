/*
 * Keeps team suggestion jobs and the user's wish to hide a suggestion. A job is one row: its JSON
 * and its input sit beside the columns that queries filter on, and decode joins them again on each
 * read. Create inserts a job or hands back the live one with the same fingerprint; Progress and
 * Finish then write only while the row's status is running, whereas Usage may add costs at any
 * time. Dismiss and Snooze write a separate table, keyed by project and fingerprint, which
 * Dismissed checks against the store's clock.
 */
#include "common/jsonread/parse.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/suggestionstore/store.h"

namespace morvalix::store::suggestionstore {
namespace {

// The columns a job is read from: its JSON, its input and the applied time.
struct JobRow {
  // Running fills these fields by position, so their order must match the order of the selected
  // columns.
  std::string job;
  std::string input;
  std::optional<timefmt::Time> applied_at;
};

// The input and the applied time are set after the JSON is decoded, so their columns win over
// anything the JSON says about them.
Result<spec::Job> decode(const JobRow& row) {
  auto j = jsonread::parse(row.job);
  if (!j) return fail(j.error());
  auto job = spec::DecodeJob(*j);
  if (!job) return fail(job.error());
  auto in = jsonread::parse(row.input);
  if (!in) return fail(in.error());
  auto input = spec::DecodeInput(*in);
  if (!input) return fail(input.error());
  job->Input = std::move(*input);
  job->AppliedAt = row.applied_at;
  return job;
}

// A query without a row comes back as ErrNoRows, which Latest and Cached turn into a placeholder.
Result<spec::Job> read_one(Result<db::Rows> rows) {
  auto row = db::CollectExactlyOneRow(std::move(rows), db::RowToStruct<JobRow>);
  if (!row) return fail(row.error());
  return decode(*row);
}

// The merge patch of the cost member: only the values the report knows.
std::string usage_patch(const JobUsage& u) {
  json::Writer w;
  w.begin_object();
  // A value left out of a merge patch keeps what is stored, whereas a null would delete it. The
  // checks ask whether a value is present, so a known zero is still written.
  if (u.input_tokens) w.member("input_tokens", *u.input_tokens);
  if (u.output_tokens) w.member("output_tokens", *u.output_tokens);
  if (u.cost_usd) w.key("cost_usd").number(*u.cost_usd);
  w.end_object();
  return w.take();
}

}  // namespace

Result<spec::Job> Store::job(const Context& ctx, db::Querier& q, const std::string& id) {
  return read_one(q.Query(ctx, "SELECT job, input, applied_at FROM team_suggestion_jobs WHERE id = $1", {id}));
}

Result<spec::Job> Store::Job(const Context& ctx, const std::string& id) { return job(ctx, db_, id); }

Result<spec::Job> Store::Latest(const Context& ctx, const std::string& project_id) {
  // Jobs created at the same instant are ordered by id, so the answer doesn't depend on the order
  // of the rows.
  auto j = read_one(db_.Query(ctx,
                              "SELECT job, input, applied_at FROM team_suggestion_jobs WHERE project_id = $1 "
                              "ORDER BY created_at DESC, id DESC LIMIT 1",
                              {project_id}));
  // Having no job yet is a normal state and gives a job with status none; other errors are passed
  // on.
  if (!j && j.error().is(db::ErrNoRows)) {
    spec::Job none;
    none.Status = spec::kStatusNone;
    none.ProjectID = project_id;
    return none;
  }
  return j;
}

Result<spec::Job> Store::Cached(const Context& ctx, const std::string& project_id, const std::string& fingerprint) {
  // There is no LIMIT, because read_one wants a single row: this relies on a project having at
  // most one running or ready job per fingerprint. A failed job doesn't match, so it can't block a
  // new attempt.
  auto j = read_one(db_.Query(ctx,
                              "SELECT job, input, applied_at FROM team_suggestion_jobs WHERE project_id = $1 "
                              "AND fingerprint = $2 AND status IN ('running', 'ready')",
                              {project_id, fingerprint}));
  if (!j && j.error().is(db::ErrNoRows)) {
    spec::Job none;
    none.Status = spec::kStatusNone;
    return none;
  }
  return j;
}

// Tries the insert first and looks for an existing job only if that was skipped, so created tells
// the caller whether the job is its own to run.
Result<Created> Store::Create(const Context& ctx, const spec::Job& job_in) {
  Created out;
  auto r = db_.Write(ctx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    // Only uniqueness conflicts are skipped: a value the schema refuses must
    // still fail the insert.
    auto ins = db_.Exec(wctx,
                        "INSERT INTO team_suggestion_jobs(id, project_id, fingerprint, status, job, input, created_at, "
                        "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT DO NOTHING",
                        {job_in.ID, job_in.ProjectID, job_in.Fingerprint, job_in.Status, spec::JobJSON(job_in),
                         spec::InputJSON(job_in.Input), job_in.CreatedAt, job_in.UpdatedAt});
    if (!ins) return fail(ins.error());
    if (ins->RowsAffected() == 1) {
      out = Created{job_in, true};
      return {};
    }
    // The insert was skipped, usually for a live job with this fingerprint. If the clash was over
    // the id instead, no such job need exist, and the lookup then fails with ErrNoRows.
    std::string id;
    auto found = db_.QueryRow(wctx,
                              "SELECT id FROM team_suggestion_jobs WHERE project_id = $1 AND fingerprint = $2 "
                              "AND status IN ('running', 'ready')",
                              {job_in.ProjectID, job_in.Fingerprint})
                     .Scan(id);
    if (!found) return fail(found.error());
    auto existing = job(wctx, db_, id);
    if (!existing) return fail(existing.error());
    out = Created{std::move(*existing), false};
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

Result<bool> Store::Finish(const Context& ctx, const spec::Job& job_in) {
  spec::Job j = job_in;
  // The time goes into the copy before it is encoded, so the JSON and the updated_at column agree.
  j.UpdatedAt = now_();
  // The status condition lets the first finish win. A later one, or one for an unknown id, changes
  // no row and returns false.
  auto r = db_.Exec(ctx,
                    "UPDATE team_suggestion_jobs SET status = $2, job = $3, updated_at = $4 "
                    "WHERE id = $1 AND status = 'running'",
                    {j.ID, j.Status, spec::JobJSON(j), j.UpdatedAt});
  if (!r) return fail(r.error());
  return r->RowsAffected() == 1;
}

Result<void> Store::Progress(const Context& ctx, const spec::Job& j) {
  // Only the column gets the new time; the JSON keeps the UpdatedAt it came with. A report that
  // arrives after the end matches no row and is dropped without an error.
  auto r = db_.Exec(ctx,
                    "UPDATE team_suggestion_jobs SET job = $2, updated_at = $3 WHERE id = $1 AND status = 'running'",
                    {j.ID, spec::JobJSON(j), now_()});
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<spec::Job>> Store::Running(const Context& ctx) {
  return db::CollectRows(
      db_.Query(ctx, "SELECT job, input, NULL FROM team_suggestion_jobs WHERE status = 'running'"),
      [](db::Rows& rows) -> Result<spec::Job> {
        auto row = db::RowToStructByPos<JobRow>(rows);
        if (!row) return fail(row.error());
        return decode(*row);
      });
}

Result<void> Store::Usage(const Context& ctx, const std::string& id, const JobUsage& usage) {
  // An empty report would change nothing, so it costs no statement.
  if (!usage.input_tokens && !usage.output_tokens && !usage.cost_usd) return {};
  // A merge patch of the cost member alone, in one statement: usage may land
  // while the job's service rewrites other members.
  auto r = db_.Exec(ctx,
                    "UPDATE team_suggestion_jobs SET job = json_set(job, '$.cost', "
                    "json_patch(coalesce(json_extract(job, '$.cost'), '{}'), $2)) WHERE id = $1",
                    {id, usage_patch(usage)});
  if (!r) return fail(r.error());
  return {};
}

Result<void> Store::Dismiss(const Context& ctx, const std::string& project_id, const std::string& fingerprint) {
  // A NULL until_at means hidden with no end. On a conflict the row keeps its first dismissed_at,
  // and a running snooze becomes permanent.
  auto r = db_.Exec(ctx,
                    "INSERT INTO team_suggestion_dismissals(project_id, fingerprint, dismissed_at, until_at) "
                    "VALUES ($1, $2, $3, NULL) ON CONFLICT(project_id, fingerprint) DO UPDATE SET until_at = NULL",
                    {project_id, fingerprint, now_()});
  if (!r) return fail(r.error());
  return {};
}

Result<void> Store::Snooze(const Context& ctx, const std::string& project_id, const std::string& fingerprint) {
  const auto now = now_();
  // The new end replaces whatever was there, so snoozing a dismissed suggestion gives it an end
  // again.
  auto r = db_.Exec(ctx,
                    "INSERT INTO team_suggestion_dismissals(project_id, fingerprint, dismissed_at, until_at) "
                    "VALUES ($1, $2, $3, $4) ON CONFLICT(project_id, fingerprint) "
                    "DO UPDATE SET until_at = excluded.until_at",
                    {project_id, fingerprint, now, now + kSnooze});
  if (!r) return fail(r.error());
  return {};
}

Result<bool> Store::Dismissed(const Context& ctx, const std::string& project_id, const std::string& fingerprint) {
  bool hidden = false;
  // The comparison is strict, so a snooze is over at the very instant of until_at. EXISTS yields a
  // row even when nothing matches, so a missing dismissal reads as false and not as an error.
  auto r = db_.QueryRow(ctx,
                        "SELECT EXISTS (SELECT 1 FROM team_suggestion_dismissals WHERE project_id = $1 "
                        "AND fingerprint = $2 AND (until_at IS NULL OR until_at > $3))",
                        {project_id, fingerprint, now_()})
               .Scan(hidden);
  if (!r) return fail(r.error());
  return hidden;
}

}  // namespace morvalix::store::suggestionstore
