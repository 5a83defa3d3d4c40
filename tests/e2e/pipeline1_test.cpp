// Pipeline-1 tasks end to end through the real server and runner: the
// stand-in claude answers each role by the contract marker in its
// instructions and, as developer, writes files in its working folder; the
// verifier checks each lane in the runner's sandbox; lanes are committed,
// reviewed and integrated into the plan branch over a real git repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

#include "tests/e2e/plan_team.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::assistant;
using testing::eventually;
using testing::write_file;
namespace fs = std::filesystem;

// Drops empty lines, so empty command output gives an empty vector and size() can be compared with
// the number of commits git printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

using Pipeline = Pipeline1Team;

TEST(Pipeline1, TwoTasksAreDevelopedReviewedAndIntegrated) {
  Pipeline t;
  // The number ties an answer to the first or second run of the developer contract, while 0 below
  // answers runs that have no answer of their own. The file written thus depends on the order of
  // the runs: T1 has to be developed before T2, or a/one.txt would land in the lane whose folder
  // is b.
  t.contract("developer.contract.v3", 1, commit_report("a/one.txt"), {{"a/one.txt", "one\n"}});
  t.contract("developer.contract.v3", 2, commit_report("b/two.txt"), {{"b/two.txt", "two\n"}});
  t.contract("reviewer.contract.v4", 0, fenced(kReviewAccept));
  auto [agent, id] = t.start({t.task_in("T1", "First file", "a"), t.task_in("T2", "Second file", "b")});
  t.wait_status(agent, "verified", 180s);
  // Reads the status again and stops with the diagnostics, because the queries below would
  // otherwise fail one after another on a plan that never got this far.
  ASSERT_EQ(t.plan(agent).value("status", ""), "verified") << t.diagnostics();

  // Each task went developing, checking, reviewing, integrating, done.
  for (const std::string task : {"T1", "T2"}) {
    // Successive updates with the same status collapse into one: developing, developing, checking
    // becomes developing, checking. A status that comes back later is kept, so a second trip
    // through developing would lengthen the road and fail the comparison.
    std::vector<std::string> seen;
    for (const auto& p : t.payloads("task.updated")) {
      if (p.value("task_id", "") != task) continue;
      const std::string status = p.value("status", "");
      if (seen.empty() || seen.back() != status) seen.push_back(status);
    }
    // Statuses outside the five are left out after the collapsing, so the exact comparison does
    // not depend on what a task reports before it is developed.
    std::vector<std::string> road;
    for (const auto& s : seen) {
      if (s == "developing" || s == "checking" || s == "reviewing" || s == "integrating" || s == "done") road.push_back(s);
    }
    EXPECT_EQ(road, (std::vector<std::string>{"developing", "checking", "reviewing", "integrating", "done"})) << task;
  }
  // The inner ORDER BY puts T1 before T2 in the joined text. T1 advances the plan branch by
  // fast-forward, which adds no commit of its own. T2 needs a merge, so the log below counts two
  // task commits plus one merge, three in all.
  EXPECT_EQ(t.sql("SELECT group_concat(task_id || '=' || json_extract(evidence, '$.integration'), ',') FROM "
                  "(SELECT * FROM agent_tasks WHERE plan_id = '" + id + "' ORDER BY task_id);"),
            "T1=ff,T2=merged_retested")
      << [&] {
           // gtest evaluates the streamed message only when the comparison fails, so this list of
           // task updates costs nothing on a passing run.
           std::string out;
           for (const auto& p : t.payloads("task.updated")) out += p.dump() + "\n";
           return out;
         }();

  // One agent commit per lane with the plan and task trailers, then the merge.
  const std::string branch = t.sql("SELECT branch FROM agent_plan_work WHERE plan_id = '" + id + "';");
  // The range main..branch leaves out what main already had, and --format prints one line per
  // commit, so the number of lines is the number of commits the plan added.
  const auto log = lines(capture("git -C '" + t.repo + "' log --format='%H|%an <%ae>|%P' main.." + branch));
  ASSERT_EQ(log.size(), 3u) << capture("git -C '" + t.repo + "' log --stat main.." + branch);
  for (const std::string task : {"T1", "T2"}) {
    // The commit is found by its task trailer, and its full message must then also contain the
    // plan id, which ties it to this plan as well as to the task.
    const auto body = capture("git -C '" + t.repo + "' log --format=%B --grep='Morvalix-Task: " + task + "' " + branch);
    EXPECT_NE(body.find(id), std::string::npos) << body;
    // The -1 limits the output to one commit even if the trailer matches several, so the
    // comparison with a single line and its newline can be exact.
    const auto author = capture("git -C '" + t.repo + "' log -1 --format='%an <%ae>' --grep='Morvalix-Task: " + task +
                                "' " + branch);
    EXPECT_EQ(author, "morvalix <agent@morvalix.invalid>\n");
  }
  const auto commits = json::parse(t.sql("SELECT commits FROM agent_plan_work WHERE plan_id = '" + id + "';"));
  // A set drops duplicates, so a smaller set than the stored array would mean that one commit was
  // recorded twice.
  std::set<std::string> shas;
  for (const auto& c : commits) shas.insert(c.at("sha").get<std::string>());
  EXPECT_EQ(shas.size(), commits.size());
  EXPECT_EQ(commits.size(), 3u);
  EXPECT_EQ(t.sql("SELECT count(*) FROM plan_notes WHERE plan_id = '" + id + "';"), "2");

  // The lanes are gone with their trees and branches.
  EXPECT_EQ(t.sql("SELECT json_extract(checkpoint, '$.lanes.T1') || json_extract(checkpoint, '$.lanes.T2') FROM "
                  "agent_plan_work WHERE plan_id = '" + id + "';"),
            "");
  // grep -c prints 0 but exits with 1 when nothing matches, hence the || true. The -- keeps the
  // pattern's leading dash from being read as an option, and \b stops -t1 from matching a name
  // such as -t10.
  EXPECT_EQ(capture("git -C '" + t.repo + "' worktree list | grep -c -- '-t[12]\\b' || true"), "0\n");
  EXPECT_EQ(capture("git -C '" + t.repo + "' branch --format='%(refname:short)' | grep -c -- '-t[12]\\b' || true"), "0\n")
      << capture("git -C '" + t.repo + "' branch");

  // Each hand-off is flattened to "from>to: summary", so the counts below compare sender, receiver
  // and text at once.
  std::vector<std::string> handoffs;
  for (const auto& p : t.payloads("team.handoff")) {
    handoffs.push_back(p.value("from_worker", "") + ">" + p.value("to_worker", "") + ": " + p.value("summary", ""));
  }
  EXPECT_EQ(std::count(handoffs.begin(), handoffs.end(), "verifier>w5: Review task commits and test evidence"), 2)
      << json(handoffs).dump();
  EXPECT_EQ(std::count(handoffs.begin(), handoffs.end(), "w5>w1: First file: done"), 1) << json(handoffs).dump();
  EXPECT_EQ(std::count(handoffs.begin(), handoffs.end(), "w5>w1: Second file: done"), 1) << json(handoffs).dump();
}

