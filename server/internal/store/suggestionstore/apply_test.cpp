/*
 * Tests applying a suggestion, saving it as a template and undoing it, against a test database.
 * Every test starts from the same team, profile and ready job, and request() builds a valid
 * request from whatever is stored at that moment. A test then alters the request or the database
 * and checks the error or the result. Where a call must be refused, state() is taken before and
 * after it, and equal texts show that nothing stayed written. A settable clock fixes the times the
 * suggestion store writes.
 */
#include <gtest/gtest.h>

#include "server/internal/store/projectstore/store.h"
#include "server/internal/store/suggestionstore/store.h"
#include "server/internal/store/suggestionstore/testclock_test.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::suggestionstore {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;
using testing::at;
using testing::job_record;

// An empty id marks a worker the project store has yet to number.
store::Worker worker(const std::string& id, const std::string& role, const std::string& instructions = "") {
  store::Worker w;
  w.id = id;
  w.role = role;
  w.name = role;
  w.provider = "claude";
  w.model = "opus";
  w.effort = "high";
  w.instructions = instructions;
  return w;
}

// One focus line is enough to tell profiles apart, since summary() prints its text.
teamprofile::Sections sections(const std::string& focus) {
  teamprofile::Sections s;
  s.focus.push_back(teamprofile::Line{focus, {{"README.md", 1, "x"}}, "", "", ""});
  return s;
}

// Project, version and fingerprint stay blank because Apply and save_profile fill them in.
teamprofile::Profile profile(const std::string& worker_id, const std::string& role, const std::string& focus) {
  return teamprofile::Profile{"", worker_id, role, 0, sections(focus), "", std::nullopt};
}

// Gives "w1:lead" and the like, so one comparison covers ids, roles and order.
std::vector<std::string> ids(const std::vector<store::Worker>& workers) {
  std::vector<std::string> out;
  for (const auto& w : workers) out.push_back(w.id + ":" + w.role);
  return out;
}

// A profile reads as "w2/developer/v2/new focus"; with no focus line the text ends at the last
// slash.
std::vector<std::string> summary(const std::vector<teamprofile::Profile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) {
    out.push_back(p.worker_id + "/" + p.role + "/v" + std::to_string(p.version) + "/" +
                  (p.sections.focus.empty() ? "" : p.sections.focus[0].text));
  }
  return out;
}

