/*
 * Pins the stored JSON form of a plan's checkpoint and the lookups made over it. Texts are
 * decoded, with a work decision where the flat form needs one, then encoded again and compared
 * byte for byte with files under testdata, so a change in member order or spacing fails like a
 * changed value. Malformed and wrongly typed texts must be refused. The last test puts a decoded
 * checkpoint into an Execution and checks the visiting order and which checkpoint selectCall makes
 * current.
 */
#include "server/internal/work/engine/checkpoint.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server/internal/work/engine/engine.h"
#include "tests/support/paths.h"

namespace morvalix::work {
namespace {

// Binary mode keeps line endings as stored, since callers compare exact bytes. A file that cannot
// be opened reads as empty text, which fails here under its name without ending the test.
std::string golden(const std::string& name) {
  std::ifstream f(std::string(MORVALIX_SOURCE_DIR) + "/server/internal/work/engine/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

TEST(Checkpoint, GoldenEncodings) {
  // The store's default text and an empty object are the empty checkpoint.
  auto empty = decodeCheckpoint("{}", std::nullopt);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->lanes.empty());
  EXPECT_EQ(encode(*empty), golden("empty_checkpoint.json"));
  EXPECT_EQ(encode(PlanCheckpoint{}), golden("empty_checkpoint.json"));

  // Every record of the format, read and written back byte for byte.
  const std::string full = golden("full_checkpoint.json");
  auto decoded = decodeCheckpoint(full, std::nullopt);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(encode(*decoded), full);
  EXPECT_EQ(decoded->plan.claim->kind, "create_plan");
  // An empty setup command is present, not absent: the optional must hold "" after decoding.
  EXPECT_EQ(decoded->plan.setup_command, std::optional<std::string>(""));
  EXPECT_FALSE(decoded->lanes.at("T1").setup_command->empty());
  EXPECT_EQ(decoded->lanes.at("T1").blocked->category, "quota");
  EXPECT_EQ(decoded->waits.at("").reason, "capacity");

  // The flat form of a reviewing task becomes its lane with the work decision.
  store::WorkDecision d{.category = "review_dispute", .detail = "the reviewer disagrees",
                        .options = {"ask_lead_to_replan", "stop"}};
  auto flat = decodeCheckpoint(golden("flat_reviewer_input.json"), d);
  ASSERT_TRUE(flat) << flat.error().message();
  EXPECT_EQ(encode(*flat), golden("flat_reviewer_want.json"));
}

TEST(Checkpoint, FlatFormOutsideATaskStaysThePlanCheckpoint) {
  auto pc = decodeCheckpoint(R"({"step":"setup","task_id":"T1","verify_id":"V1","gate_command":"make"})", std::nullopt);
  ASSERT_TRUE(pc) << pc.error().message();
  EXPECT_EQ(pc->plan.step, "setup");
  // The T1 in the text is dropped, while the verify id beside it is kept.
  EXPECT_EQ(pc->plan.task_id, "");
  EXPECT_EQ(pc->plan.verify_id, "V1");
  EXPECT_TRUE(pc->lanes.empty());
}

TEST(Checkpoint, RefusesTextsThatDoNotFit) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"not json", "{"},
      {"not an object", "[]"},
      {"step not a string", R"({"plan":{"step":3}})"},
      {"lane not an object", R"({"plan":{},"lanes":{"T1":7}})"},
      {"bad time", R"({"plan":{"queued_at":"yesterday"}})"},
      {"usage not an integer", R"({"plan":{"usage":1.5}})"},
      {"flat with a wrong type", R"({"step":"developer","run_id":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decodeCheckpoint(c.text, std::nullopt)) << c.name;
  }
  // Unknown members are ignored.
  auto pc = decodeCheckpoint(R"({"plan":{"step":"tasks","novel":1},"novel":{"x":1}})", std::nullopt);
  ASSERT_TRUE(pc) << pc.error().message();
  EXPECT_EQ(pc->plan.step, "tasks");
}

TEST(Checkpoint, TraversalAndCallLookup) {
  Execution x;
  // T9 has the highest id but no queued_at, T1 was queued at 09:00, and T2 and T3 tie at 10:00. R3
  // is both T1's verify id and T3's run id.
  auto pc = decodeCheckpoint(R"({"plan":{"run_id":"RP"},"lanes":{
    "T3":{"task_id":"T3","queued_at":"2026-03-01T10:00:00Z","run_id":"R3"},
    "T2":{"task_id":"T2","queued_at":"2026-03-01T10:00:00Z","verify_id":"V2","run_id":"R2"},
    "T9":{"task_id":"T9","run_id":"R9"},
    "T1":{"task_id":"T1","queued_at":"2026-03-01T09:00:00Z","verify_id":"R3"}}})",
                             std::nullopt);
  ASSERT_TRUE(pc) << pc.error().message();
  x.pc = std::move(*pc);
  // Set after the move, because c must point into x's own checkpoint.
  x.c = &x.pc.plan;
  std::vector<std::string> order;
  for (Checkpoint* c : checkpoints(x.pc)) order.push_back(c == &x.pc.plan ? "plan" : c->task_id);
  // A lane without queued_at first; equal times by task id.
  EXPECT_EQ(order, (std::vector<std::string>{"plan", "T9", "T1", "T2", "T3"}));

  struct Case {
    std::string id;
    bool found;
    std::string current;  // "plan" or a task id
  };
  // The rows share one x, so their order matters: "R2" leaves T2 current, and the two failed
  // lookups after it must still find T2 there.
  const Case cases[] = {
      {"RP", true, "plan"},
      {"V2", true, "T2"},   // a verify id finds its job's lane beside another's run
      {"R3", true, "T1"},   // the earlier checkpoint wins
      {"R2", true, "T2"},
      {"", false, "T2"},    // no change
      {"nope", false, "T2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(x.selectCall(c.id), c.found) << c.id;
    EXPECT_EQ(x.c == &x.pc.plan ? "plan" : x.c->task_id, c.current) << c.id;
  }
}

}  // namespace
}  // namespace morvalix::work
