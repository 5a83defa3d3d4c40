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

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

struct Pipeline : Team {
  Pipeline()
      : Team(true, {{"PATH", std::string(MORVALIX_STANDIN_PATH) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")}}) {
    // Reviewers belong to pipeline-1 teams, which no route makes any more:
    // start() puts one into the plan's team snapshot, and lets the developer
    // work two lanes at once so the second lane is cut before the first is
    // integrated.
  }

  // The k-th run of a contract's role answers `text` (k 0: every run without
  // its own answer); `files` are written into its working folder first.
  void contract(const std::string& marker, int k, const std::string& text,
                const std::map<std::string, std::string>& files = {}) {
    const std::string base = standin + "/contract/" + marker + "/" + (k == 0 ? "any" : std::to_string(k));
    fs::create_directories(fs::path(base).parent_path());
    for (const auto& [rel, content] : files) {
      fs::create_directories(fs::path(base + ".files/" + rel).parent_path());
      write_file(base + ".files/" + rel, content);
    }
    write_file(base, assistant(text));
  }

  json task_in(const std::string& id, const std::string& title, const std::string& dir) {
    json t = task(id);
    t["title"] = title;
    t["write_scope"] = {dir};
    t["files"] = json::array();
    t["test_profile"] = "test -f README.md";
    return t;
  }

  std::pair<std::string, std::string> start(json tasks) {
    answer_brief();
    auto [agent, id] = ready_plan("c1", 1, std::move(tasks));
    const json reviewer = {{"color", "green"}, {"effort", ""}, {"glyph", 0}, {"handoff_to", {"lead", "developer"}},
                           {"id", "w5"}, {"instructions", ""}, {"instructions_version", 5}, {"model", "m1"},
                           {"name", "Reviewer"}, {"permission", "read_only"}, {"provider", "claude"},
                           {"role", "reviewer"},
                           {"tools", {{"builtin", {"repo_read"}}, {"mcp", "all"}, {"skills", "all"}}}};
    testing::sql(s.db, "UPDATE agent_plans SET pipeline = 1, team_snapshot = json_set(json_insert(team_snapshot, "
                       "'$.workers[#]', json('" + reviewer.dump() + "')), '$.workers[1].copies', 2) WHERE id = '" +
                           id + "';");
    auto started = s.call("POST", "/v1/plans/" + id + "/start");
    EXPECT_EQ(started.status, 200) << started.body;
    return {agent, id};
  }

  std::string sql(const std::string& query) { return testing::sql(s.db, query); }
  std::vector<json> payloads(const std::string& type) {
    std::vector<json> out;
    for (const auto& l : lines(sql("SELECT json_extract(envelope, '$.payload') FROM events WHERE type = '" + type +
                                   "' ORDER BY cursor;"))) {
      out.push_back(json::parse(l));
    }
    return out;
  }
  std::string diagnostics() { return s.proc->stderr_text() + "\n" + (runner ? runner->stderr_text() : ""); }
};

std::string done_report(const std::string& file) {
  return fenced({{"commit_message", "Add " + file},
                 {"status", "done"},
                 {"summary", "wrote " + file},
                 {"changed_files", {file}},
                 {"tests_run", json::array()}});
}

const json kAccept = {{"verdict", "accept"}, {"findings", json::array()}, {"checked_acceptance", json::array()}};

TEST(Pipeline1, TwoTasksAreDevelopedReviewedAndIntegrated) {
  Pipeline t;
  t.contract("developer.contract.v3", 1, done_report("a/one.txt"), {{"a/one.txt", "one\n"}});
  t.contract("developer.contract.v3", 2, done_report("b/two.txt"), {{"b/two.txt", "two\n"}});
  t.contract("reviewer.contract.v4", 0, fenced(kAccept));
  auto [agent, id] = t.start({t.task_in("T1", "First file", "a"), t.task_in("T2", "Second file", "b")});
  t.wait_status(agent, "verified", 180s);
  ASSERT_EQ(t.plan(agent).value("status", ""), "verified") << t.diagnostics();

  // Each task went developing, checking, reviewing, integrating, done.
  for (const std::string task : {"T1", "T2"}) {
    std::vector<std::string> seen;
    for (const auto& p : t.payloads("task.updated")) {
      if (p.value("task_id", "") != task) continue;
      const std::string status = p.value("status", "");
      if (seen.empty() || seen.back() != status) seen.push_back(status);
    }
    std::vector<std::string> road;
    for (const auto& s : seen) {
      if (s == "developing" || s == "checking" || s == "reviewing" || s == "integrating" || s == "done") road.push_back(s);
    }
    EXPECT_EQ(road, (std::vector<std::string>{"developing", "checking", "reviewing", "integrating", "done"})) << task;
  }
  EXPECT_EQ(t.sql("SELECT group_concat(task_id || '=' || json_extract(evidence, '$.integration'), ',') FROM "
                  "(SELECT * FROM agent_tasks WHERE plan_id = '" + id + "' ORDER BY task_id);"),
            "T1=ff,T2=merged_retested")
      << [&] {
           std::string out;
           for (const auto& p : t.payloads("task.updated")) out += p.dump() + "\n";
           return out;
         }();

  // One agent commit per lane with the plan and task trailers, then the merge.
  const std::string branch = t.sql("SELECT branch FROM agent_plan_work WHERE plan_id = '" + id + "';");
  const auto log = lines(capture("git -C '" + t.repo + "' log --format='%H|%an <%ae>|%P' main.." + branch));
  ASSERT_EQ(log.size(), 3u) << capture("git -C '" + t.repo + "' log --stat main.." + branch);
  for (const std::string task : {"T1", "T2"}) {
    const auto body = capture("git -C '" + t.repo + "' log --format=%B --grep='Morvalix-Task: " + task + "' " + branch);
    EXPECT_NE(body.find(id), std::string::npos) << body;
    const auto author = capture("git -C '" + t.repo + "' log -1 --format='%an <%ae>' --grep='Morvalix-Task: " + task +
                                "' " + branch);
    EXPECT_EQ(author, "morvalix <agent@morvalix.invalid>\n");
  }
  const auto commits = json::parse(t.sql("SELECT commits FROM agent_plan_work WHERE plan_id = '" + id + "';"));
  std::set<std::string> shas;
  for (const auto& c : commits) shas.insert(c.at("sha").get<std::string>());
  EXPECT_EQ(shas.size(), commits.size());
  EXPECT_EQ(commits.size(), 3u);
  EXPECT_EQ(t.sql("SELECT count(*) FROM plan_notes WHERE plan_id = '" + id + "';"), "2");

  // The lanes are gone with their trees and branches.
  EXPECT_EQ(t.sql("SELECT json_extract(checkpoint, '$.lanes.T1') || json_extract(checkpoint, '$.lanes.T2') FROM "
                  "agent_plan_work WHERE plan_id = '" + id + "';"),
            "");
  EXPECT_EQ(capture("git -C '" + t.repo + "' worktree list | grep -c -- '-t[12]\\b' || true"), "0\n");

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
  r = t.s.call("POST", "/v1/plans/" + id + "/decide", R"({"option":7})");
  EXPECT_EQ(r.status, 400) << r.body;
  r = t.s.call("POST", "/v1/plans/" + id + "/decide", "not json");
  EXPECT_EQ(r.status, 400) << r.body;
}

}  // namespace
}  // namespace morvalix::e2e
