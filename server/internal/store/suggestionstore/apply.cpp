/*
 * Applies a suggested team and its role profiles to a project, saves a suggestion as a template,
 * and undoes an apply. Apply and Template first run check_apply inside their write transaction, so
 * a request computed from older state is refused before anything is written. Apply leaves a
 * snapshot of the state before and after it on the job. Undo goes ahead only while the current
 * state still equals the "after" half, then writes the "before" half back. Profile rows are not
 * deleted or rewritten on the way: replaced ones turn inactive and new ones take the next version.
 */
#include <algorithm>

#include "common/jsonread/parse.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/projectstore/store.h"
#include "server/internal/store/suggestionstore/store.h"

namespace morvalix::store::suggestionstore {
namespace {

// Rows are read by position, so this column order must match the field order of ProfileRow.
constexpr std::string_view kProfileColumns =
    "SELECT project_id, worker_id, role, version, sections, fingerprint, applied_at FROM project_role_profiles ";

struct ProfileRow {
  std::string project_id;
  std::string worker_id;
  std::string role;
  std::int64_t version = 0;
  std::string sections;
  std::string fingerprint;
  std::optional<timefmt::Time> applied_at;
};

// Sections are stored as text and parsed here; a row that does not parse fails the whole query
// that collects it.
Result<teamprofile::Profile> profile_from(db::Rows& rows) {
  auto row = db::RowToStructByPos<ProfileRow>(rows);
  if (!row) return fail(row.error());
  auto sections = teamprofile::ParseSections(row->sections);
  if (!sections) return fail(sections.error());
  return teamprofile::Profile{std::move(row->project_id), std::move(row->worker_id), std::move(row->role),
                              row->version, std::move(*sections), std::move(row->fingerprint), row->applied_at};
}

// One text form for a team, so that check_apply can compare two teams by string.
std::string team_json(const store::Team& t) {
  json::Writer w;
  store::EncodeTeam(w, t);
  return w.take();
}

// What the undo needs of the apply: the team and profiles before it and the
// applied state it left. The keys are capitalised as stored rows have them.
struct ReviewSnapshot {
  store::Team Before;
  std::vector<teamprofile::Profile> Profiles;
  spec::Applied After;
};

// parse_snapshot looks these key names up exactly, so the two must change together.
std::string snapshot_json(const ReviewSnapshot& s) {
  json::Writer w;
  w.begin_object();
  w.key("Before");
  store::EncodeTeam(w, s.Before);
  w.key("Profiles").begin_array();
  for (const auto& p : s.Profiles) teamprofile::write_json(w, p);
  w.end_array();
  w.key("After");
  spec::write_json(w, s.After);
  w.end_object();
  return w.take();
}

// Reads back what snapshot_json wrote. Before must be an object, while a missing Profiles counts
// as an empty list.
Result<ReviewSnapshot> parse_snapshot(std::string_view text) {
  auto v = jsonread::parse(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail(Error("review snapshot is not an object"));
  ReviewSnapshot s;
  // Static because member() returns a reference to it for an absent key.
  static const json::Ordered kNull;
  auto member = [&](const char* key) -> const json::Ordered& { return v->contains(key) ? (*v)[key] : kNull; };
  const auto& before = member("Before");
  if (!before.is_object()) return fail(Error("review snapshot has no team before the apply"));
  // Absent parts are passed as null, which leaves it to DecodeTeam to accept or refuse them.
  auto team = store::DecodeTeam(before.contains("workers") ? before["workers"] : kNull,
                                before.contains("settings") ? before["settings"] : kNull);
  if (!team) return fail(team.error());
  s.Before = std::move(*team);
  const auto& profiles = member("Profiles");
  if (!profiles.is_null()) {
    if (!profiles.is_array()) return fail(Error("review snapshot profiles are not a list"));
    for (const auto& p : profiles) {
      auto profile = teamprofile::DecodeProfile(p);
      if (!profile) return fail(profile.error());
      s.Profiles.push_back(std::move(*profile));
    }
  }
  auto after = spec::DecodeApplied(member("After"));
  if (!after) return fail(after.error());
  s.After = std::move(*after);
  return s;
}

// The team before the apply, with instruction versions that keep growing: a
// worker the apply also had takes the applied version when the texts match,
// and one above both when they differ, so a run never sees an old version
// number with other instructions.
store::Team restored_team(const store::Team& before, const store::Team& after) {
  store::Team out = before;
  for (auto& w : out.workers) {
    auto it = std::find_if(after.workers.begin(), after.workers.end(),
                           [&](const store::Worker& a) { return a.id == w.id; });
    // The apply dropped this worker, so there is no applied version to pass and its own stays.
    if (it == after.workers.end()) continue;
    if (it->instructions == w.instructions) {
      w.instructions_version = it->instructions_version;
    } else {
      // With version 1 before and 2 applied, the restored text becomes 3.
      w.instructions_version = std::max(w.instructions_version, it->instructions_version) + 1;
    }
  }
  return out;
}

}  // namespace

// The fixed order matters: Undo compares whole profile lists, and the same profiles in another
// order would look like a change.
Result<std::vector<teamprofile::Profile>> Store::Profiles(const Context& ctx, const std::string& project_id) {
  return db::CollectRows(
      db_.Query(ctx, std::string(kProfileColumns) + "WHERE project_id = $1 AND active = 1 ORDER BY worker_id",
                {project_id}),
      profile_from);
}

Result<teamprofile::Profile> Store::ProjectProfile(const Context& ctx, const std::string& project_id,
                                                   const std::string& worker_id) {
  auto p = db::CollectExactlyOneRow(
      db_.Query(ctx, std::string(kProfileColumns) + "WHERE project_id = $1 AND worker_id = $2 AND active = 1",
                {project_id, worker_id}),
      profile_from);
  // Having no active profile is a normal answer, given as an empty profile of version 0. Saved
  // versions start at 1, so callers can tell the two apart.
  if (!p && p.error().is(db::ErrNoRows)) return teamprofile::Profile{};
  return p;
}

// Returns inactive versions as well, newest first.
Result<std::vector<teamprofile::Profile>> Store::History(const Context& ctx, const std::string& project_id,
                                                         const std::string& worker_id) {
  return db::CollectRows(
      db_.Query(ctx,
                std::string(kProfileColumns) + "WHERE project_id = $1 AND worker_id = $2 ORDER BY version DESC",
                {project_id, worker_id}),
      profile_from);
}

// Call it inside a write transaction: if the insert failed on its own, the worker would be left
// without an active profile. The version in p is ignored, since the insert works out the next one.
Result<void> Store::save_profile(const Context& wctx, const teamprofile::Profile& p) {
  auto off = db_.Exec(wctx,
                      "UPDATE project_role_profiles SET active = 0 WHERE project_id = $1 AND worker_id = $2 "
                      "AND active = 1",
                      {p.project_id, p.worker_id});
  if (!off) return fail(off.error());
  // The maximum runs over inactive rows too, so a number is not used twice for a worker: after v1
  // and v2 comes v3. With no rows the aggregate still gives one row, and the version becomes 0 +
  // 1. The active column is left to its default.
  auto ins = db_.Exec(wctx,
                      "INSERT INTO project_role_profiles(project_id, worker_id, role, version, sections, fingerprint) "
                      "SELECT $1, $2, $3, coalesce(max(version), 0) + 1, $4, $5 FROM project_role_profiles "
                      "WHERE project_id = $1 AND worker_id = $2",
                      {p.project_id, p.worker_id, p.role, teamprofile::SectionsJSON(p.sections), p.fingerprint});
  if (!ins) return fail(ins.error());
  return {};
}

// Compares the request with the stored job, team and active profiles, and gives ErrStale on a
// mismatch. It must share the transaction of the writes that follow, or the state could change
// between check and write. An unknown job gives the database's not-found error instead.
Result<void> Store::check_apply(const Context& wctx, const ApplyWrite& req) {
  auto stored = job(wctx, db_, req.Job.ID);
  if (!stored) return fail(stored.error());
  if (stored->ProjectID != req.Job.ProjectID || stored->Status != "ready" || stored->AppliedAt ||
      stored->Fingerprint != req.Job.Fingerprint) {
    return fail(ErrStale);
  }
  std::string workers, settings;
  auto r = db_.QueryRow(wctx, "SELECT workers, settings FROM project_teams WHERE project_id = $1",
                        {stored->ProjectID})
               .Scan(workers, settings);
  if (!r) return fail(r.error());
  auto w = jsonread::parse(workers);
  if (!w) return fail(w.error());
  auto s = jsonread::parse(settings);
  if (!s) return fail(s.error());
  // The stored text is decoded and encoded again before comparing, so differences in its spacing
  // alone do not count as a change.
  auto current = store::DecodeTeam(*w, *s);
  if (!current) return fail(current.error());
  if (team_json(*current) != team_json(req.Expected)) return fail(ErrStale);

  std::int64_t active = 0;
  auto c = db_.QueryRow(wctx, "SELECT count(*) FROM project_role_profiles WHERE project_id = $1 AND active = 1",
                        {stored->ProjectID})
               .Scan(active);
  if (!c) return fail(c.error());
  // The loop below only looks up expected profiles. The count catches an extra one: with one
  // expected and two active, every lookup could succeed.
  if (active != static_cast<std::int64_t>(req.ExpectedProfiles.size())) return fail(ErrStale);
  for (const auto& p : req.ExpectedProfiles) {
    std::int64_t version = 0;
    auto v = db_.QueryRow(wctx,
                          "SELECT version FROM project_role_profiles WHERE project_id = $1 AND worker_id = $2 "
                          "AND active = 1",
                          {stored->ProjectID, p.worker_id})
                 .Scan(version);
    if (!v) {
      if (v.error().is(db::ErrNoRows)) return fail(ErrStale);
      return fail(v.error());
    }
    // Comparing the number is enough, as save_profile gives each saved profile a new one.
    if (version != p.version) return fail(ErrStale);
  }
  return {};
}

// Reads the team and active profiles back as they now stand. The template id is only passed
// through, not looked up.
Result<spec::Applied> Store::applied(const Context& wctx, const std::string& project_id, std::string template_id) {
  projectstore::Store projects{db_};
  auto team = projects.ProjectTeam(wctx, project_id);
  if (!team) return fail(team.error());
  auto profiles = Profiles(wctx, project_id);
  if (!profiles) return fail(profiles.error());
  return spec::Applied{std::move(*team), std::move(*profiles), std::move(template_id)};
}

// Everything happens in one write, so a failure at any step also takes back the steps before it.
// The state is read back only after the team and profiles are written.
Result<spec::Applied> Store::Apply(const Context& ctx, const ApplyWrite& req) {
  spec::Applied out;
  auto r = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    if (auto c = check_apply(wctx, req); !c) return c;
    const std::string& project = req.Job.ProjectID;
    projectstore::Store projects{db_};
    // saved is the team as stored, with final worker ids. The loop below relies on it keeping the
    // order of req.Team.
    auto [saved, put] = projects.PutProjectTeamTx(wctx, tx, project, req.Team);
    if (!put) return put;

    for (const auto& p : req.Profiles) {
      // Searches the requested team, not the saved one, because a profile may still carry a
      // provisional id. The role must match too. The position found then picks the saved worker:
      // new-qa at index 2 becomes the saved worker at index 2.
      auto it = std::find_if(req.Team.workers.begin(), req.Team.workers.end(), [&](const store::Worker& w) {
        return w.id == p.worker_id && w.role == p.role;
      });
      if (it == req.Team.workers.end()) return fail(ErrSelection);
      const auto pos = static_cast<std::size_t>(it - req.Team.workers.begin());
      if (pos >= saved.workers.size()) return fail(ErrSelection);
      teamprofile::Profile stored = p;
      // The request may name a worker new to the project by a provisional
      // id; the profile belongs to the id the project store gave it.
      stored.worker_id = saved.workers[pos].id;
      stored.project_id = project;
      // The profile records the fingerprint of the job it came from, whatever the request held.
      stored.fingerprint = req.Job.Fingerprint;
      if (auto s = save_profile(wctx, stored); !s) return s;
    }

    std::string template_id;
    if (!req.TemplateName.empty()) {
      auto made = projects.CreateTeamTemplateTx(wctx, tx, req.TemplateName, saved);
      if (!made) return fail(made.error());
      template_id = std::move(*made);
    }
    // From here on check_apply refuses this job, for another apply as well as for a template.
    auto mark = db_.Exec(wctx, "UPDATE team_suggestion_jobs SET applied_at = $2 WHERE id = $1", {req.Job.ID, now_()});
    if (!mark) return fail(mark.error());

    // Read back rather than built from the request, so the snapshot holds the ids, versions and
    // update time the stores assigned. Undo compares exactly these.
    auto state = applied(wctx, project, std::move(template_id));
    if (!state) return fail(state.error());
    const std::string snapshot = snapshot_json(ReviewSnapshot{req.Expected, req.ExpectedProfiles, *state});
    auto keep = db_.Exec(wctx, "UPDATE team_suggestion_jobs SET review_snapshot = $2 WHERE id = $1",
                         {req.Job.ID, snapshot});
    if (!keep) return fail(keep.error());
    out = std::move(*state);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

// Makes the same checks as Apply but leaves the job unmarked, so it can still be applied
// afterwards.
Result<std::string> Store::Template(const Context& ctx, const ApplyWrite& req) {
  std::string id;
  auto r = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    if (auto c = check_apply(wctx, req); !c) return c;
    projectstore::Store projects{db_};
    auto made = projects.CreateTeamTemplateTx(wctx, tx, req.TemplateName, req.Team);
    if (!made) return fail(made.error());
    id = std::move(*made);
    return {};
  });
  if (!r) return fail(r.error());
  return id;
}

// Puts back the team and profiles from before the job's apply, provided nothing has changed since.
// They return as new versions, not as the old rows.
Result<spec::Applied> Store::Undo(const Context& ctx, const std::string& project_id, const std::string& job_id) {
  spec::Applied out;
  auto r = db_.Write(ctx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    std::optional<std::string> snapshot_text, undone_at;
    auto row = db_.QueryRow(wctx,
                            "SELECT review_snapshot, undone_at FROM team_suggestion_jobs WHERE id = $1 "
                            "AND project_id = $2",
                            {job_id, project_id})
                   .Scan(snapshot_text, undone_at);
    // A job of another project (or none) is as stale for this project's
    // undo as one already undone.
    if (!row && row.error().is(db::ErrNoRows)) return fail(ErrStale);
    if (!row) return fail(row.error());
    // Without a snapshot the job was not applied, and with undone_at set it has been undone
    // already.
    if (!snapshot_text || undone_at) return fail(ErrStale);
    auto snapshot = parse_snapshot(*snapshot_text);
    if (!snapshot) return fail(snapshot.error());

    auto now_state = applied(wctx, project_id, "");
    if (!now_state) return fail(now_state.error());
    const auto& after = snapshot->After;
    // The update time is compared along with the contents, so saving the same team again after the
    // apply also blocks the undo.
    if (now_state->team.team != after.team.team || now_state->team.updated_at != after.team.updated_at ||
        now_state->profiles != after.profiles) {
      return fail(ErrStale);
    }

    // Straight into the row: the project store would renumber the workers
    // and version the instructions as a new edit.
    const store::Team restored = restored_team(snapshot->Before, after.team.team);
    auto put = db_.Exec(wctx,
                        "UPDATE project_teams SET workers = $2, settings = $3, updated_at = $4 WHERE project_id = $1",
                        {project_id, store::WorkersJSON(restored.workers), store::TeamSettingsJSON(restored.settings),
                         now_()});
    if (!put) return fail(put.error());

    // Turns off all profiles first. One that the apply added for a new worker is not in the
    // snapshot, so the loop below would leave it active.
    auto off = db_.Exec(wctx, "UPDATE project_role_profiles SET active = 0 WHERE project_id = $1 AND active = 1",
                        {project_id});
    if (!off) return fail(off.error());
    for (auto p : snapshot->Profiles) {
      p.project_id = project_id;
      // The old sections come back under the next number: v1 replaced by v2 returns as v3.
      if (auto s = save_profile(wctx, p); !s) return s;
    }

    // Blocks a second undo. applied_at stays set, so the job cannot be applied again either.
    auto mark = db_.Exec(wctx, "UPDATE team_suggestion_jobs SET undone_at = $2 WHERE id = $1", {job_id, now_()});
    if (!mark) return fail(mark.error());
    auto state = applied(wctx, project_id, "");
    if (!state) return fail(state.error());
    out = std::move(*state);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

}  // namespace morvalix::store::suggestionstore
