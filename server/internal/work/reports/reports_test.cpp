/*
 * Runs the role answer parsers on small hand-written messages and compares error codes, the raw
 * block kept as evidence and selected decoded fields. Most tests are tables: each case names its
 * input and the expected error, an empty one meaning success, and the name is printed on failure.
 * The block finder and the fence counter are tested on their own first, as the later tests pass
 * their JSON through the same fenced form. The analyst tests also need a temporary directory,
 * because that parser checks pattern paths on disk.
 */
#include "server/internal/work/reports/reports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/internal/projects/test_repo.h"

namespace morvalix::work::reports {
namespace {

// Wraps a body as the end of an agent's message. Just line feeds are added around the body, so a
// test can compare `raw` with the body it passed in, and the result holds exactly two fences.
std::string block(std::string_view body) { return "Done.\n```json\n" + std::string(body) + "\n```\n"; }

// A small valid report. tests_run is empty but present: leaving the member out is an error, as the
// "no tests run" case below shows.
const std::string kDev = R"({"status":"done","summary":"s","changed_files":["a.go"],"tests_run":[]})";

// The search commits to the last marker. When that one is unclosed, an earlier complete block is
// not used instead, so "last marker unclosed" reports a missing block although a valid one comes
// before it.
TEST(ReportsBlock, FindsTheLastMarkerOnly) {
  struct Case {
    std::string name;
    std::string message;
    std::string want_error;
    std::string want_body;
  };
  // The marker includes its line feed, so a blank after "json" hides the block. A block that is
  // found but cannot be read, or holds a null at any depth, gets the other code,
  // invalid_json_values.
  for (const Case& c : std::vector<Case>{
           {"plain", block(R"({"a":1})"), "", R"({"a":1})"},
           {"trimmed", "```json\n  \n {\"a\":1}\t\n```", "", R"({"a":1})"},
           {"no marker", "no block here", "missing_json_block", ""},
           {"blank before line feed", "```json \n{\"a\":1}\n```", "missing_json_block", ""},
           {"unclosed", "```json\n{\"a\":1}\n", "missing_json_block", ""},
           {"last marker unclosed", block(R"({"a":1})") + "```json\n{}", "missing_json_block", ""},
           {"second wins", block(R"({"a":1})") + block(R"({"b":2})"), "", R"({"b":2})"},
           {"syntax", block(R"({"a":)"), "invalid_json_values", ""},
           {"trailing text", block(R"({"a":1} x)"), "invalid_json_values", ""},
           {"nested null", block(R"({"a":[1,{"b":null}]})"), "invalid_json_values", ""},
       }) {
    Block b = find_block(c.message);
    EXPECT_EQ(b.error, c.want_error) << c.name;
    // The body must be empty on failure too, even in the "syntax" case, where a closed block was
    // found.
    EXPECT_EQ(b.body, c.want_body) << c.name;
  }
}

// A run of backticks is consumed three at a time: six give two fences, while five give one and
// leave two backticks over. Two whole blocks give four, which is how a message with more than one
// block can be told apart.
TEST(ReportsBlock, CountsFencesWithoutOverlap) {
  EXPECT_EQ(fences("none"), 0u);
  EXPECT_EQ(fences(block("{}")), 2u);
  EXPECT_EQ(fences("``````"), 2u);
  EXPECT_EQ(fences("`````"), 1u);
  EXPECT_EQ(fences(block("{}") + block("{}")), 4u);
}

// Covers three sources of error: the null check on the block, the strict decoder with its own
// message texts, and the value rules with their fixed codes.
TEST(ReportsDeveloper, Codes) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // error text, or a prefix of it for decoder messages
  };
  // Some cases pin less obvious rules. A blocked_reason is accepted while the status is "done",
  // but must be a known one. One test run without a command fails the whole report, even when the
  // run before it is complete. A null is caught before strict decoding, so "null detail" yields
  // invalid_json_values and not a decoder message.
  for (const Case& c : std::vector<Case>{
           {"valid", kDev, ""},
           {"blocked with reason", R"({"status":"blocked","summary":"s","changed_files":[],"tests_run":[],"blocked_reason":"product_decision","blocked_detail":"which?"})", ""},
           {"environment while done", R"({"status":"done","summary":"s","changed_files":[],"tests_run":[],"blocked_reason":"environment"})", ""},
           {"bad status", R"({"status":"ok","summary":"s","changed_files":[],"tests_run":[]})", "invalid_dev_report"},
           {"empty summary", R"({"status":"done","summary":"","changed_files":[],"tests_run":[]})", "invalid_dev_report"},
           {"no changed files", R"({"status":"done","summary":"s","tests_run":[]})", "invalid_dev_report"},
           {"no tests run", R"({"status":"done","summary":"s","changed_files":[]})", "invalid_dev_report"},
           {"unknown reason", R"({"status":"done","summary":"s","changed_files":[],"tests_run":[],"blocked_reason":"tired"})", "invalid_blocked_reason"},
           {"test without command", R"({"status":"done","summary":"s","changed_files":[],"tests_run":[{"command":"go test"},{"exit_code":0}]})", "missing_command"},
           {"null detail", R"({"status":"done","summary":"s","changed_files":[],"tests_run":[],"blocked_detail":null})", "invalid_json_values"},
           {"unknown member", R"({"status":"done","summary":"s","changed_files":[],"tests_run":[],"notes":"x"})", "unknown member \"notes\""},
           {"wrong type", R"({"status":"done","summary":"s","changed_files":"a.go","tests_run":[]})", "changed_files"},
           {"float exit code", R"({"status":"done","summary":"s","changed_files":[],"tests_run":[{"command":"x","exit_code":0.5}]})", "tests_run"},
       }) {
    auto p = Developer(block(c.body));
    // The expected text selects the kind of check: empty means success, a fixed code is compared
    // exactly, and anything else is searched for inside the decoder's message, whose full wording
    // is not pinned.
    if (c.want.empty()) {
      EXPECT_TRUE(p.ok()) << c.name << ": " << p.error;
      EXPECT_EQ(p.raw, c.body) << c.name;
    } else if (c.want.starts_with("invalid_") || c.want == "missing_command") {
      // `raw` is not checked here because the codes differ in it: a broken value rule keeps the
      // block, while invalid_json_values means that no block decoded.
      EXPECT_EQ(p.error, c.want) << c.name;
    } else {
      EXPECT_NE(p.error.find(c.want), std::string::npos) << c.name << ": " << p.error;
      EXPECT_TRUE(p.raw.empty()) << c.name;
    }
  }
}