TEST(Pipeline1, DecideRefusesPlansThatAreNotBlockedAndMalformedBodies) {
  Pipeline t;
  t.answer_brief();
  auto [agent, id] = t.ready_plan("c1", 1, {t.task_in("T1", "First file", "a")});
  auto r = t.s.call("POST", "/v1/plans/" + id + "/decide", R"({"option":"retry"})");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.body, "{\"code\":\"plan_state\"}\n");
  // The plan is still not blocked here, yet the expected status is 400 and no longer 409: the body
  // is checked before the plan's state. The option is a number first, then the body is no JSON at
  // all.
  r = t.s.call("POST", "/v1/plans/" + id + "/decide", R"({"option":7})");
  EXPECT_EQ(r.status, 400) << r.body;
  r = t.s.call("POST", "/v1/plans/" + id + "/decide", "not json");
  EXPECT_EQ(r.status, 400) << r.body;
}


// Needs a plan with a stored decision, since nlohmann's parse throws on empty text. The tests call
// it after the plan has become blocked.
json decision_of(Pipeline& t, const std::string& id) {
  return json::parse(t.sql("SELECT decision FROM agent_plan_work WHERE plan_id = '" + id + "';"));
}

std::string task_status(Pipeline& t, const std::string& id) {
  return t.sql("SELECT status FROM agent_tasks WHERE plan_id = '" + id + "' AND task_id = 'T1';");
}

