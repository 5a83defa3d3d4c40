/*
 * Tests the plan records from both sides. The golden cases compare complete JSON texts, so member
 * order, left-out members, nulls and the number forms of embedded documents are fixed together.
 * The round trip sends records from full_work through their writers and readers and compares the
 * results with the originals, and the last test checks that values of the wrong kind are refused
 * with an error that names the place.
 */
#include "server/internal/store/plan_types.h"

#include <gtest/gtest.h>

#include "common/jsonread/parse.h"

namespace morvalix::store {
namespace {

// Dereferences the result unchecked, so the text must be valid RFC 3339.
timefmt::Time at(const std::string& text) { return *timefmt::parse_rfc3339(text); }

// Shared by the golden test and the round trip. auto_approve stays unset and merge.expected stays
// empty, so the expected text also shows a null override and a left-out member.
PlanWork full_work() {
  PlanWork w;
  // The expected text loses the spaces but keeps 2.0, which a pass through a number type could
  // turn into 2.
  w.closing = R"({"id": "c1", "revision": 2.0})";
  w.project_prepared = true;
  w.merge = MergeState{.status = "waiting", .reason = "checkout_dirty", .files = {"a.go"}, .current = "main"};
  w.analyst = R"({"at":"x","run_id":"r","tasks":[]})";
  w.handoff_count = 3;
  w.auto_relay = true;
  w.merged = WorkMerge{.commit = "abc", .at = at("2026-03-01T10:00:00.5Z"), .cleanup = {"worktree kept"}};
  w.activity = WorkActivity{.step = "dev", .command = "make", .started_at = "2026-03-01T10:00:00Z", .waiting = true};
  w.usage.key = "p1";
  w.usage.name = "p1";
  // This field, git_dir, checkpoint and baselines carry values although they are not written; if
  // one of them reached the output, the exact comparison would fail.
  w.repo_key = "never written";
  w.setup_ok = true;
  w.git_dir = "/never/written";
  w.status = "working";
  w.branch = "plan/p1";
  w.base_branch = "main";
  w.worktree = "/wt";
  // The angle brackets in the message come out escaped in the golden text.
  w.commits = {{"s1", "T1", "m<1>"}};
  w.dirty_checkout = true;
  w.runs_used = 4;
  // Larger than 32 bits can hold: a count cut to that width would come out as 705032704.
  w.tokens_used = 5000000000;
  w.decision = WorkDecision{.provider = "claude", .resets_at = at("2026-03-02T00:00:00Z"), .task_id = "T1",
                            .category = "auth", .detail = "log in", .options = {"retry", "stop"}};
  // The trailing zero of 1.50 has to survive in the output.
  w.final_acceptance = R"({"result": "verified_without_qa", "n": 1.50})";
  w.checkpoint = R"({"never":"written"})";
  w.baselines = {{"unit", "{}"}};
  return w;
}

TEST(PlanTypesTest, Goldens) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // The usage object of a work state with key and name "p1" and nothing else set. It is spliced
  // into the full work case and must agree with the two names that full_work sets.
  const std::string usage_zero =
      R"({"messages":0,"cost_usd":null,"cost_known":false,"key":"p1","name":"p1","runs":0,"input_tokens":null,)"
      R"("output_tokens":null,"cached_input_tokens":null,"input_known":false,"output_known":false,"cached_known":false,)"
      R"("duration_ms":null})";

  // Sets just a few members, so this case shows the written form of everything left at its
  // default: null, an empty list, zero, or no key at all.
  Plan bare;
  bare.id = "p1";
  bare.thread_id = "t1";
  bare.project_id = "pr1";
  bare.status = "briefing";
  bare.pipeline = 2;
  bare.created_at = at("2026-03-01T10:00:00Z");
  // The fraction is expected back as .25, without padding zeros.
  bare.updated_at = at("2026-03-01T10:00:00.25Z");