// An exit code of 0 and a missing exit code must stay distinct, or a run with no recorded result
// would look like a successful one.
TEST(ReportsDeveloper, KeepsPresenceOfExitCodes) {
  auto p = Developer(block(
      R"({"status":"done","summary":"s","changed_files":[],"tests_run":[{"command":"a","exit_code":0},{"command":"b"}]})"));
  ASSERT_TRUE(p.ok()) << p.error;
  const auto& runs = *p.report.tests_run;
  ASSERT_EQ(runs.size(), 2u);
  // An empty optional never equals 0, so this also proves that the value is present.
  EXPECT_EQ(runs[0].exit_code, 0);
  EXPECT_FALSE(runs[1].exit_code.has_value());
}

// The same doubled message is treated in two ways: the developer parser takes the last block,
// while the routing, triage and analyst parsers refuse it with their own code.
TEST(ReportsTwoBlocks, SecondUsedByDeveloperRefusedByFenceCounters) {
  const std::string two = block(R"({"status":"done","summary":"first","changed_files":[],"tests_run":[]})") +
                          block(R"({"status":"done","summary":"second","changed_files":[],"tests_run":[]})");
  auto dev = Developer(two);
  ASSERT_TRUE(dev.ok()) << dev.error;
  EXPECT_EQ(dev.report.summary, "second");

  const std::string route = R"({"route":"deliver","brief":"b","diagnosis":"d"})";
  // Each block is first shown to be valid alone, so the error on the next line can come only from
  // its repetition.
  EXPECT_TRUE(Routing(block(route)).ok());
  EXPECT_EQ(Routing(block(route) + block(route)).error, "invalid_lead_route");

  const std::string triage = R"({"route":"none","reply":""})";
  // The team may be empty here, since the route "none" needs no worker.
  EXPECT_TRUE(Triage(block(triage), {}).ok());
  EXPECT_EQ(Triage(block(triage) + block(triage), {}).error, "invalid_triage_block");

  projects::testing::TempDir dir;
  const std::string analyst = R"({"tasks":[{"task_id":"T1","acceptance":[],"edge_cases":[],"patterns":[]}]})";
  EXPECT_TRUE(Analyst(block(analyst), dir.str(), {"T1"}).ok());
  EXPECT_EQ(Analyst(block(analyst) + block(analyst), dir.str(), {"T1"}).error, "invalid_analyst_tasks");
}

