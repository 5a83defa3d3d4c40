// The staff store tests' fixture: a migrated database with two folder
// projects (p1, p2) and helpers that make agents, routines and runs.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "server/internal/store/staffstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::staffstore::testing {

using store::testing::kCtx;
using store::testing::TestDB;

// A text that does not parse is recorded as a non-fatal failure and gives a default Time, so the
// test runs on but still fails.
inline timefmt::Time at(std::string_view text) {
  auto t = timefmt::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : timefmt::Time{};
}

// Each test gets its own fixture object, and so its own database; rows never carry over.
class StaffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO projects(id, name, path, position) VALUES ('p1', 'One', '/work/one', 1), "
            "('p2', 'Two', '/work/two', 2)");
  }

  Agent agent(const std::string& id, const std::string& project = "p1") {
    Agent a;
    a.ID = id;
    a.ProjectID = project;
    a.Name = "Agent " + id;
    a.Provider = "claude";
    return a;
  }
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void put_agent(const std::string& id, const std::string& project = "p1") {
    auto r = store.PutAgent(kCtx, agent(id, project));
    ASSERT_TRUE(r) << r.error().message();
  }
  // With no name given, id r1 is stored as "Routine r1".
  void put_routine(const std::string& id, const std::string& agent_id, const std::string& name = "") {
    Routine r;
    r.ID = id;
    r.AgentID = agent_id;
    r.Name = name.empty() ? "Routine " + id : name;
    auto p = store.PutRoutine(kCtx, r);
    ASSERT_TRUE(p) << p.error().message();
  }
  staffstore::Run run(const std::string& id, const std::string& agent_id, const std::string& routine_id, std::string_view slot,
          std::string_view status = kRunClaimed, std::string_view trigger = kTriggerSchedule) {
    staffstore::Run r;
    r.ID = id;
    r.AgentID = agent_id;
    // An empty id leaves RoutineID unset, so the run belongs to no routine instead of one with an
    // empty id.
    if (!routine_id.empty()) r.RoutineID = routine_id;
    r.Slot = at(slot);
    r.Trigger = std::string(trigger);
    r.Status = std::string(status);
    return r;
  }
  // Claims a run and expects the slot to be taken.
  void claim(const staffstore::Run& r) {
    auto c = store.Claim(kCtx, r);
    ASSERT_TRUE(c) << c.error().message();
    // A claim can succeed without an error and still report false.
    ASSERT_TRUE(*c) << r.ID;
  }

  TestDB db;
  // After db, which it is built over and must not outlive.
  Store store{*db};
};

}  // namespace morvalix::store::staffstore::testing