TEST(Pipeline1, ReviewDisputeAfterTheLastFixRound) {
  Pipeline t;
  // Both answers use 0, so the second developer run delivers the same file and the second review
  // finds the same blocker. The first review sends the task back as round 1, and the next one ends
  // in the dispute.
  t.contract("developer.contract.v3", 0, commit_report("a/one.txt"), {{"a/one.txt", "one\n"}});
  t.contract("reviewer.contract.v4", 0, fenced(kReviewBlocker));
  auto [agent, id] = t.start({t.task_in("T1", "First file", "a")}, 1);
  t.wait_status(agent, "blocked", 120s);

  std::vector<std::string> rounds;
  for (const auto& p : t.payloads("team.handoff")) {
    const std::string summary = p.value("summary", "");
    if (summary.starts_with("Round ")) rounds.push_back(p.value("from_worker", "") + ">" + p.value("to_worker", "") + ": " + summary);
  }
  ASSERT_EQ(rounds.size(), 1u) << t.diagnostics();
  // The summary is a prefix followed by the findings as JSON. The first '[' opens that array, and
  // everything from there to the end has to parse.
  EXPECT_EQ(json::parse(rounds[0].substr(rounds[0].find('['))), kReviewBlocker.at("findings"));
  EXPECT_TRUE(rounds[0].starts_with("w5>w2: Round 1: ")) << rounds[0];
  // Both developer runs kept the task's session key.
  EXPECT_TRUE(fs::exists(t.standin + "/contract-runs/developer.contract.v3/2"));
  auto decision = decision_of(t, id);
  EXPECT_EQ(decision.value("task_id", ""), "T1");
  EXPECT_EQ(decision.value("category", ""), "review_dispute");
  // The detail is a string that itself holds JSON, so it is parsed a second time before it is
  // compared with the findings.
  EXPECT_EQ(json::parse(decision.value("detail", "")), kReviewBlocker.at("findings"));
  EXPECT_EQ(decision.at("options"), (json{"ask_lead_to_replan", "stop"}));
  EXPECT_EQ(task_status(t, id), "blocked");

  // The stored checkpoint is compared as text before and after the two refused options, which
  // shows that a refused decision leaves it untouched. Both options are refused because this
  // decision offers only a replan and a stop.
  const std::string before = t.sql("SELECT checkpoint FROM agent_plan_work WHERE plan_id = '" + id + "';");
  for (const std::string body : {R"({"option":"retry"})", R"({"option":"accept_manual"})"}) {
    auto r = t.s.call("POST", "/v1/plans/" + id + "/decide", body);
    EXPECT_EQ(r.status, 400) << body << r.body;
    EXPECT_EQ(r.body, "{\"code\":\"invalid_request\"}\n");
  }
  EXPECT_EQ(t.sql("SELECT checkpoint FROM agent_plan_work WHERE plan_id = '" + id + "';"), before);

  // The lead revises the plan with the dispute as its request.
  auto replan = t.s.call("POST", "/v1/plans/" + id + "/decide", R"({"option":"ask_lead_to_replan"})");
  ASSERT_EQ(replan.status, 200) << replan.body << t.diagnostics();
  EXPECT_EQ(json::parse(replan.body).value("status", ""), "exploring");
  const int lead = t.lead_run(2);
  EXPECT_NE(t.role_text(lead).find("wrong text"), std::string::npos);
  EXPECT_EQ(t.sql("SELECT json_extract(checkpoint, '$.replans') FROM agent_plan_work WHERE plan_id = '" + id + "';"),
            "1");
  // The replan has already moved the plan from blocked to exploring, and stop is still expected to
  // be accepted there.
  auto stopped = t.s.call("POST", "/v1/plans/" + id + "/decide", R"({"option":"stop"})");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(json::parse(stopped.body).value("status", ""), "cancelled");
}

TEST(Pipeline1, ChangesRequestedWithNitsOnlyIntegrates) {
  Pipeline t;
  // Neither finding asks for another developer run: the first is part of the diff but only a nit,
  // the second is a blocker but was not introduced by the diff. The verdict changes_requested
  // alone must not send the task back.
  const json nits = {{"verdict", "changes_requested"},
                     {"findings",
                      {{{"severity", "nit"}, {"file", "a/one.txt"}, {"line", 1}, {"message", "style"},
                        {"introduced_by_diff", true}},
                       {{"severity", "blocker"}, {"file", "README.md"}, {"message", "old"},
                        {"introduced_by_diff", false}}}},
                     {"checked_acceptance", json::array()}};
  t.contract("developer.contract.v3", 0, commit_report("a/one.txt"), {{"a/one.txt", "one\n"}});
  t.contract("reviewer.contract.v4", 0, fenced(nits));
  auto [agent, id] = t.start({t.task_in("T1", "First file", "a")});
  t.wait_status(agent, "verified", 120s);
  ASSERT_EQ(t.plan(agent).value("status", ""), "verified") << t.diagnostics();
  EXPECT_EQ(t.sql("SELECT json_extract(evidence, '$.integration') FROM agent_tasks WHERE plan_id = '" + id + "';"),
            "ff");
  // No fix round: one developer run, no hand-off back to it.
  EXPECT_FALSE(fs::exists(t.standin + "/contract-runs/developer.contract.v3/2"));
  for (const auto& p : t.payloads("team.handoff")) EXPECT_FALSE(p.value("summary", "").starts_with("Round ")) << p.dump();
}

