/*
 * Checks member numbering, template versions and the default lock, project teams, and the snapshot
 * hash. The first test calls versioned and idNumber directly; the others run a Store over a test
 * database holding two projects added by the fixture, beside the default template and the drafts
 * project that the tests expect to be there. Raw SQL looks at rows the Store does not expose.
 * Steps within a test build on one another, so their order matters.
 */
#include <gtest/gtest.h>

#include "server/internal/store/projectstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::projectstore {
namespace {

using testing::kCtx;

// An empty id asks versioned() for a new number. Scope and handoffs are not set here, so tests
// that need them assign them afterwards.
Worker member(std::string id, std::string role, std::string instructions = "do it") {
  Worker w;
  w.id = std::move(id);
  w.role = std::move(role);
  w.name = w.role;
  w.color = "green";
  w.provider = "claude";
  w.instructions = std::move(instructions);
  return w;
}

std::vector<std::string> ids(const Team& t) {
  std::vector<std::string> out;
  for (const auto& w : t.workers) out.push_back(w.id);
  return out;
}

TEST(VersionedTest, NumbersMembersAndRenamesHandoffs) {
  Team next;
  // One id unknown to the store, one blank, and one that a handoff refers to: with no previous
  // team all three are numbered in list order.
  next.workers = {member("lead-x", "lead"), member("", "developer"), member("dev2", "qa")};
  // dev2 comes after the member that points to it, so its rename to w3 works only if the whole
  // list is numbered first. The other targets must survive as written.
  next.workers[0].handoff_to = {"dev2", "lead", "*", "unknown"};
  auto got = versioned(Team{}, next);
  EXPECT_EQ(ids(got), (std::vector<std::string>{"w1", "w2", "w3"}));
  EXPECT_EQ(*got.workers[0].handoff_to, (std::vector<std::string>{"w3", "lead", "*", "unknown"}));
  EXPECT_EQ(got.workers[1].write_scope, std::vector<std::string>{}) << "developers store an empty scope";
  EXPECT_FALSE(got.workers[0].write_scope.has_value());
  EXPECT_EQ(got.workers[2].instructions_version, 1);
  EXPECT_FALSE(next.workers[0].handoff_to->front() == "w3") << "the input is not changed";

  // Kept ids keep their version unless the instructions change; new members
  // count on from the highest number of the team being replaced.
  Team prev = got;
  prev.workers[1].instructions_version = 4;
  // Leaves a gap in the numbers, so new members must count on from 7 and not from the team's size
  // of three.
  prev.workers[2].id = "w7";
  Team edit;
  // Reordered, with w7 used twice. The first w7 keeps its id; the blank member has taken w8 by
  // then, so the second w7 becomes w9.
  edit.workers = {prev.workers[1], prev.workers[0], member("", "qa"), prev.workers[2], member("w7", "analyst")};
  edit.workers[1].instructions = "changed";
  auto again = versioned(prev, edit);
  EXPECT_EQ(ids(again), (std::vector<std::string>{"w2", "w1", "w8", "w7", "w9"}));
  EXPECT_EQ(again.workers[0].instructions_version, 4);
  // The changed text raises w1 from 1 to 2, while w2 above was only moved and stays at 4.
  EXPECT_EQ(again.workers[1].instructions_version, 2);

  // The prefix is optional, but just one "w" is stripped, so "ww3" is not a number.
  for (auto [in, want] : {std::pair{"w12", 12}, std::pair{"12", 12}, std::pair{"wx", 0}, std::pair{"", 0},
                          std::pair{"ww3", 0}}) {
    EXPECT_EQ(idNumber(in), want) << in;
  }
}

class TeamStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No kind is given, so these tests depend on the column default being "folder"; the team
    // writes refuse other kinds.
    db_.exec("INSERT INTO projects(id, name, path) VALUES('p1', 'One', '/src/one')");
    db_.exec("INSERT INTO projects(id, name, path) VALUES('p2', 'Two', '/src/two')");
  }
  Team team(std::vector<Worker> workers) {
    Team t;
    t.workers = std::move(workers);
    t.settings.fix_rounds = 2;
    t.settings.max_runs_per_plan = 40;
    return t;
  }

  // Declared before store_, which keeps a reference to the database: members are built in this
  // order and destroyed in reverse.
  testing::TestDB db_;
  Store store_{*db_};
};