// Project p1 with team w1 lead, w2 developer; a ready job j1 of fingerprint
// fp; one active profile for w2.
class SuggestionApply : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO projects(id, name, path) VALUES ('p1', 'one', '/p1'), ('p2', 'two', '/p2')");
    store::Team team;
    // Both ids are empty, so the project store numbers the workers w1 and w2. The profile row
    // below and many expectations depend on those ids.
    team.workers = {worker("", "lead", "lead the way"), worker("", "developer", "write code")};
    team.settings.fix_rounds = 2;
    team.settings.max_runs_per_plan = 40;
    auto put = projects.PutProjectTeam(kCtx, "p1", team);
    ASSERT_TRUE(put) << put.error().message();
    // Written directly to fix version 1 and a fingerprint, 'old', that differs from the job's.
    db.exec("INSERT INTO project_role_profiles(project_id, worker_id, role, version, sections, fingerprint) "
            "VALUES ('p1', 'w2', 'developer', 1, $1, 'old')",
            {teamprofile::SectionsJSON(sections("old focus"))});
    ready_job("j1", "p1", "fp");
  }
  // Creates the job first and then finishes it as ready, the only status check_apply accepts.
  void ready_job(const std::string& id, const std::string& project, const std::string& fp) {
    auto j = job_record(id, project, fp);
    ASSERT_TRUE(store.Create(kCtx, j));
    j.Status = "ready";
    auto done = store.Finish(kCtx, j);
    ASSERT_TRUE(done && *done);
  }
  // A request computed against the current state: w1's instructions change,
  // a qa joins under a provisional id, profiles for w2 and the newcomer.
  ApplyWrite request(const std::string& job = "j1") {
    ApplyWrite req;
    auto j = store.Job(kCtx, job);
    EXPECT_TRUE(j);
    // A missing job is recorded as a failure and replaced by an empty one, so the helper can still
    // return.
    req.Job = j.value_or(spec::Job{});
    auto team = projects.ProjectTeam(kCtx, "p1");
    EXPECT_TRUE(team);
    req.Expected = team->team;
    auto profiles = store.Profiles(kCtx, "p1");
    EXPECT_TRUE(profiles);
    req.ExpectedProfiles = *profiles;
    // Starts from the stored team, so w1 and w2 keep their ids and only the edits below differ
    // from Expected.
    req.Team = team->team;
    req.Team.workers[0].instructions = "lead better";
    req.Team.workers.push_back(worker("new-qa", "qa", "test it"));
    req.Team.settings.fix_rounds = 3;
    // The second profile uses the same provisional id as the new worker, which is how Apply pairs
    // them.
    req.Profiles = {profile("w2", "developer", "new focus"), profile("new-qa", "qa", "qa focus")};
    return req;
  }
  // Everything an apply or undo may write, to prove that a refusal wrote nothing.
  std::string state() {
    return db.text("SELECT workers || settings || updated_at FROM project_teams WHERE project_id = 'p1'") + "|" +
           db.text("SELECT group_concat(worker_id || version || active, ',') FROM project_role_profiles") + "|" +
           db.text("SELECT group_concat(id || coalesce(applied_at, '-') || coalesce(review_snapshot, '-') || "
                   "coalesce(undone_at, '-'), ',') FROM team_suggestion_jobs") +
           "|" + std::to_string(db.count("SELECT count(*) FROM team_templates"));
  }

  TestDB db;
  testing::TestClock clock;
  // Built from db and clock, so both are declared before it.
  Store store{*db, clock.fn()};
  projectstore::Store projects{*db};
};

TEST_F(SuggestionApply, ApplyWritesTeamProfilesAndMarksTheJob) {
  clock.set(at("2026-05-02T08:00:00Z"));
  auto r = store.Apply(kCtx, request());
  ASSERT_TRUE(r) << r.error().message();

  // The provisional new-qa has become w3, the next free number.
  EXPECT_EQ(ids(r->team.team.workers), (std::vector<std::string>{"w1:lead", "w2:developer", "w3:qa"}));
  // w1's text changed, which moves its instructions from version 1 to 2.
  EXPECT_EQ(r->team.team.workers[0].instructions_version, 2);
  EXPECT_EQ(r->team.team.settings.fix_rounds, 3);
  // w2 goes on from its v1, while w3 has no earlier rows and starts at v1.
  EXPECT_EQ(summary(r->profiles), (std::vector<std::string>{"w2/developer/v2/new focus", "w3/qa/v1/qa focus"}));
  // The request left project and fingerprint blank, so these values show that Apply set them.
  for (const auto& p : r->profiles) {
    EXPECT_EQ(p.project_id, "p1");
    EXPECT_EQ(p.fingerprint, "fp");
    EXPECT_TRUE(p.applied_at.has_value());
  }
  EXPECT_EQ(r->template_id, "");
  // No profile may be stored under the provisional id, as no worker would match it.
  EXPECT_EQ(db.count("SELECT count(*) FROM project_role_profiles WHERE worker_id = 'new-qa'"), 0);

  auto job = store.Job(kCtx, "j1");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->AppliedAt, at("2026-05-02T08:00:00Z"));
  EXPECT_EQ(job->Status, "ready");
  // Three values joined: "w3" is the new worker's id after the apply, "2" the fix rounds before
  // it, and "1" the number of profiles before it.
  EXPECT_EQ(db.text("SELECT json_extract(review_snapshot, '$.After.team.workers[2].id') || "
                    "json_extract(review_snapshot, '$.Before.settings.fix_rounds') || "
                    "json_array_length(review_snapshot, '$.Profiles') FROM team_suggestion_jobs"),
            "w321");

  auto current = store.Profiles(kCtx, "p1");
  ASSERT_TRUE(current);
  // What Apply returns must equal a fresh read, versions and times included.
  EXPECT_EQ(*current, r->profiles);
}

