/*
 * Runs the project store against a real test database, from creation through patching to removal
 * and revival. The fixture builds projects by folder and decodes patches from JSON text, so
 * absent, null and blank fields reach the store as they would from a request. Some tests also read
 * the tables directly, to prove that a refused call wrote nothing or that a row outlived its
 * project's removal. Steps within a test depend on the ones before them.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/internal/store/projectstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::projectstore {
namespace {

using testing::kCtx;

class ProjectStoreTest : public ::testing::Test {
 protected:
  store::Project folder(const std::string& name, const std::string& path) {
    store::Project p;
    // A marker id: CreateProject has to drop it, while the brand test sets its own id and expects
    // it back.
    p.id = "ignored";
    p.name = name;
    p.path = path;
    p.hue = 120;
    p.provider = "claude";
    return p;
  }
  // A failed create marks the test as failed but returns an empty project, so the remaining steps
  // still run.
  store::Project create(const std::string& name, const std::string& path) {
    auto p = store_.CreateProject(kCtx, folder(name, path));
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : store::Project{};
  }
  ProjectPatch patch(const std::string& json_text) {
    auto p = DecodeProjectPatch(json::Ordered::parse(json_text));
    EXPECT_TRUE(p) << json_text;
    return p ? *p : ProjectPatch{};
  }

  testing::TestDB db_;
  Store store_{*db_};
};

TEST_F(ProjectStoreTest, CreateListAndDefaultTeam) {
  auto a = create("Alpha", "/src/alpha");
  EXPECT_NE(a.id, "ignored");
  EXPECT_EQ(a.id.size(), 36u) << "a version-7 UUID";
  EXPECT_EQ(a.kind, "folder");
  EXPECT_EQ(a.hue, 120);
  EXPECT_EQ(a.check_timeout_minutes, 10);
  EXPECT_TRUE(a.auto_relay);
  EXPECT_FALSE(a.brand);
  auto b = create("Beta", "/src/beta");
  EXPECT_EQ(b.position, a.position + 1);

  auto list = store_.Projects(kCtx);
  ASSERT_TRUE(list) << list.error().message();
  // The test database already holds drafts and f1-test; Alpha and Beta make four.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].id, "drafts");
  EXPECT_EQ((*list)[0].path, "");
  EXPECT_EQ((*list)[1].id, "f1-test");
  EXPECT_EQ((*list)[3].id, b.id);

  auto team = store_.ProjectTeam(kCtx, a.id);
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_EQ(team->source_template_id, "default");
  // The version is read from the database, so the test holds when the default template moves on.
  // The team records the version it was copied from, and a fresh copy matches the template's
  // current one.
  const auto current = db_.count("SELECT current_version FROM team_templates WHERE id = 'default'");
  EXPECT_EQ(team->source_version, current);
  EXPECT_EQ(team->template_version, current);
  EXPECT_FALSE(team->team.workers.empty());

  // Without a default template a new project has no team.
  db_.exec("UPDATE team_templates SET is_default = 0");
  auto c = create("Gamma", "/src/gamma");
  auto none = store_.ProjectTeam(kCtx, c.id);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrTeamNotFound));
}

// Follows one folder through its life: a second project on it is refused, removal frees it, and
// creating it again brings the old row back.
TEST_F(ProjectStoreTest, LiveFolderRefusedRemovedFolderRevived) {
  auto a = create("Alpha", "/src/alpha");
  // Replaces the default team with a recognisable one. If reviving copied the default again, the
  // comparison at the end would fail.
  ASSERT_TRUE(store_.PutProjectTeam(kCtx, a.id, Team{{Worker{.role = "lead"}}, {}}));
  const auto team_before = db_.text("SELECT workers FROM project_teams WHERE project_id = $1", {a.id});
  const auto recent_before = db_.text("SELECT used_at FROM recent_folders WHERE path = '/src/alpha'");

  // The refusal must come before any side effect, so both the team and the folder's used_at are
  // compared with the values saved above.
  auto dup = store_.CreateProject(kCtx, folder("Again", "/src/alpha"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(ErrProjectExists));
  EXPECT_EQ(db_.text("SELECT workers FROM project_teams WHERE project_id = $1", {a.id}), team_before);
  EXPECT_EQ(db_.text("SELECT used_at FROM recent_folders WHERE path = '/src/alpha'"), recent_before);

  // Beta is used after Alpha, so Alpha heads the recent folders again only because its removal
  // touches them.
  create("Beta", "/src/beta");
  ASSERT_TRUE(store_.RemoveProject(kCtx, a.id));
  auto twice = store_.RemoveProject(kCtx, a.id);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(ErrProjectNotFound));
  EXPECT_TRUE(store_.Project(kCtx, a.id).error().is(ErrProjectNotFound));
  auto recent = store_.RecentFolders(kCtx);
  ASSERT_TRUE(recent) << recent.error().message();
  EXPECT_EQ((*recent)[0].path, "/src/alpha");
  EXPECT_FALSE((*recent)[0].project_id.has_value()) << "removed projects own no folder";
  EXPECT_EQ(*store_.ProjectIDByPath(kCtx, "/src/alpha"), "");

  auto again = folder("Alpha 2", "/src/alpha");
  // An empty hue has to overwrite the stored 120: a revived row takes all of the new look, not
  // just the fields that are set.
  again.hue = std::nullopt;
  again.model = "opus";
  auto revived = store_.CreateProject(kCtx, again);
  ASSERT_TRUE(revived) << revived.error().message();
  // Id and position come from the old row, name, hue and model from the new request.
  EXPECT_EQ(revived->id, a.id);
  EXPECT_EQ(revived->position, a.position);
  EXPECT_EQ(revived->name, "Alpha 2");
  EXPECT_FALSE(revived->hue.has_value());
  EXPECT_EQ(revived->model, "opus");
  EXPECT_EQ(db_.text("SELECT workers FROM project_teams WHERE project_id = $1", {a.id}), team_before);
  EXPECT_EQ(store_.RecentFolders(kCtx)->front().project_id, a.id);
  EXPECT_EQ(*store_.ProjectIDByPath(kCtx, "/src/alpha"), a.id);
}

// A brand project keeps the id it was given, and a second one on a live folder gives the plain
// ErrNoRows, where CreateProject would answer ErrProjectExists. Removal deletes the brand mark
// itself.
TEST_F(ProjectStoreTest, BrandProjects) {
  auto b = folder("Brand", "/brands/acme");
  b.id = "brand-acme";
  auto got = store_.CreateBrandProject(kCtx, b);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, "brand-acme");
  EXPECT_TRUE(got->brand);
  EXPECT_TRUE(store_.Project(kCtx, "brand-acme")->brand);
  auto dup = store_.CreateBrandProject(kCtx, b);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(db::ErrNoRows)) << dup.error().message();
  ASSERT_TRUE(store_.RemoveProject(kCtx, "brand-acme"));
  EXPECT_EQ(db_.count("SELECT count(*) FROM brand_projects"), 0);
}

TEST_F(ProjectStoreTest, PatchRules) {
  auto a = create("Alpha", "/src/alpha");
  create("Beta", "/src/beta");
  struct Case {
    std::string name;
    std::string id;
    std::string patch;
    const Sentinel* want;  // nullptr: accepted
  };
  // The cases run in order on the same rows, and accepted ones stay written: the drafts position
  // of -5 and the timeout of 180 are checked further down. Each limit is tried on both sides: 0
  // and 181 are refused, 1 and 180 accepted.
  std::vector<Case> cases = {
      {"drafts name", "drafts", R"({"name":"X","hue":3})", &ErrProjectLocked},
      {"drafts path", "drafts", R"({"path":"/x"})", &ErrProjectLocked},
      {"drafts hue and position", "drafts", R"({"hue":3,"position":-5})", nullptr},
      {"timeout 0", a.id, R"({"check_timeout_minutes":0})", &ErrInvalidCheckTimeout},
      {"timeout 181", a.id, R"({"check_timeout_minutes":181})", &ErrInvalidCheckTimeout},
      {"timeout 1", a.id, R"({"check_timeout_minutes":1})", nullptr},
      {"timeout 180", a.id, R"({"check_timeout_minutes":180})", nullptr},
      {"baseline", a.id, R"({"baseline_mode":"maybe"})", &ErrInvalidBaselineMode},
      {"command 501", a.id, R"({"setup_command":")" + std::string(501, 'x') + R"("})", &ErrInvalidProjectCommand},
      {"command 500 multi-byte", a.id, R"({"setup_command":")" + std::string(250, 'x') + [] {
         // 250 plain letters and 250 letters of two UTF-8 bytes each make 500 characters but 750
         // bytes. Acceptance shows that the limit counts characters, while 501 plain ones are
         // refused.
         std::string s;
         for (int i = 0; i < 250; ++i) s += "\u00e7";
         return s;
       }() + R"("})", nullptr},
      {"automation null", a.id, R"({"auto_relay":null})", &ErrInvalidAutomation},
      {"path held", a.id, R"({"path":"/src/beta"})", &ErrProjectExists},
      {"missing", "nope", R"({"name":"X"})", &ErrProjectNotFound},
      {"missing empty patch", "nope", R"({})", &ErrProjectNotFound},
  };
  for (const auto& c : cases) {
    auto r = store_.PatchProject(kCtx, c.id, patch(c.patch));
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      // Asserted, because the next line reads the error, which only a failed result has.
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
    }
  }
  EXPECT_EQ(store_.Project(kCtx, "drafts")->position, -5);

  // Several bad fields: one error, every failure on its own line, nothing written.
  auto bad = store_.PatchProject(kCtx, a.id, patch(R"({"name":"Renamed","baseline_mode":"x","check_timeout_minutes":0})"));
  ASSERT_FALSE(bad);
  // The valid name in the same patch must not be written either, so the project is still called
  // Alpha.
  EXPECT_EQ(bad.error().message(), "invalid baseline mode\ninvalid check timeout minutes");
  EXPECT_EQ(store_.Project(kCtx, a.id)->name, "Alpha");

  // One patch for the values that change on their way in: hue -1 becomes no hue, and the command
  // loses its outer spaces.
  auto ok = store_.PatchProject(kCtx, a.id,
                                patch(R"({"hue":-1,"gate_command":"  make check  ","auto_approve":true,"baseline_mode":"assume"})"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(ok->hue.has_value());
  EXPECT_EQ(ok->gate_command, "make check");
  EXPECT_TRUE(ok->auto_approve);
  EXPECT_EQ(ok->baseline_mode, "assume");
  EXPECT_EQ(ok->name, "Alpha");
  EXPECT_EQ(*store_.ProjectBaseline(kCtx, a.id), "assume");
  // Left by the "timeout 180" case above; the last patch did not name the timeout, so it must not
  // reset it.
  EXPECT_EQ(*store_.ProjectCheckTimeout(kCtx, a.id), 180);
}

// Walks through the order of precedence: the detected command, then the project's own, then the
// detected one silenced by the switch.
TEST_F(ProjectStoreTest, CommandsInForce) {
  const auto dir = db_.dir() / "repo";
  std::filesystem::create_directories(dir);
  // Both targets are found and joined into a single call, "make lint test".
  std::ofstream(dir / "Makefile") << "lint:\n\ttrue\ntest:\n\ttrue\n";
  auto a = create("Repo", dir.string());
  EXPECT_EQ(*store_.ProjectGate(kCtx, a.id), "make lint test");

  ASSERT_TRUE(store_.PatchProject(kCtx, a.id, patch(R"({"gate_command":"npm test"})")));
  EXPECT_EQ(*store_.ProjectGate(kCtx, a.id), "npm test");
  // Blank text and null both clear the command. Each round stores "x" first, so the second one has
  // something to clear as well.
  for (const char* clear : {R"({"gate_command":"   "})", R"({"gate_command":null})"}) {
    ASSERT_TRUE(store_.PatchProject(kCtx, a.id, patch(R"({"gate_command":"x"})")));
    auto p = store_.PatchProject(kCtx, a.id, patch(clear));
    ASSERT_TRUE(p) << clear;
    EXPECT_FALSE(p->gate_command.has_value()) << clear;
  }
  ASSERT_TRUE(store_.PatchProject(kCtx, a.id, patch(R"({"gate_command_off":true})")));
  // The loop left no command stored, so the switch alone decides and the Makefile's targets no
  // longer count.
  EXPECT_EQ(*store_.ProjectGate(kCtx, a.id), "");
  EXPECT_EQ(*store_.ProjectSetup(kCtx, a.id), "");

  auto missing = store_.ProjectGate(kCtx, "nope");
  // These reads pass on the plain ErrNoRows, unlike Project(), which gives ErrProjectNotFound.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(db::ErrNoRows));
  // Reads by id also see removed projects.
  ASSERT_TRUE(store_.RemoveProject(kCtx, a.id));
  EXPECT_EQ(*store_.ProjectPosition(kCtx, a.id), a.position);
  EXPECT_EQ(*Store::Position(kCtx, *db_, a.id), a.position);
}

TEST_F(ProjectStoreTest, FillPathAndRecentLimit) {
  ASSERT_TRUE(store_.FillProjectPath(kCtx, "f1-test", "/fixtures/f1"));
  // Succeeds without effect, because the first call already filled the path.
  ASSERT_TRUE(store_.FillProjectPath(kCtx, "f1-test", "/elsewhere"));
  EXPECT_EQ(store_.Project(kCtx, "f1-test")->path, "/fixtures/f1");
  for (int i = 0; i < 10; ++i) create("P" + std::to_string(i), "/src/p" + std::to_string(i));
  auto recent = store_.RecentFolders(kCtx);
  // Ten folders were used but the list stops at eight, the newest first.
  ASSERT_EQ(recent->size(), 8u);
  EXPECT_EQ(recent->front().path, "/src/p9");
}

}  // namespace
}  // namespace morvalix::store::projectstore
