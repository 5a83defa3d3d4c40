/*
 * Tests the plan checks by comparing exact lists of findings, order and detail text included. Most
 * plans are built with T, encoded into a lead's message and validated against the workers of
 * team() and an in-memory set of file paths. The fixture PlanChecks holds that set and records
 * which paths the checks ask about. R and A build the expected findings, so a changed detail text
 * must be changed here too. The tests after the fixture's call Assignments, assignment_error and
 * KeepDelivered directly.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "server/internal/plans/planspec/planspec.h"

namespace morvalix::plans::planspec {
namespace {

using contract::FileRef;
using contract::PlanReason;
using contract::Task;

// A task that passes the checks under full access unless an argument breaks them: it has an
// acceptance text, and its default assignee "dev" may write anywhere.
Task T(std::string id, std::vector<std::string> deps = {}, std::vector<std::string> scope = {},
       std::vector<FileRef> files = {}, std::string assignee = "dev") {
  Task t;
  t.id = std::move(id);
  t.title = "title";
  t.goal = "goal";
  t.depends_on = std::move(deps);
  t.files = std::move(files);
  t.write_scope = std::move(scope);
  t.acceptance = {"it works"};
  t.risk = "low";
  t.assignee = std::move(assignee);
  return t;
}

// An empty permission is left for Defaults to fill in when the assignment is checked, and no scope
// means that the worker is not limited to certain paths.
store::Worker W(std::string id, std::string role, std::string permission = "", bool paused = false,
                std::optional<std::vector<std::string>> scope = std::nullopt) {
  store::Worker w;
  w.id = std::move(id);
  w.role = std::move(role);
  w.permission = std::move(permission);
  w.paused = paused;
  w.write_scope = std::move(scope);
  return w;
}

const std::vector<store::Worker>& team() {
  static const std::vector<store::Worker> workers = {
      W("lead", "lead"),
      W("dev", "developer"),  // permission defaults to "full"
      W("qa", "qa"),
      W("editor", "developer", "edits"),
      W("reader", "developer", "read_only"),
      W("resting", "developer", "read_only", true, std::vector<std::string>{"lib/**"}),
      W("scoped", "developer", "full", false, std::vector<std::string>{"src/**", "docs/readme.md"}),
      W("maker", "custom"),  // permission defaults to "read_only"
      W("builder", "custom", "full"),
  };
  return workers;
}

// The lead's final message around a plan of these tasks.
std::string message(std::vector<Task> tasks) {
  contract::Plan p;
  p.summary = "summary";
  p.kind = "feature";
  p.size = "s";
  p.tasks = std::move(tasks);
  // The prose and the fences send the plan through LastJSONBlock and Decode as a whole answer, so
  // the cases that use this cover both steps too.
  return "Here is the plan.\n```json\n" + contract::encode_plan(p) + "\n```\n";
}

// A finding of the checker or the schema step, which leave worker_id empty. The arguments are in a
// different order from the fields of PlanReason.
PlanReason R(std::string code, std::string task, std::string detail, std::string worker = "") {
  return PlanReason{std::move(worker), std::move(code), std::move(task), std::move(detail)};
}

// A finding of Assignments, with the detail in the same wording as there. The detail is built
// first because task is moved from in the return statement.
PlanReason A(std::string code, std::string task, std::string worker) {
  const std::string detail = "worker " + worker + ", task " + task;
  return PlanReason{worker, std::move(code), std::move(task), detail};
}

std::string show(const std::vector<PlanReason>& rs) {
  std::string out;
  for (const auto& r : rs) out += "{" + r.worker_id + "|" + r.code + "|" + r.task_id + "|" + r.detail + "}\n";
  return out;
}

class PlanChecks : public ::testing::Test {
 protected:
  Validation validate(std::vector<Task> tasks, std::string_view access = "full") {
    asked.clear();
    return ValidateForAccess(message(std::move(tasks)), team(), exists, access);
  }

  std::set<std::string> files{"src/a.cpp", "src/b.cpp", "docs/readme.md", "lib/x.cpp"};
  std::vector<std::string> asked;
  // Stands for the repository at the base commit: a path exists when files holds it. The path is
  // recorded in asked before the lookup, so paths that are not found show up there as well.
  Exists exists = [this](std::string_view path) {
    asked.emplace_back(path);
    return files.contains(std::string(path));
  };
};

TEST_F(PlanChecks, Findings) {
  // want is the complete list in the order of discovery: repeated ids, then per task its
  // dependencies, acceptance, files and write scope, then cycles, overlaps and assignments. In
  // "paths outside the project" the findings for files therefore come before those for the scope,
  // though T takes the scope first.
  struct Case {
    std::string name;
    std::vector<Task> tasks;
    std::string access;
    std::vector<PlanReason> want;
  };
  // In "one finding per pair" both entries of T1 overlap an entry of T2, but only src/a, the first
  // in T1's list, is named. A plain folder overlaps a file below it, and a pattern overlaps a path
  // it matches.
  const std::vector<Case> cases = {
      {"clean plan",
       {T("T1", {}, {"src/**"}, {{"src/a.cpp", false}, {"src/c.cpp", true}}), T("T2", {"T1"}, {"src/b.cpp"})},
       "full",
       {}},
      {"duplicate ids, a third copy counts again",
       {T("T1", {}, {"src/**"}), T("T1", {}, {"src/**"}), T("T1")},
       "full",
       {R("duplicate_task", "T1", "task id T1 is used twice"), R("duplicate_task", "T1", "task id T1 is used twice")}},
      {"unknown dependency is no cycle",
       {T("T1", {"T9", "T1x"})},
       "full",
       {R("unknown_dependency", "T1", "depends on unknown task T9"),
        R("unknown_dependency", "T1", "depends on unknown task T1x")}},
      {"empty acceptance",
       {[] {
         auto t = T("T1");
         t.acceptance.clear();
         return t;
       }()},
       "full",
       {R("missing_acceptance", "T1", "every task needs non-empty acceptance checks")}},
      {"one blank acceptance among good ones",
       {[] {
         auto t = T("T1");
         // Only the middle entry is blank, a space and a tab that trimming removes. The good
         // entries around it don't make up for it.
         t.acceptance = {"good", " \t", "also good"};
         return t;
       }()},
       "full",
       {R("missing_acceptance", "T1", "every task needs non-empty acceptance checks")}},
      {"file existence",
       {T("T1", {}, {}, {{"src/gone.cpp", false}, {"src/a.cpp", true}, {"src/new.cpp", true}, {"./src//b.cpp", false}})},
       "full",
       {R("unknown_file", "T1", "src/gone.cpp does not exist at the base commit"),
        R("unknown_file", "T1", "src/a.cpp is marked new but already exists")}},
      {"paths outside the project",
       {T("T1", {}, {"", "/abs/**"}, {{"../x.cpp", false}, {"/etc/passwd", false}, {"src\\a.cpp", false},
                                        {"src/../../x", false}, {"..", false}})},
       "full",
       {R("outside_scope", "T1", "../x.cpp is not a relative path inside the project"),
        R("outside_scope", "T1", "/etc/passwd is not a relative path inside the project"),
        R("outside_scope", "T1", "src\\a.cpp is not a relative path inside the project"),
        R("outside_scope", "T1", "src/../../x is not a relative path inside the project"),
        R("outside_scope", "T1", ".. is not a relative path inside the project"),
        R("outside_scope", "T1", " is not a relative path inside the project"),
        R("outside_scope", "T1", "/abs/** is not a relative path inside the project")}},
      {"forbidden paths",
       {T("T1", {}, {".git/**", "config/.env"}, {{".env.local", true}, {".envrc", false}, {"a/.git/config", false},
                                                   {"src/.gitignore", true}, {"src/x/../.env", true}})},
       "full",
       {R("forbidden_path", "T1", ".env.local is a forbidden path"), R("forbidden_path", "T1", ".envrc is a forbidden path"),
        R("forbidden_path", "T1", "a/.git/config is a forbidden path"),
        R("forbidden_path", "T1", "src/x/../.env is a forbidden path"),
        R("forbidden_path", "T1", ".git/** is a forbidden path"),
        R("forbidden_path", "T1", "config/.env is a forbidden path")}},
      {"two-task cycle", {T("T1", {"T2"}), T("T2", {"T1"})}, "full", {R("cycle", "T1", "T1 -> T2 -> T1")}},
      {"cycle reported from the task that closes it",
       {T("T2", {"T1"}), T("T1", {"T2"})},
       "full",
       {R("cycle", "T2", "T2 -> T1 -> T2")}},
      {"self dependency", {T("T1", {"T1"})}, "full", {R("cycle", "T1", "T1 -> T1")}},
      {"three-task cycle",
       {T("T1", {"T2"}), T("T2", {"T3"}), T("T3", {"T1"})},
       "full",
       {R("cycle", "T1", "T1 -> T2 -> T3 -> T1")}},
      {"two cycles through one task",
       {T("T1", {"T2"}), T("T2", {"T1", "T3"}), T("T3", {"T2"})},
       "full",
       {R("cycle", "T1", "T1 -> T2 -> T1"), R("cycle", "T2", "T2 -> T3 -> T2")}},
      {"siblings share no trail",
       {T("T1", {"T2", "T3"}), T("T2", {"T4"}), T("T3", {"T4"}), T("T4")},
       "full",
       {}},
      {"dependencies of a repeated id are joined",
       {T("T1"), T("T1", {"T2"}), T("T2", {"T1"})},
       "full",
       {R("duplicate_task", "T1", "task id T1 is used twice"), R("cycle", "T1", "T1 -> T2 -> T1")}},
      {"same folder without dependency",
       {T("T1", {}, {"src/**"}), T("T2", {}, {"src/**"})},
       "full",
       {R("scope_overlap", "T2", "T1 (src/**) and T2 (src/**) write the same paths; make one depend on the other")}},
      {"same folder with dependency", {T("T1", {}, {"src/**"}), T("T2", {"T1"}, {"src/**"})}, "full", {}},
      {"dependency in the other direction", {T("T1", {"T2"}, {"src/**"}), T("T2", {}, {"src/**"})}, "full", {}},
      {"dependency through a third task",
       {T("T1", {}, {"src/**"}), T("T2", {"T1"}, {"docs/**"}), T("T3", {"T2"}, {"src/a.cpp"})},
       "full",
       {}},
      {"folder and a file inside it",
       {T("T1", {}, {"lib", "src/a.cpp"}), T("T2", {}, {"docs/x", "src"})},
       "full",
       {R("scope_overlap", "T2", "T1 (src/a.cpp) and T2 (src) write the same paths; make one depend on the other")}},
      {"pattern and a path it matches",
       {T("T1", {}, {"src/*.cpp"}), T("T2", {}, {"src/b.cpp"})},
       "full",
       {R("scope_overlap", "T2", "T1 (src/*.cpp) and T2 (src/b.cpp) write the same paths; make one depend on the other")}},
      {"two patterns never overlap", {T("T1", {}, {"src/*.cpp"}), T("T2", {}, {"src/a*.cpp"})}, "full", {}},
      {"everything overlaps everything",
       {T("T1", {}, {"**"}), T("T2", {}, {"docs/x"}), T("T3", {"T1"}, {"."})},
       "full",
       {R("scope_overlap", "T2", "T1 (**) and T2 (docs/x) write the same paths; make one depend on the other"),
        R("scope_overlap", "T3", "T2 (docs/x) and T3 (.) write the same paths; make one depend on the other")}},
      {"one finding per pair",
       {T("T1", {}, {"src/a", "src/b"}), T("T2", {}, {"src/b", "src/a"})},
       "full",
       {R("scope_overlap", "T2", "T1 (src/a) and T2 (src/a) write the same paths; make one depend on the other")}},
      {"repeated ids are not compared",
       {T("T1", {}, {"src/**"}), T("T1", {}, {"src/**"})},
       "full",
       {R("duplicate_task", "T1", "task id T1 is used twice")}},
      {"assignees outside the writing roles",
       {T("T1", {}, {}, {}, "qa"), T("T2", {}, {}, {}, "nobody"), T("T3", {}, {}, {}, "lead"),
        T("T4", {}, {}, {}, "developer")},
       "full",
       {A("outside_scope", "T1", "qa"), A("outside_scope", "T2", "nobody"), A("outside_scope", "T3", "lead"),
        A("outside_scope", "T4", "developer")}},
      {"assignment outside_scope dropped after a path finding",
       {T("T1", {}, {"../up"}, {}, "qa"), T("T2", {}, {".env"}, {}, "nobody"), T("T3", {}, {"lib/**"}, {}, "scoped")},
       "full",
       {R("outside_scope", "T1", "../up is not a relative path inside the project"),
        R("forbidden_path", "T2", ".env is a forbidden path"), A("outside_scope", "T3", "scoped")}},
      {"other assignment findings kept after a path finding",
       {T("T1", {}, {".env"}, {}, "resting")},
       "full",
       {R("forbidden_path", "T1", ".env is a forbidden path"), A("role_paused", "T1", "resting")}},
      {"edits under auto may write", {T("T1", {}, {"src/**"}, {}, "editor")}, "auto", {}},
      {"edits under ask may not", {T("T1", {}, {}, {{"src/a.cpp", false}}, "editor")}, "ask",
       {A("role_cannot_write", "T1", "editor")}},
      {"no access mode is read only", {T("T1", {}, {}, {{"src/a.cpp", false}}, "editor")}, "",
       {A("role_cannot_write", "T1", "editor")}},
      {"unknown access mode is read only", {T("T1", {}, {"src/**"}, {}, "dev")}, "yolo",
       {A("role_cannot_write", "T1", "dev")}},
      {"nothing to write needs no permission", {T("T1", {}, {}, {}, "reader")}, "ask", {}},
      {"read-only developer", {T("T1", {}, {"src/**"}, {}, "reader")}, "full", {A("role_cannot_write", "T1", "reader")}},
      {"paused before permission and scope", {T("T1", {}, {"src/**"}, {}, "resting")}, "ask",
       {A("role_paused", "T1", "resting")}},
      {"custom worker defaults to read only", {T("T1", {}, {"src/**"}, {}, "maker")}, "full",
       {A("role_cannot_write", "T1", "maker")}},
      {"custom worker with full permission", {T("T1", {}, {"src/**"}, {}, "builder")}, "full", {}},
      {"worker scope covers the task scope",
       {T("T1", {}, {"src/a.cpp", "docs/readme.md"}, {{"lib/x.cpp", false}}, "scoped")},
       "full",
       {}},
      {"worker scope misses a task entry", {T("T1", {}, {"src/a.cpp", "docs/other.md"}, {}, "scoped")}, "full",
       {A("outside_scope", "T1", "scoped")}},
      {"checker findings before assignment findings",
       {T("T1", {}, {}, {}, "qa"), T("T2", {"T7"})},
       "full",
       {R("unknown_dependency", "T2", "depends on unknown task T7"), A("outside_scope", "T1", "qa")}},
  };
  for (const auto& c : cases) {
    auto got = validate(c.tasks, c.access);
    // Findings don't withhold the plan: every case here decodes, so the plan must be there. ASSERT
    // stops the test before the next line dereferences it.
    ASSERT_TRUE(got.plan) << c.name << "\n" << show(got.reasons);
    // The tasks come back as they went in, also in the cases with findings, so neither the checks
    // nor the round trip through JSON may alter them.
    EXPECT_EQ(got.plan->tasks, c.tasks) << c.name;
    EXPECT_EQ(got.reasons, c.want) << c.name << "\ngot:\n" << show(got.reasons) << "want:\n" << show(c.want);
  }
}

// A long dependency chain in an answer must neither exhaust the stack nor
// take long: the walk is not recursive and scopes are compared before any
// dependency search.
TEST_F(PlanChecks, LongDependencyChain) {
  constexpr int kTasks = 20000;
  std::vector<Task> tasks;
  for (int i = 1; i <= kTasks; ++i) {
    // Closes the chain into a ring: T1 depends on T2 and so on, and for i = 20000 the remainder is
    // 0, so T20000 depends on T1.
    tasks.push_back(T("T" + std::to_string(i), {"T" + std::to_string(i % kTasks + 1)}));
  }
  // The first and last tasks have overlapping scopes, so the dependency search does run, once,
  // along the whole chain from T1 to T20000. It finds the dependency, and no overlap is reported.
  tasks.back().write_scope = {"src/**"};
  tasks.front().write_scope = {"src/a.cpp"};
  auto got = validate(tasks);
  // The walk starts at T1, so the expected text is T1 -> T2 and so on up to T20000 -> T1: a single
  // cycle that names every task in walk order.
  std::string detail;
  for (int i = 1; i <= kTasks; ++i) detail += "T" + std::to_string(i) + " -> ";
  detail += "T1";
  EXPECT_EQ(got.reasons, (std::vector<PlanReason>{R("cycle", "T1", detail)}));
}

TEST_F(PlanChecks, AsksOnlyForCleanedLocalPaths) {
  validate({T("T1", {}, {"src/**"},
              {{"./src//a.cpp", false}, {"../x", false}, {"/etc/passwd", false}, {".env", true}, {"lib/", true}})});
  EXPECT_EQ(asked, (std::vector<std::string>{"src/a.cpp", "lib"}));
}

TEST_F(PlanChecks, SchemaFindings) {
  struct Case {
    std::string name;
    std::string message;
    std::string detail;
  };
  // The third block is valid JSON but lacks fields, and the fourth is a plan without tasks; both
  // are stopped by Decode, whose message becomes the detail. An opening fence alone is treated
  // like no block.
  const std::vector<Case> cases = {
      {"no block", "I could not make a plan.", "no ```json plan block in the final message"},
      {"block without closing fence", "```json\n{}", "no ```json plan block in the final message"},
      {"refused block", "```json\n{\"summary\":\"s\"}\n```", "plan: kind is required"},
      {"empty task list", message({}), "tasks is empty"},
  };
  for (const auto& c : cases) {
    auto got = ValidateForAccess(c.message, team(), exists, "full");
    // A schema failure ends the validation at once, so there is no plan and exactly one finding,
    // with neither worker nor task.
    EXPECT_FALSE(got.plan) << c.name;
    EXPECT_EQ(got.reasons, (std::vector<PlanReason>{R("schema", "", c.detail)})) << c.name << "\n" << show(got.reasons);
  }
}

TEST(PlanAssignments, OneFindingPerTaskInTaskOrder) {
  // T2 stands before T1 to show that the findings follow the order of the tasks and not the ids.
  // "dev" has nothing to write and passes, so T1 gives no finding.
  const std::vector<Task> tasks = {T("T2", {}, {"src/**"}, {}, "reader"), T("T1", {}, {}, {}, "dev"),
                                   T("T3", {}, {"x"}, {}, "qa")};
  EXPECT_EQ(Assignments(tasks, team(), "auto"),
            (std::vector<PlanReason>{A("role_cannot_write", "T2", "reader"), A("outside_scope", "T3", "qa")}));
  // With no workers, all three assignees are unknown, so even T1 gets a finding.
  EXPECT_TRUE(Assignments(tasks, {}, "full").size() == 3);
}

TEST(PlanAssignments, ErrorCarriesTheFindings) {
  EXPECT_FALSE(assignment_error({}));
  const std::vector<PlanReason> reasons = {A("role_paused", "T1", "resting"), A("outside_scope", "T2", "qa")};
  auto err = assignment_error(reasons);
  ASSERT_TRUE(err);
  // The message is the code of the first finding, so the order of the list decides it.
  EXPECT_EQ(err->message(), "role_paused");
  // The detail must still be found by its type after the error is wrapped with more context.
  const Error wrapped = err->wrap("start plan");
  const auto* detail = wrapped.detail<AssignmentError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->reasons, reasons);
}

TEST(PlanKeepDelivered, RestoresDeliveredTasks) {
  contract::Plan stored;
  stored.tasks = {T("T1", {}, {"src/**"}), T("T2", {"T1"}), T("T3")};
  stored.tasks[0].title = "delivered one";
  stored.tasks[1].title = "delivered two";
  const std::string stored_json = contract::encode_plan(stored);
  // Only T1 and T2 are "done", so T3 must keep what next says about it although the stored plan
  // has it too.
  const std::vector<TaskState> work = {{"T1", "done"}, {"T2", "done"}, {"T3", "working"}};

  contract::Plan next;
  // next leaves out T2 and puts T4 at the front. T1 is therefore at index 1 and not 0, which tells
  // keeping its place in next from taking the stored one.
  next.tasks = {T("T4"), T("T1", {}, {"lib/**"}), T("T3")};
  next.tasks[1].title = "rewritten";
  next.tasks[2].title = "reworked three";

  struct Case {
    std::string name;
    std::string stored;
    std::vector<std::string> want_titles;
  };
  // In the first case T1 gets its stored title at its place in next, and T2 is appended. The other
  // three texts can't be read as a plan, and next must come through unchanged.
  const std::vector<Case> cases = {
      {"delivered kept in place or appended", stored_json, {"title", "delivered one", "reworked three", "delivered two"}},
      {"unreadable stored plan", "{not json", {"title", "rewritten", "reworked three"}},
      {"stored plan of another shape", R"({"tasks":{}})", {"title", "rewritten", "reworked three"}},
      {"empty stored plan", "", {"title", "rewritten", "reworked three"}},
  };
  for (const auto& c : cases) {
    contract::Plan got = next;
    KeepDelivered(got, c.stored, work);
    std::vector<std::string> titles;
    for (const auto& t : got.tasks) titles.push_back(t.title);
    EXPECT_EQ(titles, c.want_titles) << c.name;
  }
  contract::Plan got = next;
  KeepDelivered(got, stored_json, work);
  EXPECT_EQ(got.tasks[1], stored.tasks[0]);
  EXPECT_EQ(got.tasks[3], stored.tasks[1]);
}

}  // namespace
}  // namespace morvalix::plans::planspec