  // The copy goes through the copy constructor defined outside the header, and the bare plan
  // itself stays unchanged for its own case.
  Plan full = bare;
  full.lead_request = R"({"never":"written"})";
  full.talking = true;
  full.result = "verified_without_qa";
  full.request_attachments = {{"a1", "shot.png", "image/png", 10, "image"}};
  // Present but empty, so it must be written as [], where the bare plan has null for the same
  // member.
  full.messages = std::vector<PlanMessage>{};
  // Relay is on by inheritance with no override, and approve has an override of false. The output
  // must show null for the first override and false for the second.
  full.automation = PlanAutomation{.auto_relay = true, .auto_relay_inherited = true, .auto_approve_override = false};
  // A default work state still writes its plain members, including usage with an empty key and
  // name, which is why this case spells usage out and does not use usage_zero.
  full.work = PlanWork{};
  full.tasks = std::vector<AgentTask>{};
  full.request = "do it";
  full.revision = 2;
  // The outer and inner spaces go, but 1e3 must not become 1000.
  full.brief = R"( {"goal": "x", "n": 1e3} )";
  full.plan = R"({"tasks":[]})";
  full.validation = R"({"reasons":[]})";
  full.team_snapshot = R"({"hash":"h"})";
  full.base_commit = "base";
  full.fix_attempts = 1;
  full.lead_run_id = "run1";
  full.error = "boom";
  // The plan text is not set and comes out as null, while the validation "{}" is a real document
  // and comes out as {}. The empty note leaves no key.
  full.revisions = std::vector<PlanRevision>{{.revision = 1, .validation = "{}", .status = "ready",
                                             .created_at = at("2026-03-01T10:00:00Z")}};

  // The same qa value is given twice, on its own and inside evidence, and both copies are expected
  // in the output: the writer takes each from its own field and does not derive one from the
  // other.
  AgentTask task{.qa = R"({"ok": true})", .task_id = "T1", .status = "checking", .round = 1, .worker_id = "w2",
                 .commits = {"c1"}, .evidence = R"({"dev_run_id":"r1","qa":{"ok": true}})", .status_at = at("2026-03-01T10:00:00Z")};
  // No documents are set, so evidence falls back to {} while dev_report and review become null,
  // and neither qa nor status_at appears.
  AgentTask empty_task{.task_id = "T2", .status = "pending", .worker_id = "w2"};

