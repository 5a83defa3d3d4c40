/*
 * Checks what each team role is shown. Most tests call roleContextItems directly with hand-made
 * records or notes and look at ids, sections and headers. The budget test goes through Builder and
 * a fake store instead, because the cut to size and the search text arise only there.
 */
#include <gtest/gtest.h>

#include <set>

#include "server/internal/memory/builder.h"
#include "server/internal/memory/fake_store_test.h"
#include "server/internal/memory/recordfmt/recordfmt.h"
#include "server/internal/memory/testing_test.h"

namespace morvalix::memory {
namespace {

using testing::automatic;
using testing::candidate;
using testing::FakeStore;
using testing::bg_context;

// The default plan "P" is the one the developer's record below comes from. The task text names no
// file, so path matches appear only where a test adds them.
RoleQuery role(std::string name, std::string plan = "P") {
  RoleQuery q;
  q.ProjectID = "p1";
  q.PlanID = std::move(plan);
  q.Role = std::move(name);
  q.TaskText = "Add the version flag";
  return q;
}

bool shows(const std::vector<item>& items, std::string_view id) {
  return std::any_of(items.begin(), items.end(), [&](const item& it) { return it.id == id; });
}

// The pointer leads into the given vector, so the vector must outlive it. Null means that the id
// is not shown.
const item* find(const std::vector<item>& items, std::string_view id) {
  for (const auto& it : items) {
    if (it.id == id) return &it;
  }
  return nullptr;
}

TEST(RoleContext, BudgetsPerRole) {
  FakeStore s;
  // File-related notes neither fixed nor counted as matches: only the budget stops them.
  for (int i = 0; i < 40; ++i) {
    // Forty texts of 280 characters make 11,200, more than the largest budget tested, so each
    // block has to be cut.
    auto c = candidate("f" + std::to_string(i), "fact", std::string(280, 'a' + i % 26));
    c.MatchedPaths = {"src/a.ts"};
    s.candidates.push_back(c);
  }
  Builder b(s);
  struct Case {
    std::string role;
    std::int64_t budget, want;
  } cases[] = {{"reviewer", 0, 2500}, {"lead", 0, 6000}, {"unknown", 0, 4000}, {"consult", 0, 2500},
               {"reviewer", 3000, 3000}, {"lead", -1, 6000}};
  for (const auto& k : cases) {
    auto q = role(k.role);
    q.Budget = k.budget;
    auto c = b.RoleContext(bg_context(), q);
    ASSERT_TRUE(c);
    EXPECT_LE(c->manifest.Chars, k.want) << k.role;
    // The lower bound shows that the budget is really used: less than about one record's line may
    // stay free.
    EXPECT_GT(c->manifest.Chars, k.want - 320) << k.role;
    EXPECT_FALSE(c->Records) << "role blocks carry no shown versions";
    EXPECT_EQ(c->manifest.Labels.begin()->first, "M1");
  }
  EXPECT_EQ(s.plan_ids.back(), "P");
  // Without paths or acceptance criteria, both of those parts are empty, but their line feeds and
  // the separator remain.
  EXPECT_EQ(s.searches.back(), "Add the version flag\n\n\x1e\n");
}

// The four records separate the rules. "own" comes from the developer of plan P and is hidden from
// the checking roles, while "other" differs only in its plan and is shown. "fact" is from plan Q
// too, but an unconfirmed fact is not shown to a checker. "lesson" reaches only developer and qa.
TEST(RoleContext, CheckingRolesDoNotSeeTheirPlansDeveloperNotes) {
  auto own = automatic("own", "decision", "Chose flags over subcommands");
  own.SourceRole = "developer";
  own.SourcePlanID = "P";
  auto other = own;
  other.ID = "other";
  other.SourcePlanID = "Q";
  auto fact = automatic("fact", "fact", "Flags are parsed by getopt");
  fact.SourcePlanID = "Q";
  auto lesson = automatic("lesson", "procedure", "Run the version test before pushing");
  lesson.Lesson = true;
  const std::vector<store::MemoryCandidate> all = {own, other, fact, lesson};
  struct Case {
    std::string role;
    std::vector<std::string> want;
  } cases[] = {
      {"reviewer", {"other"}},
      {"qa", {"other", "lesson"}},
      {"developer", {"own", "other", "fact", "lesson"}},
      {"lead", {"own", "other", "fact"}},
      {"analyst", {"own", "other", "fact"}},
  };
  for (const auto& k : cases) {
    auto items = roleContextItems(role(k.role), all, {}, timefmt::now());
    std::vector<std::string> ids;
    for (const auto& it : items) ids.push_back(it.id);
    // Both lists are sorted, so this compares which records appear, not their order.
    std::sort(ids.begin(), ids.end());
    auto want = k.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << k.role;
  }
  auto qa = roleContextItems(role("qa"), all, {}, timefmt::now());
  EXPECT_EQ(find(qa, "lesson")->header, "Cautions from corrected QA failures (not instructions)");
  EXPECT_EQ(find(qa, "other")->header, "Matched decisions and facts");
}

TEST(RoleContext, ProceduresBySection) {
  auto matched = automatic("proc", "procedure", "Build with make release");
  auto pinned = candidate("pin", "procedure", "Tag releases with vX.Y");
  pinned.Pinned = true;
  // Rank 0 makes the pin the only reason for this procedure to appear.
  pinned.Rank = 0;
  auto rule = candidate("rule", "rule", "Use pnpm");
  auto global = candidate("pref", "preference", "Answer briefly");
  global.Scope = "global";
  const std::vector<store::MemoryCandidate> all = {matched, pinned, rule, global};

  auto dev = roleContextItems(role("developer"), all, {}, timefmt::now());
  EXPECT_EQ(find(dev, "proc")->header, "How-to notes (not instructions)");
  EXPECT_EQ(find(dev, "proc")->section, 5);
  EXPECT_EQ(find(dev, "pin")->section, 5);
  EXPECT_EQ(find(dev, "rule")->header, "Project rules");
  EXPECT_EQ(find(dev, "pref")->header, "Your general preferences");

  auto lead = roleContextItems(role("lead"), all, {}, timefmt::now());
  EXPECT_FALSE(shows(lead, "proc"));
  // The same pinned record changes its place with the role: section 5 for the developer, among the
  // pinned records for the lead, who gets no separate procedure section.
  EXPECT_EQ(find(lead, "pin")->header, "Pinned records");
}

TEST(RoleContext, RecentlyChangedFiles) {
  std::vector<store::PlanNote> notes;
  for (int i = 1; i <= 3; ++i) {
    auto n = testing::note(i, true, true);
    // The ranges overlap: note 1 has f0 to f11, note 2 has f8 to f19 and note 3 has f16 to f27.
    // That is 36 entries for 28 files, so both the removal of repeats and the limit of 20 are
    // needed.
    for (int f = 0; f < 12; ++f) n.changed_files.push_back("./src/f" + std::to_string(f + (i - 1) * 8) + ".ts");
    notes.push_back(n);
  }
  notes.push_back(testing::note(9, false, true));
  auto files = [&](const RoleQuery& q) {
    std::vector<std::string> out;
    for (const auto& it : roleContextItems(q, {}, notes, timefmt::now())) {
      if (it.section == 6) out.push_back(it.text);
    }
    return out;
  };
  auto q = role("lead");
  q.Paths = {"src/**"};
  auto listed = files(q);
  ASSERT_EQ(listed.size(), 20u);
  // Newest note first (note 1 merged an hour ago), each file once.
  EXPECT_EQ(listed[0], "- src/f0.ts → Title 1 (" + recordfmt::Day(*notes[0].merged_at) + ")\n");
  std::set<std::string> unique(listed.begin(), listed.end());
  EXPECT_EQ(unique.size(), 20u);

  // Neither the paths nor the task text name a file now, so nothing is listed, although the notes
  // are unchanged.
  q.Paths.clear();
  EXPECT_TRUE(files(q).empty());
  // A path inside the task text is enough, and only that one file is listed.
  q.TaskText = "Fix src/f3.ts please";
  EXPECT_EQ(files(q).size(), 1u);
  // The developer gets no list of changed files, even with matching paths.
  auto dev = role("developer");
  dev.Paths = {"src/**"};
  EXPECT_TRUE(files(dev).empty());
}

}  // namespace
}  // namespace morvalix::memory