TEST_F(SuggestionApply, TemplateNameAddsATemplate) {
  auto req = request();
  req.TemplateName = "Suggested";
  auto r = store.Apply(kCtx, req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(r->template_id.empty());
  auto tmpl = projects.TeamTemplate(kCtx, r->template_id);
  ASSERT_TRUE(tmpl) << tmpl.error().message();
  EXPECT_EQ(tmpl->name, "Suggested");
  // The template holds the saved team, so its third worker is w3 and not new-qa.
  EXPECT_EQ(ids(tmpl->team.workers), ids(r->team.team.workers));
  json::Writer w;
  spec::write_json(w, *r);
  EXPECT_NE(w.str().find(R"("template_id":")" + r->template_id + "\""), std::string::npos);
}

// Each case breaks one condition of an otherwise valid request and expects a refusal that leaves
// the database untouched.
TEST_F(SuggestionApply, RefusalsWriteNothing) {
  // Has the same fingerprint as j1, so only its project gives it away.
  ready_job("j-other", "p2", "fp");
  struct Case {
    std::string name;
    std::function<void(ApplyWrite&)> change;  // of the request
    std::string sql, undo_sql;                // a change of the database before the apply, and its reversal
    const Sentinel* want;                     // nullptr: the database's not-found error
  };
  // Most changes to team or profiles are imitated by altering the expected side, which gives the
  // same mismatch. The running case sets the status in both its column and the job's JSON. The two
  // ErrSelection profile cases fail after the team has been written, so they also show that the
  // write is rolled back.
  std::vector<Case> cases = {
      {"job of another project", [](ApplyWrite& r) { r.Job.ProjectID = "p2"; }, "", "", &ErrStale},
      {"another project's job", [](ApplyWrite& r) { r.Job.ID = "j-other"; }, "", "", &ErrStale},
      {"job's fingerprint moved on", [](ApplyWrite& r) { r.Job.Fingerprint = "fp2"; }, "", "", &ErrStale},
      {"job still running", {},
       "UPDATE team_suggestion_jobs SET status = 'running', job = json_set(job, '$.status', 'running') WHERE id = 'j1'",
       "UPDATE team_suggestion_jobs SET status = 'ready', job = json_set(job, '$.status', 'ready') WHERE id = 'j1'",
       &ErrStale},
      {"job already applied", {}, "UPDATE team_suggestion_jobs SET applied_at = now() WHERE id = 'j1'",
       "UPDATE team_suggestion_jobs SET applied_at = NULL WHERE id = 'j1'", &ErrStale},
      {"a worker of the team changed", [](ApplyWrite& r) { r.Expected.workers[1].instructions = "something else"; },
       "", "", &ErrStale},
      {"team settings changed", [](ApplyWrite& r) { r.Expected.settings.fix_rounds = 9; }, "", "", &ErrStale},
      {"profile version changed", [](ApplyWrite& r) { r.ExpectedProfiles[0].version = 7; }, "", "", &ErrStale},
      {"a profile appeared", [](ApplyWrite& r) { r.ExpectedProfiles.clear(); }, "", "", &ErrStale},
      {"expected profile no longer active", [](ApplyWrite& r) { r.ExpectedProfiles[0].worker_id = "w1"; }, "", "",
       &ErrStale},
      {"profile role differs from its worker", [](ApplyWrite& r) { r.Profiles[1].role = "developer"; }, "", "",
       &ErrSelection},
      {"profile of a worker not in the team",
       [](ApplyWrite& r) { r.Profiles.push_back(profile("w9", "lead", "x")); }, "", "", &ErrSelection},
      {"unknown job", [](ApplyWrite& r) { r.Job.ID = "nope"; }, "", "", nullptr},
  };
  // Taken after j-other exists, so the job list is the same in every later comparison.
  const std::string before = state();
  for (const auto& c : cases) {
    auto req = request();
    // Cases that change only the database leave this function empty, and calling an empty one
    // would throw.
    if (c.change) c.change(req);
    if (!c.sql.empty()) db.exec(c.sql);
    // Taken after the case's own SQL, so a difference later can only come from Apply.
    const std::string prepared = state();
    auto r = store.Apply(kCtx, req);
    ASSERT_FALSE(r) << c.name;
    if (c.want) {
      EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
    } else {
      EXPECT_TRUE(r.error().is(db::ErrNoRows)) << c.name << ": " << r.error().message();
    }
    EXPECT_EQ(state(), prepared) << c.name;
    if (!c.undo_sql.empty()) db.exec(c.undo_sql);
    // Stops the test at once, since a leftover change would make the following cases fail for the
    // wrong reason.
    ASSERT_EQ(state(), before) << c.name;
  }
  // The same request, unchanged, still applies.
  EXPECT_TRUE(store.Apply(kCtx, request()));
}