  // The texts are produced by to_json while the list is built, so the loop body only compares
  // them.
  for (const auto& c : std::vector<Case>{
           {"bare plan: unloaded lists are null, optional members left out", to_json(bare),
            R"({"pipeline":2,"request_attachments":[],"messages":null,"automation":{"auto_relay":false,"auto_approve":false,)"
            R"("auto_relay_inherited":false,"auto_approve_inherited":false,"auto_relay_override":null,"auto_approve_override":null},)"
            R"("work":null,"tasks":null,"id":"p1","thread_id":"t1","project_id":"pr1","status":"briefing","revision":0,)"
            R"("brief":null,"plan":null,"validation":null,"team_snapshot":null,"base_commit":null,"fix_attempts":0,)"
            R"("lead_run_id":null,"error":null,"created_at":"2026-03-01T10:00:00Z","updated_at":"2026-03-01T10:00:00.25Z",)"
            R"("revisions":null})"},
           {"full plan: documents compacted with their number forms, lead request never written", to_json(full),
            R"({"talking":true,"result":"verified_without_qa","pipeline":2,)"
            R"("request_attachments":[{"id":"a1","name":"shot.png","mime":"image/png","size":10,"kind":"image"}],)"
            R"("messages":[],"automation":{"auto_relay":true,"auto_approve":false,"auto_relay_inherited":true,)"
            R"("auto_approve_inherited":false,"auto_relay_override":null,"auto_approve_override":false},)"
            R"("work":{"handoff_count":0,"auto_relay":null,"auto_approve":null,"usage":{"messages":0,"cost_usd":null,)"
            R"("cost_known":false,"key":"","name":"","runs":0,"input_tokens":null,"output_tokens":null,)"
            R"("cached_input_tokens":null,"input_known":false,"output_known":false,"cached_known":false,"duration_ms":null},)"
            R"("setup_ok":false,"status":"","branch":"","base_branch":"","worktree":"","commits":[],"dirty_checkout":false,)"
            R"("runs_used":0,"tokens_used":0},"tasks":[],"id":"p1","thread_id":"t1","project_id":"pr1","request":"do it",)"
            R"("status":"briefing","revision":2,"brief":{"goal":"x","n":1e3},"plan":{"tasks":[]},"validation":{"reasons":[]},)"
            R"("team_snapshot":{"hash":"h"},"base_commit":"base","fix_attempts":1,"lead_run_id":"run1","error":"boom",)"
            R"("created_at":"2026-03-01T10:00:00Z","updated_at":"2026-03-01T10:00:00.25Z",)"
            R"("revisions":[{"revision":1,"plan":null,"validation":{},"status":"ready","created_at":"2026-03-01T10:00:00Z"}]})"},
           {"full work: never-written members stay out", to_json(full_work()),
            R"({"closing":{"id":"c1","revision":2.0},"project_prepared":true,)"
            R"("merge":{"status":"waiting","reason":"checkout_dirty","files":["a.go"],"current":"main"},)"
            R"("analyst":{"at":"x","run_id":"r","tasks":[]},"handoff_count":3,"auto_relay":true,"auto_approve":null,)"
            R"("merged":{"commit":"abc","at":"2026-03-01T10:00:00.5Z","cleanup":["worktree kept"]},)"
            R"("activity":{"step":"dev","command":"make","started_at":"2026-03-01T10:00:00Z","waiting":true},)"
            R"("usage":)" + usage_zero + R"(,"setup_ok":true,"status":"working","branch":"plan/p1","base_branch":"main",)"
            R"("worktree":"/wt","commits":[{"sha":"s1","task_id":"T1","message":"m\u003c1\u003e"}],"dirty_checkout":true,)"
            R"("runs_used":4,"tokens_used":5000000000,"decision":{"provider":"claude","resets_at":"2026-03-02T00:00:00Z",)"
            R"("task_id":"T1","category":"auth","detail":"log in","options":["retry","stop"]},)"
            R"("final_acceptance":{"result":"verified_without_qa","n":1.50}})"},
           {"task with qa and status time", to_json(task),
            R"({"qa":{"ok":true},"task_id":"T1","status":"checking","round":1,"worker_id":"w2","commits":["c1"],)"
            R"("evidence":{"dev_run_id":"r1","qa":{"ok":true}},"dev_report":null,"review":null,)"
            R"("status_at":"2026-03-01T10:00:00Z"})"},
           {"empty task: evidence is an empty object", to_json(empty_task),
            R"({"task_id":"T2","status":"pending","round":0,"worker_id":"w2","commits":[],"evidence":{},)"
            R"("dev_report":null,"review":null})"},
           {"decision and merge with their empty members left out", to_json(WorkDecision{.category = "x", .detail = "y"}),
            R"({"category":"x","detail":"y","options":[]})"},
           {"merge state minimal", to_json(MergeState{.status = "waiting", .reason = "repo_busy"}),
            R"({"status":"waiting","reason":"repo_busy"})"},
           {"activity not waiting", to_json(WorkActivity{.step = "s", .command = "c", .started_at = "t"}),
            R"({"step":"s","command":"c","started_at":"t"})"},
           {"revision with note", to_json(PlanRevision{.revision = 3, .plan = "{}", .validation = "{}", .status = "ready",
                                                        .created_at = at("2026-03-01T10:00:00Z"), .note = "lead changed"}),
            R"({"revision":3,"plan":{},"validation":{},"status":"ready","created_at":"2026-03-01T10:00:00Z","note":"lead changed"})"},
           {"history page", to_json(PlanPage{.plans = {}, .next_before = at("2026-03-01T10:00:00Z")}),
            R"({"plans":[],"truncated":false,"next_before":"2026-03-01T10:00:00Z"})"},
           {"open page", to_json(PlanPage{.truncated = true}), R"({"plans":[],"truncated":true})"},
       }) {
    // A failed comparison is reported with its case name and the loop goes on to the remaining
    // cases.
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(PlanTypesTest, ReadersRoundTrip) {
  const auto w = full_work();
  // Unguarded as well: an input that is not valid JSON has no value to dereference.
  auto parse = [](const std::string& text) { return *jsonread::parse(text); };
  // Written out by hand as an array, with plain angle brackets where the writer would escape them;
  // the result must still equal the commits of full_work.
  auto commits = read_work_commits(parse(R"([{"sha":"s1","task_id":"T1","message":"m<1>"}])"));
  ASSERT_TRUE(commits) << commits.error().message();
  EXPECT_EQ(*commits, w.commits);
  // resets_at is formatted and parsed again on the way, so equality also covers the time
  // conversion in both directions.
  auto decision = read_work_decision(parse(to_json(*w.decision)));
  // An assertion, since the next line dereferences the result and needs it to hold a value.
  ASSERT_TRUE(decision) << decision.error().message();
  EXPECT_EQ(*decision, *w.decision);
  auto merged = read_work_merge(parse(to_json(*w.merged)));
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(*merged, *w.merged);
  // The writer leaves out the empty expected member, and the reader has to give it back as an
  // empty text for the records to be equal.
  auto merge = read_merge_state(parse(to_json(*w.merge)));
  ASSERT_TRUE(merge) << merge.error().message();
  EXPECT_EQ(*merge, *w.merge);
  auto activity = read_work_activity(parse(to_json(*w.activity)));
  ASSERT_TRUE(activity) << activity.error().message();
  EXPECT_EQ(*activity, *w.activity);
  // A default json::Ordered is null, which the reader accepts without an error.
  EXPECT_EQ(*read_work_activity(json::Ordered()), WorkActivity{}) << "null reads as the zero record";
}

TEST(PlanTypesTest, ReadersRefuseWrongKinds) {
  struct Case {
    std::string name;
    Result<void> got;
    std::string want;  // a part of the message
  };
  auto parse = [](const std::string& text) { return *jsonread::parse(text); };
  // Throws away the value and keeps the error, so that readers with different record types fit in
  // one list of Result<void>.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  // The first and last cases fail on the kind of the whole value, and the others on one member.
  // "yesterday" is a string and fails only in the time parser, and [1] is an array and fails only
  // on its element; both errors must still name the member.
  for (const auto& c : std::vector<Case>{
           {"activity as text", drop(read_work_activity(parse(R"("busy")"))), "WorkActivity"},
           {"waiting as text", drop(read_work_activity(parse(R"({"waiting":"yes"})"))), "WorkActivity.waiting"},
           {"merge files as text", drop(read_merge_state(parse(R"({"files":"a.go"})"))), "MergeState.files"},
           {"merged at not a time", drop(read_work_merge(parse(R"({"at":"yesterday"})"))), "WorkMerge.at"},
           {"decision options of numbers", drop(read_work_decision(parse(R"({"options":[1]})"))), "WorkDecision.options"},
           {"commits as object", drop(read_work_commits(parse(R"({})"))), "[]WorkCommit"},
       }) {
    // Stops the test on an unexpected success, because the next line asks the result for its
    // error.
    ASSERT_FALSE(c.got) << c.name;
    // Looks for the name anywhere in the message, so the rest of the wording may change without
    // breaking the test.
    EXPECT_NE(c.got.error().message().find(c.want), std::string::npos) << c.name << ": " << c.got.error().message();
  }
}

}  // namespace
}  // namespace morvalix::store