TEST_F(TeamStoreTest, TemplatesVersionAndLock) {
  auto made = store_.CreateTeamTemplate(kCtx, "Small", team({member("a", "lead"), member("b", "developer")}));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->current_version, 1);
  EXPECT_FALSE(made->is_default);
  EXPECT_EQ(ids(made->team), (std::vector<std::string>{"w1", "w2"}));

  // Sends back exactly what was read, so neither the version nor updated_at may move.
  auto same = store_.UpdateTeamTemplate(kCtx, made->id, "Small", made->team);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->current_version, 1);
  EXPECT_EQ(same->updated_at, made->updated_at);

  // The team is the same and only the name differs, yet that makes version 2.
  auto renamed = store_.UpdateTeamTemplate(kCtx, made->id, "Smaller", made->team);
  EXPECT_EQ(renamed->current_version, 2);
  auto edited = made->team;
  edited.workers[1].instructions = "new";
  auto v3 = store_.UpdateTeamTemplate(kCtx, made->id, "Smaller", edited);
  EXPECT_EQ(v3->current_version, 3);
  EXPECT_EQ(v3->team.workers[1].instructions_version, 2);
  // Creation, the rename and the edit left one row each; the equal save left none.
  EXPECT_EQ(db_.count("SELECT count(*) FROM team_template_versions WHERE template_id = $1", {made->id}), 3);
  // Goes past the Store with raw SQL to show that the table itself refuses to change a version.
  EXPECT_FALSE(db_->Exec(kCtx, "UPDATE team_template_versions SET workers = '[]' WHERE template_id = $1", {made->id}))
      << "versions are immutable";

  auto list = store_.TeamTemplates(kCtx);
  ASSERT_TRUE(list) << list.error().message();
  // The default comes first because of its flag, the new template last because it is the youngest.
  EXPECT_EQ(list->front().id, "default");
  EXPECT_EQ(list->back().id, made->id);

  struct Case {
    std::string name;
    Result<void> got;
    const Sentinel* want;
  };
  // The calls run while this list is built, when "default" still holds the flag. They must stay
  // ahead of the switch further down, after which its deletion succeeds.
  std::vector<Case> cases = {
      {"delete default", store_.DeleteTeamTemplate(kCtx, "default"), &ErrTemplateLocked},
      {"delete missing", store_.DeleteTeamTemplate(kCtx, "nope"), &ErrTemplateNotFound},
      {"default missing", store_.SetDefaultTeamTemplate(kCtx, "nope"), &ErrTemplateNotFound},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(c.got.error().is(*c.want)) << c.name;
  }
  EXPECT_TRUE(store_.TeamTemplate(kCtx, "nope").error().is(ErrTemplateNotFound));
  EXPECT_TRUE(store_.UpdateTeamTemplate(kCtx, "nope", "x", edited).error().is(ErrTemplateNotFound));

  // Naming the template that is already the default must succeed as well, before the flag moves to
  // another one.
  ASSERT_TRUE(store_.SetDefaultTeamTemplate(kCtx, "default"));
  ASSERT_TRUE(store_.SetDefaultTeamTemplate(kCtx, made->id));
  EXPECT_EQ(db_.count("SELECT count(*) FROM team_templates WHERE is_default = 1"), 1);
  EXPECT_TRUE(store_.TeamTemplate(kCtx, made->id)->is_default);
  // The delete refused earlier now goes through: the lock follows the flag, not the id.
  ASSERT_TRUE(store_.DeleteTeamTemplate(kCtx, "default"));
}