// Each body in the table decodes, so the errors come from the value rules alone. A finding may
// leave out its line, but a line of 0 is refused; file and introduced_by_diff must be present.
TEST(ReportsReviewer, CodesAndBlockers) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::string ok_finding = R"({"severity":"nit","file":"a.go","message":"m","introduced_by_diff":false})";
  for (const Case& c : std::vector<Case>{
           {"valid", R"({"verdict":"accept","findings":[],"checked_acceptance":[]})", ""},
           {"finding without line", R"({"verdict":"accept","findings":[)" + ok_finding + R"(],"checked_acceptance":[]})", ""},
           {"bad verdict", R"({"verdict":"maybe","findings":[],"checked_acceptance":[]})", "invalid_review"},
           {"no findings", R"({"verdict":"accept","checked_acceptance":[]})", "invalid_review"},
           {"no acceptance", R"({"verdict":"accept","findings":[]})", "invalid_review"},
           {"line zero", R"({"verdict":"accept","findings":[{"severity":"nit","file":"a","line":0,"message":"m","introduced_by_diff":true}],"checked_acceptance":[]})", "invalid_finding"},
           {"bad severity", R"({"verdict":"accept","findings":[{"severity":"major","file":"a","message":"m","introduced_by_diff":true}],"checked_acceptance":[]})", "invalid_finding"},
           {"no file", R"({"verdict":"accept","findings":[{"severity":"nit","message":"m","introduced_by_diff":true}],"checked_acceptance":[]})", "invalid_finding"},
           {"empty message", R"({"verdict":"accept","findings":[{"severity":"nit","file":"","message":"","introduced_by_diff":true}],"checked_acceptance":[]})", "invalid_finding"},
           {"no introduced", R"({"verdict":"accept","findings":[{"severity":"nit","file":"","message":"m"}],"checked_acceptance":[]})", "invalid_finding"},
           {"acceptance without met", R"({"verdict":"accept","findings":[],"checked_acceptance":[{"criterion":"c","evidence":"e"}]})", "invalid_acceptance"},
       }) {
    auto p = Reviewer(block(c.body));
    EXPECT_EQ(p.error, c.want) << c.name;
    // The raw block is kept as evidence even when a value rule fails.
    EXPECT_EQ(p.raw, c.body) << c.name;
  }

  // Three findings, each differing in what makes it block: a blocker from this diff, a blocker
  // that was there before, and a nit from this diff. Both conditions must hold, so one is left.
  auto p = Reviewer(block(
      R"({"verdict":"changes_requested","findings":[{"severity":"blocker","file":"a.go","line":3,"message":"new bug","introduced_by_diff":true},{"severity":"blocker","file":"b.go","message":"old bug","introduced_by_diff":false},{"severity":"nit","file":"c.go","message":"style","introduced_by_diff":true}],"checked_acceptance":[]})"));
  ASSERT_TRUE(p.ok()) << p.error;
  auto blockers = p.report.Blockers();
  ASSERT_EQ(blockers.size(), 1u);
  EXPECT_EQ(blockers[0].message, "new bug");
  // Compares the exact text, which fixes the member order as well as the values. The line is
  // written here because the finding has one.
  EXPECT_EQ(findings_json(blockers),
            R"([{"severity":"blocker","file":"a.go","line":3,"message":"new bug","introduced_by_diff":true}])");
}

