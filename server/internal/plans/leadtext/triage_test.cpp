/*
 * Checks the JSON packet that Triage builds byte for byte: for a filled plan, for an empty one,
 * and for plans in which one stored text is broken.
 */
#include <gtest/gtest.h>

#include "server/internal/plans/leadtext/leadtext.h"

namespace morvalix::plans::leadtext {
namespace {

store::Worker developer() {
  store::Worker w;
  w.id = "dev1";
  w.role = "developer";
  w.name = "Dev";
  w.permission = "full";
  return w;
}

TEST(TriagePacket, PacketBytes) {
  TriagePlan plan;
  plan.brief = "{ \"goal\" : {\"text\":\"a <b>\", \"sources\":[\"m1\"]} }";
  plan.plan = R"({"summary":"s","tasks":[{"id":"T1","x":1.50}]})";
  plan.tasks = R"([ {"task_id":"T1","status":"done"} ])";
  plan.workers = {developer()};
  EXPECT_EQ(Triage(plan, "Also fix the footer & header", "plan: summary is required"),
            R"({"brief":{"goal":{"text":"a \u003cb\u003e","sources":["m1"]}},)"
            R"("note":"Also fix the footer \u0026 header",)"
            R"("plan":{"summary":"s","tasks":[{"id":"T1","x":1.50}]},)"
            R"("tasks":[{"task_id":"T1","status":"done"}],)"
            R"("validation_error":"plan: summary is required",)"
            R"("workers":[{"handoff_to":null,"id":"dev1","role":"developer","name":"Dev","color":"","glyph":0,)"
            R"("provider":"","model":"","effort":"","instructions":"","instructions_version":0,"permission":"full",)"
            R"("tools":null}]})");
}

// Missing stored texts become null, but an empty validation_error stays "" and an empty worker
// list [].
TEST(TriagePacket, AbsentRecordsAreNull) {
  EXPECT_EQ(Triage(TriagePlan{}, "note", ""),
            R"({"brief":null,"note":"note","plan":null,"tasks":null,"validation_error":"","workers":[]})");
}

TEST(TriagePacket, BrokenStoredJSONGivesNoPacket) {
  struct Case {
    std::string name;
    TriagePlan plan;
  };
  // One text is broken per case and the others are empty, so the name tells which was refused; "{}
  // {}" is two values in one text.
  const std::vector<Case> cases = {
      {"brief", {"{\"goal\":", "", "", {}}},
      {"plan", {"", "{} {}", "", {}}},
      {"tasks", {"", "", "[1,", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Triage(c.plan, "n", ""), "") << c.name;
}

}  // namespace
}  // namespace morvalix::plans::leadtext