TEST_F(TeamStoreTest, ProjectTeams) {
  auto tpl = store_.CreateTeamTemplate(kCtx, "Small", team({member("a", "lead"), member("b", "developer")}));
  ASSERT_TRUE(tpl);
  auto copied = store_.CopyTeam(kCtx, "p1", tpl->id);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->source_template_id, tpl->id);
  EXPECT_EQ(copied->source_version, 1);
  // Equality of the whole team shows that copying neither renumbers members nor raises instruction
  // counts.
  EXPECT_EQ(copied->team, tpl->team);

  // The raw column text is compared before and after, so a failed copy is seen to leave the stored
  // team untouched.
  const auto before = db_.text("SELECT workers FROM project_teams WHERE project_id = 'p1'");
  auto missing = store_.CopyTeam(kCtx, "p1", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrTemplateNotFound));
  EXPECT_EQ(db_.text("SELECT workers FROM project_teams WHERE project_id = 'p1'"), before);

  // Two kept members and one blank id: w1 and w2 stay, and the new one becomes w3.
  auto edit = copied->team;
  edit.workers.push_back(member("", "qa"));
  auto put = store_.PutProjectTeam(kCtx, "p1", edit);
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(ids(put->team), (std::vector<std::string>{"w1", "w2", "w3"}));
  EXPECT_EQ(put->source_template_id, tpl->id) << "an edit keeps the source";
  EXPECT_EQ(put->source_version, 1);

  // A new row has no source; drafts and unknown projects hold no team.
  auto fresh = store_.PutProjectTeam(kCtx, "p2", team({member("", "lead")}));
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(fresh->source_template_id.has_value());
  EXPECT_FALSE(fresh->template_version.has_value());
  // The template exists and the team is one already accepted for p1, so the project alone can
  // cause these errors.
  for (auto [project, want] : {std::pair{"drafts", &ErrProjectLocked}, std::pair{"nope", &ErrProjectNotFound}}) {
    auto c = store_.CopyTeam(kCtx, project, tpl->id);
    ASSERT_FALSE(c) << project;
    EXPECT_TRUE(c.error().is(*want)) << project;
    auto p = store_.PutProjectTeam(kCtx, project, edit);
    ASSERT_FALSE(p) << project;
    EXPECT_TRUE(p.error().is(*want)) << project;
  }
  EXPECT_TRUE(store_.ProjectTeam(kCtx, "nope").error().is(ErrProjectNotFound));
  // Reading answers differently from writing: drafts is a live project, so the read finds it and
  // reports a missing team instead of a locked project.
  EXPECT_TRUE(store_.TeamSnapshot(kCtx, "drafts").error().is(ErrTeamNotFound));

  // Deleting the source template keeps the copied team without a source.
  ASSERT_TRUE(store_.DeleteTeamTemplate(kCtx, tpl->id));
  auto orphan = store_.ProjectTeam(kCtx, "p1");
  ASSERT_TRUE(orphan);
  EXPECT_FALSE(orphan->source_template_id.has_value());
  // The two copied members and the added qa member are all still there.
  EXPECT_EQ(orphan->team.workers.size(), 3u);
}

TEST_F(TeamStoreTest, SnapshotHash) {
  ASSERT_TRUE(store_.PutProjectTeam(kCtx, "p1", team({member("", "lead"), member("", "developer")})));
  auto a = store_.TeamSnapshot(kCtx, "p1");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->source, "project");
  EXPECT_EQ(a->hash.size(), 64u);
  EXPECT_EQ(store_.TeamSnapshot(kCtx, "p1")->hash, a->hash);
  // The hash covers the team alone, so it can be worked out again from the snapshot's own team.
  EXPECT_EQ(a->hash, TeamHash(a->team));

  Team changed = a->team;
  changed.workers[1].color = "blue";
  EXPECT_NE(TeamHash(changed), a->hash);
  // Each case starts again from the stored team, so a single difference accounts for the new hash.
  changed = a->team;
  changed.settings.fix_rounds = 3;
  EXPECT_NE(TeamHash(changed), a->hash);
  changed = a->team;
  std::swap(changed.workers[0], changed.workers[1]);
  EXPECT_NE(TeamHash(changed), a->hash) << "member order matters";

  // The bytes hashed are the record's compact JSON in declared order.
  Team tiny;
  tiny.workers = {member("w1", "lead")};
  // This team does not go through versioned(), which would otherwise apply the defaults.
  tiny.workers[0].Defaults();
  tiny.settings.max_runs_per_plan = 40;
  json::Writer w;
  EncodeTeam(w, tiny);
  // The cut at 40 characters falls right after w1, before its closing quote, which pins the
  // opening keys and their order without spelling out the whole worker.
  EXPECT_EQ(w.str().substr(0, 40), R"({"workers":[{"handoff_to":["*"],"id":"w1)");
  // The two closing braces end the settings and then the team, so settings must come last. The
  // budget that was not set appears as null instead of being left out.
  EXPECT_NE(w.str().find(R"("settings":{"handoff_limit":0,"fix_rounds":0,"max_runs_per_plan":40,"token_budget_per_plan":null}})"),
            std::string::npos)
      << w.str();
}

}  // namespace
}  // namespace morvalix::store::projectstore