TEST_F(SuggestionApply, SecondApplyIsStale) {
  auto req = request();
  ASSERT_TRUE(store.Apply(kCtx, req));
  const std::string after = state();
  // A new request matches the current team and profiles, so the refusal comes from the job being
  // applied already.
  auto again = store.Apply(kCtx, request());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrStale));
  EXPECT_EQ(state(), after);
}

// The request is built before the user's edit, so its expected team still has the old model of w2.
TEST_F(SuggestionApply, ApplyAfterTheUserChangedTheTeamIsStale) {
  auto req = request();
  auto team = req.Expected;
  team.workers[1].model = "sonnet";
  ASSERT_TRUE(projects.PutProjectTeam(kCtx, "p1", team));
  auto r = store.Apply(kCtx, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrStale));
}

TEST_F(SuggestionApply, TemplateOnlyMakesATemplate) {
  const std::string before = state();
  auto req = request();
  req.TemplateName = "Saved";
  auto id = store.Template(kCtx, req);
  ASSERT_TRUE(id) << id.error().message();
  auto tmpl = projects.TeamTemplate(kCtx, *id);
  ASSERT_TRUE(tmpl);
  EXPECT_EQ(tmpl->name, "Saved");
  EXPECT_EQ(tmpl->team.workers.size(), 3u);
  // Only the template count moved: team, profiles and job are as they were.
  const std::string after = state();
  // Cuts both texts at the last bar, leaving out the template count.
  EXPECT_EQ(after.substr(0, after.rfind('|')), before.substr(0, before.rfind('|')));
  EXPECT_NE(after, before);
  ASSERT_TRUE(store.Apply(kCtx, request())) << "a template leaves the job ready to apply";

  // The apply in between has marked the job, so the request that made a template before is now
  // refused.
  auto stale = store.Template(kCtx, req);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrStale));
}