TEST(Pipeline1, InvalidReviewIsAnsweredWithARetry) {
  Pipeline t;
  t.contract("developer.contract.v3", 0, commit_report("a/one.txt"), {{"a/one.txt", "one\n"}});
  // The first review has no JSON block and is therefore invalid. The answer under 0 serves the
  // second review, which the retry below brings about.
  t.contract("reviewer.contract.v4", 1, "Looks good to me.");
  t.contract("reviewer.contract.v4", 0, fenced(kReviewAccept));
  auto [agent, id] = t.start({t.task_in("T1", "First file", "a")});
  t.wait_status(agent, "blocked", 120s);
  EXPECT_EQ(task_status(t, id), "unverified");
  // Compares the whole object, so an additional or missing field in the decision fails the test
  // too, while the order of the keys does not matter.
  EXPECT_EQ(decision_of(t, id),
            (json{{"task_id", "T1"},
                  {"category", "test_failure"},
                  {"detail", "invalid_review: missing_json_block"},
                  {"options", {"retry", "stop"}}}));
  auto r = t.s.call("POST", "/v1/plans/" + id + "/decide", R"({"option":"retry"})");
  EXPECT_EQ(r.status, 200) << r.body;
  t.wait_status(agent, "verified", 120s);
  EXPECT_TRUE(fs::exists(t.standin + "/contract-runs/reviewer.contract.v4/2"));
  EXPECT_EQ(t.sql("SELECT json_extract(evidence, '$.integration') FROM agent_tasks WHERE plan_id = '" + id + "';"),
            "ff");
}

TEST(Pipeline1, ProductQuestionIsAnsweredThroughTheNextPacket) {
  Pipeline t;
  // Only the first developer run stops with a question. The next one finds no answer under its own
  // number, takes the one under 0 and delivers the file.
  t.contract("developer.contract.v3", 1,
             fenced({{"status", "blocked"},
                     {"summary", "needs a choice"},
                     {"changed_files", json::array()},
                     {"tests_run", json::array()},
                     {"blocked_reason", "product_decision"},
                     {"blocked_detail", "red or blue?"}}));
  t.contract("developer.contract.v3", 0, commit_report("a/one.txt"), {{"a/one.txt", "one\n"}});
  t.contract("reviewer.contract.v4", 0, fenced(kReviewAccept));
  auto [agent, id] = t.start({t.task_in("T1", "First file", "a")});
  t.wait_status(agent, "blocked", 120s);
  EXPECT_EQ(decision_of(t, id),
            (json{{"task_id", "T1"},
                  {"category", "product_decision"},
                  {"detail", "red or blue?"},
                  {"options", {"answer", "stop"}}}));
  // An answer of spaces counts as no answer. The refusal must leave the plan blocked, or the real
  // answer after it would not be accepted.
  auto blank = t.s.call("POST", "/v1/plans/" + id + "/decide", R"({"option":"answer","answer":"  "})");
  EXPECT_EQ(blank.status, 400) << blank.body;
  auto answered = t.s.call("POST", "/v1/plans/" + id + "/decide", R"({"option":"answer","answer":"blue"})");
  EXPECT_EQ(answered.status, 200) << answered.body;
  t.wait_status(agent, "verified", 120s);
  // The second developer run's packet carries the answer.
  bool seen = false;
  // The second developer run's number among all role runs is not fixed here, so the packets are
  // searched from run 1 on, up to the first number that has not started.
  for (int n = 1; n < 10 && !seen; ++n) {
    if (!t.role_started(n)) break;
    seen = t.role_text(n).find(R"("feedback":"User answer: blue")") != std::string::npos;
  }
  EXPECT_TRUE(seen) << t.diagnostics();
}

TEST(Pipeline1, FileOutsideTheScopeIsSentBack) {
  Pipeline t;
  // Under 0 each developer run writes outside folder a again, so this plan cannot succeed. The
  // test waits just until the second run exists, by which time the first hand-off back has been
  // recorded.
  t.contract("developer.contract.v3", 0, commit_report("c/x.txt"), {{"c/x.txt", "x\n"}});
  auto [agent, id] = t.start({t.task_in("T1", "First file", "a")});
  ASSERT_TRUE(eventually([&] { return fs::exists(t.standin + "/contract-runs/developer.contract.v3/2"); }, 120s))
      << t.diagnostics();
  std::vector<std::string> rounds;
  for (const auto& p : t.payloads("team.handoff")) {
    if (p.value("summary", "").starts_with("Round ")) rounds.push_back(p.value("summary", ""));
  }
  ASSERT_FALSE(rounds.empty()) << t.diagnostics();
  // Only the first round is compared, since further rounds may be added while the test is reading.
  EXPECT_EQ(rounds[0], "Round 1: outside_scope: c/x.txt");
  EXPECT_EQ(t.sql("SELECT commits FROM agent_tasks WHERE plan_id = '" + id + "';"), "[]");
  EXPECT_EQ(t.sql("SELECT json_extract(evidence, '$.scope') FROM agent_tasks WHERE plan_id = '" + id + "';"),
            "outside_scope");
}

}  // namespace
}  // namespace morvalix::e2e