TEST(ReportsSpecialist, Codes) {
  EXPECT_TRUE(Specialist(block(R"({"verdict":"pass","findings":[]})")).ok());
  EXPECT_EQ(Specialist(block(R"({"verdict":"ok","findings":[]})")).error, "invalid_specialist_review");
  EXPECT_EQ(Specialist(block(R"({"verdict":"pass"})")).error, "invalid_specialist_review");
  EXPECT_EQ(Specialist(block(R"({"verdict":"blockers","findings":[{"severity":"blocker","file":"a","line":0,"message":"m","introduced_by_diff":true}]})")).error,
            "invalid_finding");
}

// Unusable patterns are removed without failing the report, whereas a wrong set of tasks or a
// missing list in a task does fail it.
TEST(ReportsAnalyst, TasksAndPrunedPatterns) {
  projects::testing::TempDir dir;
  std::filesystem::create_directories(dir.str() + "/src");
  std::ofstream(dir.str() + "/src/a.go") << "package a\n";
  // The link points to a regular file inside the root, so its removal below shows that a symbolic
  // link is dropped even when its target would qualify.
  std::filesystem::create_symlink(dir.str() + "/src/a.go", dir.str() + "/link.go");

  auto p = Analyst(block(R"({"tasks":[{"task_id":"T1","acceptance":["a"],"edge_cases":[],"patterns":[
      {"path":"src/a.go","note":"keep"},{"path":"src/../src/a.go","note":"keep too"},
      {"path":"../outside.go","note":"climbs"},{"path":"/etc/passwd","note":"absolute"},
      {"path":"src","note":"directory"},{"path":"src/none.go","note":"missing"},
      {"path":"link.go","note":"symbolic link"},{"path":"","note":"empty"}]}]})"),
                   dir.str(), {"T1"});
  ASSERT_TRUE(p.ok()) << p.error;
  ASSERT_EQ(p.report.tasks.size(), 1u);
  // Two of the eight patterns remain, in their order. The path with ".." stays because it does not
  // leave the root, and it is kept as written, not shortened to src/a.go.
  EXPECT_EQ(*p.report.tasks[0].patterns,
            (std::vector<Pattern>{{"src/a.go", "keep"}, {"src/../src/a.go", "keep too"}}));

  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> asked;
    std::string want;
  };
  const std::string t1 = R"({"task_id":"T1","acceptance":[],"edge_cases":[],"patterns":[]})";
  // A wrong number of tasks gives the plural code, a fault within one task the singular. In
  // "repeated id" the count of two matches the two asked ids, so the duplicate T1 itself has to be
  // noticed.
  for (const Case& c : std::vector<Case>{
           {"count", R"({"tasks":[)" + t1 + "]}", {"T1", "T2"}, "invalid_analyst_tasks"},
           {"unknown id", R"({"tasks":[)" + t1 + "]}", {"T2"}, "invalid_analyst_task"},
           {"repeated id", R"({"tasks":[)" + t1 + "," + t1 + "]}", {"T1", "T2"}, "invalid_analyst_task"},
           {"no edge cases", R"({"tasks":[{"task_id":"T1","acceptance":[],"patterns":[]}]})", {"T1"}, "invalid_analyst_task"},
       }) {
    EXPECT_EQ(Analyst(block(c.body), dir.str(), c.asked).error, c.want) << c.name;
  }
  // A root that does not exist is an error even though the task lists no patterns. Only the
  // presence of an error is checked, not its text.
  EXPECT_NE(Analyst(block(R"({"tasks":[)" + t1 + "]}"), dir.str() + "/gone", {"T1"}).error, "");
}

