/*
 * Checks which browser actor a run scope yields and the exact JSON its owner encodes to. The
 * scopes come from one helper that sets the thread, worker, run and project ids each time, so an
 * id missing from the expected text was dropped on the way and not merely unset. A last test
 * covers the text form of a provider failure.
 */
#include "server/internal/runs/browseractor/browseractor.h"

#include <gtest/gtest.h>

#include "server/internal/runs/records.h"

namespace morvalix::runs::browseractor {
namespace {

Scope scope(bool terminal, std::string role, std::string plan) {
  Scope s;
  s.Terminal = terminal;
  s.Role = std::move(role);
  // Must read plan before the next line moves it away. A scope without a plan gets no task either.
  s.TaskID = plan.empty() ? "" : "task1";
  s.PlanID = std::move(plan);
  s.ThreadID = "t1";
  s.WorkerID = "w1";
  s.RunID = "r1";
  s.ProjectID = "p1";
  return s;
}

TEST(BrowserActorOwner, OwnerJSONPerKindOfScope) {
  struct Case {
    std::string name;
    Scope scope;
    std::string owner;
    bool ephemeral;
  };
  const Case cases[] = {
      {"chat run", scope(false, "", ""), R"({"kind":"thread","thread_id":"t1"})", false},
      {"work lane", scope(false, "developer", "pl1"),
       R"({"kind":"lane","thread_id":"t1","plan_id":"pl1","task_id":"task1","worker_id":"w1"})", false},
      {"terminal with a plan", scope(true, "", "pl1"),
       R"({"kind":"terminal","thread_id":"t1","run_id":"r1","label":"terminal"})", true},
      {"flow user", scope(false, "flow_user", ""), R"({"kind":"thread","thread_id":"t1"})", true},
      {"role that only begins like flow_user", scope(false, "flow_user_2", ""),
       R"({"kind":"thread","thread_id":"t1"})", false},
  };
  for (const auto& c : cases) {
    auto a = c.scope.BrowserActor();
    // Compares whole texts, so the order of the members counts as well as their presence.
    EXPECT_EQ(encode_owner(a.Owner), c.owner) << c.name;
    EXPECT_EQ(a.Ephemeral, c.ephemeral) << c.name;
    EXPECT_EQ(a.ProjectID, "p1") << c.name;
    EXPECT_EQ(a.RunID, "r1") << c.name;
  }
}

TEST(BrowserActorOwner, EmptyThreadIsLeftOutButKindIsNot) {
  EXPECT_EQ(encode_owner(BrowserOwner{"thread", "", "", "", "", "", ""}), R"({"kind":"thread"})");
}

TEST(RunFailureText, TextOfAProviderFailure) {
  // An empty message leaves just the code, without a trailing colon.
  EXPECT_EQ((Failure{"quota_exceeded", ""}).String(), "quota_exceeded");
  EXPECT_EQ((Failure{"quota_exceeded", "resets at 5pm"}).String(), "quota_exceeded: resets at 5pm");
}

}  // namespace
}  // namespace morvalix::runs::browseractor