TEST_F(SuggestionApply, UndoRestoresTeamAndProfilesAsNewVersions) {
  auto before_team = projects.ProjectTeam(kCtx, "p1");
  ASSERT_TRUE(before_team);
  auto applied = store.Apply(kCtx, request());
  ASSERT_TRUE(applied) << applied.error().message();
  // Moves the clock between apply and undo, so the times checked below can only be the undo's.
  clock.set(at("2026-05-03T09:00:00Z"));

  auto undone = store.Undo(kCtx, "p1", "j1");
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(ids(undone->team.team.workers), (std::vector<std::string>{"w1:lead", "w2:developer"}));
  EXPECT_EQ(undone->team.team.settings, before_team->team.settings);
  EXPECT_EQ(undone->team.updated_at, at("2026-05-03T09:00:00Z"));
  EXPECT_EQ(undone->template_id, "");
  // w1's instructions went from v1 to v2 and back: max(1, 2) + 1. w2 kept its text.
  EXPECT_EQ(undone->team.team.workers[0].instructions, "lead the way");
  EXPECT_EQ(undone->team.team.workers[0].instructions_version, 3);
  EXPECT_EQ(undone->team.team.workers[1].instructions_version, 1);
  // The old focus returns as v3; v1 is not switched on again.
  EXPECT_EQ(summary(undone->profiles), (std::vector<std::string>{"w2/developer/v3/old focus"}));

  auto history = store.History(kCtx, "p1", "w2");
  ASSERT_TRUE(history);
  EXPECT_EQ(summary(*history), (std::vector<std::string>{"w2/developer/v3/old focus", "w2/developer/v2/new focus",
                                                         "w2/developer/v1/old focus"}));
  // The profile of the worker the apply added is turned off, but its row stays as history.
  EXPECT_EQ(db.count("SELECT count(*) FROM project_role_profiles WHERE worker_id = 'w3' AND active = 1"), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM project_role_profiles WHERE worker_id = 'w3'"), 1);
  EXPECT_EQ(db.text("SELECT undone_at FROM team_suggestion_jobs WHERE id = 'j1'"), "2026-05-03T09:00:00.000000Z");

  auto twice = store.Undo(kCtx, "p1", "j1");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(ErrStale));
}

TEST_F(SuggestionApply, UndoRefusals) {
  // Ready but not applied, so j2 has no snapshot to go back to.
  ready_job("j2", "p1", "fp2");
  ASSERT_TRUE(store.Apply(kCtx, request()));
  struct Case {
    std::string name;
    std::string project, job;
    std::string sql;  // run before the undo
    const Sentinel* want;
  };
  // The last case changes the database and does not put it back, so cases that need the applied
  // state intact must come before it.
  std::vector<Case> cases = {
      {"unknown job", "p1", "nope", "", &ErrStale},
      {"job of another project", "p2", "j1", "", &ErrStale},
      {"job never applied", "p1", "j2", "", &ErrStale},
      {"a profile changed since",
       "p1", "j1", "UPDATE project_role_profiles SET active = 0 WHERE worker_id = 'w3'", &ErrStale},
  };
  for (const auto& c : cases) {
    if (!c.sql.empty()) db.exec(c.sql);
    const std::string prepared = state();
    auto r = store.Undo(kCtx, c.project, c.job);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
    EXPECT_EQ(state(), prepared) << c.name;
  }
}

// The contents are the same after this save, so it is the update time that lets Undo notice it.
// Restoring over a later save would discard the user's choice to keep the team.
TEST_F(SuggestionApply, UndoAfterAnIdenticalTeamSaveIsStale) {
  auto applied = store.Apply(kCtx, request());
  ASSERT_TRUE(applied);
  ASSERT_TRUE(projects.PutProjectTeam(kCtx, "p1", applied->team.team));
  auto r = store.Undo(kCtx, "p1", "j1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrStale)) << r.error().message();
}

// A worker without a profile gives version 0 and no error, and a project without profiles gives an
// empty list.
TEST_F(SuggestionApply, ProjectProfileOfAWorkerWithoutOne) {
  auto none = store.ProjectProfile(kCtx, "p1", "w1");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->version, 0);
  auto some = store.ProjectProfile(kCtx, "p1", "w2");
  ASSERT_TRUE(some);
  EXPECT_EQ(some->version, 1);
  EXPECT_EQ(some->sections, sections("old focus"));
  auto empty = store.Profiles(kCtx, "p2");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Apply opens its own write, so calling it with the context of an open one must fail. The request
// is built outside, and the inner error is passed on so that the outer write returns it.
TEST_F(SuggestionApply, ApplyRefusesToNest) {
  auto req = request();
  auto r = db->Write(kCtx, [&](const Context& wctx, db::Tx&) -> Result<void> {
    auto a = store.Apply(wctx, req);
    if (!a) return fail(a.error());
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(db::ErrNestedWrite));
}

}  // namespace
}  // namespace morvalix::store::suggestionstore