TEST(ReportsRouting, Codes) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // The arguments are pasted in without JSON escaping. The diagnosis " \\t" therefore reaches the
  // parser as a blank and the escape \t, which decodes to a tab and counts as blank text.
  auto route = [](std::string r, std::string brief, std::string diagnosis = "d") {
    return R"({"route":")" + r + R"(","brief":")" + brief + R"(","diagnosis":")" + diagnosis + R"("})";
  };
  std::string long_brief;
  // Each "é" is one code point but two bytes in UTF-8. The brief has 8000 code points in 16000
  // bytes and must pass, so a limit counted in bytes would fail here; one more "x" makes 8001 and
  // is refused.
  for (int i = 0; i < 8000; ++i) long_brief += "é";
  for (const Case& c : std::vector<Case>{
           {"deliver 8000", route("deliver", long_brief), ""},
           {"deliver 8001", route("deliver", long_brief + "x"), "invalid_lead_route"},
           {"blank brief", route("deliver", "   "), "invalid_lead_route"},
           {"blank diagnosis", route("deliver", "b", " \\t"), "invalid_lead_route"},
           {"unknown route", route("lunch", "b"), "invalid_lead_route"},
           {"each known route", route("review", "b"), ""},
           {"worker and task", R"({"route":"developer","worker_id":"w","task_id":"T1","brief":"b","diagnosis":"d"})", ""},
       }) {
    EXPECT_EQ(Routing(block(c.body)).error, c.want) << c.name;
  }
}

// The team has a free developer, a paused one and a qa worker but no analyst, so the table can
// tell a missing role from an unfit worker.
TEST(ReportsTriage, Codes) {
  std::vector<store::Worker> team(3);
  team[0].id = "dev";
  team[0].role = "developer";
  team[1].id = "tired";
  team[1].role = "developer";
  team[1].paused = true;
  team[2].id = "qa1";
  team[2].role = "qa";
  struct Case {
    std::string name;
    std::string body;
    std::vector<store::Worker> workers;
    std::string want;
  };
  // The qa and analyst routes need a worker of that role in the team, while replan and reviewer
  // pass with an empty one. A developer route without a worker_id is a route error; one naming a
  // paused worker or another role is a worker error. A reply may be empty but excludes a note, and
  // a note must not be blank.
  for (const Case& c : std::vector<Case>{
           {"reply", R"({"route":"none","reply":""})", team, ""},
           {"reply with note", R"({"route":"none","reply":"","note":"n"})", team, "invalid_triage_note"},
           {"blank note", R"({"route":"replan","note":"  "})", team, "invalid_triage_note"},
           {"replan", R"({"route":"replan","note":"n"})", {}, ""},
           {"reviewer", R"({"route":"reviewer","note":"n"})", {}, ""},
           {"qa with worker", R"({"route":"qa","note":"n"})", team, ""},
           {"qa without worker", R"({"route":"qa","note":"n"})", {}, "invalid_triage_route"},
           {"analyst without worker", R"({"route":"analyst","note":"n"})", team, "invalid_triage_route"},
           {"role route with worker id", R"({"route":"replan","worker_id":"dev","note":"n"})", team, "invalid_triage_route"},
           {"developer", R"({"route":"developer","worker_id":"dev","note":"n"})", team, ""},
           {"developer without worker id", R"({"route":"developer","note":"n"})", team, "invalid_triage_route"},
           {"paused developer", R"({"route":"developer","worker_id":"tired","note":"n"})", team, "invalid_triage_worker"},
           {"qa as developer", R"({"route":"developer","worker_id":"qa1","note":"n"})", team, "invalid_triage_worker"},
           {"unknown route", R"({"route":"lunch","note":"n"})", team, "invalid_triage_route"},
           {"null", R"({"route":"replan","note":null})", team, "invalid_json_values"},
       }) {
    EXPECT_EQ(Triage(block(c.body), c.workers).error, c.want) << c.name;
  }
}

}  // namespace
}  // namespace morvalix::work::reports
