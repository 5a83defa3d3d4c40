/*
 * Checks the team key, the truncating mean and the estimates built from them. The first two tests
 * call the free functions directly. The fixture tests fill a test database with plans, runs and
 * usage, then call Estimates on options that carry marker values, which show whether a field was
 * written, cleared or left as it was.
 */
#include <gtest/gtest.h>

#include "server/internal/store/suggestionstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::suggestionstore {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

// Provider, model and effort are fixed, so two workers of one role and copy count differ in
// nothing but id and name, and a test can change one field at a time.
store::Worker worker(const std::string& id, const std::string& role, std::optional<std::int64_t> copies = std::nullopt) {
  store::Worker w;
  w.id = id;
  w.role = role;
  w.name = "Name " + id;
  w.provider = "claude";
  w.model = "opus";
  w.effort = "high";
  w.copies = copies;
  w.Defaults();
  return w;
}

// Estimates reads the workers member alone; the other members are there to show that it copes with
// a fuller snapshot.
std::string snapshot_json(const std::vector<store::Worker>& workers) {
  json::Writer w;
  w.begin_object().member("source", "project").member("project_id", "p1");
  w.key("workers");
  store::EncodeWorkers(w, workers);
  w.key("settings").begin_object().member("fix_rounds", 2).end_object();
  w.end_object();
  return w.take();
}

TEST(TeamComposition, IgnoresIdentityAndOrderAndNormalisesCopies) {
  auto dev = [](std::optional<std::int64_t> copies) { return worker("w1", "developer", copies); };
  struct Case {
    std::string name;
    std::vector<store::Worker> a, b;
    bool same;
  };
  // Every field changed here is missing from the key, so this worker still has to match a plain
  // lead.
  auto renamed = worker("w9", "lead");
  renamed.name = "Other";
  renamed.color = "pink";
  renamed.instructions = "different";
  renamed.write_scope = std::vector<std::string>{"src"};
  // The next three leads each change a single field that is part of the key.
  auto paused = worker("w2", "lead");
  paused.paused = true;
  auto frontend = worker("w2", "lead");
  frontend.specialty = "frontend";
  auto other_model = worker("w2", "lead");
  other_model.model = "sonnet";
  std::vector<Case> cases = {
      {"developer copies absent, 0 and 1 are one lane", {dev(std::nullopt)}, {dev(1)}, true},
      {"developer copies 0", {dev(0)}, {dev(1)}, true},
      {"developer copies 2 differ", {dev(2)}, {dev(1)}, false},
      {"qa copies count", {worker("w1", "qa", 3)}, {worker("w1", "qa")}, false},
      {"lead copies do not count", {worker("w1", "lead", 3)}, {worker("w1", "lead")}, true},
      {"analyst copies do not count", {worker("w1", "analyst", 3)}, {worker("w1", "analyst")}, true},
      {"order and identity play no part", {worker("w1", "lead"), dev(std::nullopt)}, {dev(1), renamed}, true},
      {"multiset, not set", {dev(1), dev(1)}, {dev(1)}, false},
      {"paused counts", {worker("w2", "lead")}, {paused}, false},
      {"specialty counts", {worker("w2", "lead")}, {frontend}, false},
      {"model counts", {worker("w2", "lead")}, {other_model}, false},
  };
  for (const auto& c : cases) {
    // Comparing the keys with each other, not with fixed text, leaves the key's format free to
    // change.
    EXPECT_EQ(composition(c.a) == composition(c.b), c.same) << c.name;
  }
}

TEST(SuggestionHistoryMean, Truncates) {
  // 31 / 3 and 3 / 2 both leave a remainder, so rounding up would show.
  std::vector<std::int64_t> s{10, 10, 11};
  EXPECT_EQ(historyMean(s), 10);
  std::vector<std::int64_t> t{1, 2};
  EXPECT_EQ(historyMean(t), 1);
  EXPECT_EQ(historyMean({}), 0);
}

// Gives each test two projects with one thread each; plan() picks the thread that belongs to its
// project.
class SuggestionEstimates : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one'), ('p2', 'two')");
    db.exec("INSERT INTO threads(id, project_id, provider) VALUES ('t1', 'p1', 'claude'), ('t2', 'p2', 'claude')");
  }
  // A plan of p1 (or `project`) updated at minute `minute`, with one run of the
  // given token counts (none when both are absent).
  void plan(const std::string& id, const std::vector<store::Worker>& team, int minute, db::Arg input, db::Arg output,
            const std::string& status = "verified", const std::string& project = "p1") {
    char updated[64];
    // Minute 142 becomes 02:22. The zero padding makes the text sort in time order, and minutes
    // must stay below 1440 to remain within the day.
    std::snprintf(updated, sizeof updated, "2026-04-01T%02d:%02d:00.000000Z", minute / 60, minute % 60);
    const std::string thread = project == "p1" ? "t1" : "t2";
    db.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot, updated_at) "
            "VALUES ($1, $2, $3, $4, $5, $6)",
            {id, thread, project, status, snapshot_json(team), std::string(updated)});
    // The plan's id is reused for the run, with a prefix, so the usage row below can name its run
    // without a lookup.
    db.exec("INSERT INTO runs(id, thread_id, client_request_id, provider, plan_id) VALUES ($1, $2, $1, 'claude', $3)",
            {"r-" + id, thread, id});
    db.exec("INSERT INTO run_usage(run_id, accepted_at, started_at, input_tokens, output_tokens, messages) "
            "VALUES ($1, '2026-04-01T00:00:00.000000Z', '2026-04-01T00:00:00.000000Z', $2, $3, 1)",
            {"r-" + id, input, output});
  }
  spec::OptionView view(const std::vector<store::Worker>& team, std::int64_t history = -1) {
    spec::OptionView v;
    // The -1 is a marker: no mean of the counts used here can be negative, so a test can tell an
    // untouched option from a cleared or filled one.
    v.tokens_per_plan = -1;
    v.history_plans = history;
    for (const auto& w : team) v.Option.members.push_back(spec::Member{.worker = w});
    return v;
  }

  TestDB db;
  Store store{*db};
  std::vector<store::Worker> small{worker("w1", "lead"), worker("w2", "developer")};
  std::vector<store::Worker> big{worker("w1", "lead"), worker("w2", "developer", 3), worker("w3", "qa")};
  std::vector<store::Worker> other{worker("w1", "lead"), worker("w2", "analyst")};
};

TEST_F(SuggestionEstimates, FewerThanFiveVerifiedPlansLeaveTheOptionsAlone) {
  // Six plans exist, but one isn't verified and one belongs to p2. The four left are below the
  // minimum, so Estimates returns before it touches the options.
  for (int i = 0; i < 4; ++i) plan("v" + std::to_string(i), small, i, 100, 10);
  plan("w", small, 10, 100, 10, "working");
  plan("x", small, 11, 100, 10, "verified", "p2");
  std::vector<spec::OptionView> views{view(small, 7)};
  ASSERT_TRUE(store.Estimates(kCtx, "p1", views));
  EXPECT_EQ(views[0].tokens_per_plan, -1);
  EXPECT_EQ(views[0].history_plans, 7);
}

TEST_F(SuggestionEstimates, MeanOverTheLatestFiftyPlansOfTheSameComposition) {
  // 50 verified plans: 5 of `small` with known tokens, one of `small` whose
  // output is unknown, 4 of `big`, the rest `other`. An older 51st plan of
  // `big` falls outside the window.
  int minute = 100;
  const std::vector<std::pair<std::int64_t, std::int64_t>> tokens{{100, 1}, {200, 2}, {300, 3}, {400, 4}, {501, 5}};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Odd plans list the same two workers in reverse, so all five must still land in one group.
    plan("s" + std::to_string(i), i % 2 ? std::vector<store::Worker>{small[1], small[0]} : small, minute++,
         tokens[i].first, tokens[i].second);
  }
  // If this plan counted, its million input tokens would swamp the mean.
  plan("s-unknown", small, minute++, 1000000, nullptr);
  for (int i = 0; i < 4; ++i) plan("b" + std::to_string(i), big, minute++, 10, 10);
  // These bring the window to 5 + 1 + 4 + 40 = 50 plans, so b-old at minute 0 is pushed out. Were
  // it counted, big would have five samples and get an estimate.
  for (int i = 0; i < 40; ++i) plan("o" + std::to_string(i), other, minute++, 1, 1);
  plan("b-old", big, 0, 10, 10);
  ASSERT_EQ(db.count("SELECT count(*) FROM agent_plans WHERE status = 'verified'"), 51);

  auto renamed_small = small;
  renamed_small[0].id = "w7";
  renamed_small[0].name = "Someone";
  // The first option differs from the stored teams in id and name alone and must still match. The
  // empty team matches no plan, so it has no samples.
  std::vector<spec::OptionView> views{view(renamed_small, 9), view(big, 9), view({}, 9)};
  ASSERT_TRUE(store.Estimates(kCtx, "p1", views));
  // (101 + 202 + 303 + 404 + 506) / 5 = 1516 / 5, truncated.
  EXPECT_EQ(views[0].tokens_per_plan, 303);
  EXPECT_EQ(views[0].history_plans, 5);
  EXPECT_FALSE(views[1].tokens_per_plan.has_value()) << "four samples in the window are too few";
  // Clearing the estimate leaves the 9 that was passed in.
  EXPECT_EQ(views[1].history_plans, 9);
  EXPECT_FALSE(views[2].tokens_per_plan.has_value());
}

TEST_F(SuggestionEstimates, ABrokenSnapshotIsAnError) {
  // Five plans are needed here: with four, Estimates would return success before it read a
  // snapshot.
  for (int i = 0; i < 5; ++i) plan("v" + std::to_string(i), small, i, 1, 1);
  // An object where the list belongs makes one snapshot unreadable, and that one fails the whole
  // call rather than being skipped.
  db.exec("UPDATE agent_plans SET team_snapshot = '{\"workers\":{}}' WHERE id = 'v2'");
  std::vector<spec::OptionView> views{view(small)};
  EXPECT_FALSE(store.Estimates(kCtx, "p1", views));
}

}  // namespace
}  // namespace morvalix::store::suggestionstore
