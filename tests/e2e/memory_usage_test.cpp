// Answers as memory use through the real programs: the server, the runner
// and a stand-in `claude` whose chat answers the test writes. A project rule
// shown to a chat run as M1 counts as cited when the answer cites the label,
// as used when the answer carries two of its rare words, and as a changed
// citation when the rule was edited while the run was out.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StartedServer;
using testing::TempDir;

namespace fs = std::filesystem;

// A server, a project with chat thread c1 and a verified rule, and the real
// runner whose claude is the stand-in.
struct Usage {
  TempDir dir;
  StartedServer s;
  std::unique_ptr<testing::StandinRunner> runner;
  std::string project, rule;
  int runs = 0;

  explicit Usage(const std::string& rule_text) {
    s = testing::start_server(MORVALIX_SERVER_BIN, dir);
    runner = std::make_unique<testing::StandinRunner>(s, dir.path, dir.path + "/standin", MORVALIX_RUNNER_BIN,
                                                      MORVALIX_STANDIN_PATH);
    const std::string path = dir.path + "/repo";
    fs::create_directories(path);
    auto created = s.call("POST", "/v1/projects", json{{"path", path}, {"name", "repo"}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    if (created.status != 201) return;
    project = json::parse(created.body).at("id").get<std::string>();
    auto t = s.call("PUT", "/v1/threads/c1", json{{"project_id", project}, {"provider", "claude"}}.dump());
    EXPECT_EQ(t.status / 100, 2) << t.body;
    auto r = s.call("POST", "/v1/memories",
                    json{{"scope", "project"}, {"project_id", project}, {"kind", "rule"}, {"text", rule_text}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status == 201) rule = json::parse(r.body).at("id").get<std::string>();
  }
  ~Usage() {
    runner->stop();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  // One chat run given the rule as M1 that answers `answer`; `meanwhile`
  // runs while the stand-in waits. The run's id once its texts are saved.
  std::string run(const std::string& answer, const std::function<void()>& meanwhile = {}) {
    json body = {{"client_request_id", "req-" + std::to_string(runs + 1)},
                 {"thread_id", "c1"},
                 {"provider", "claude"},
                 {"text", "how do we indent?"}};
    auto r = s.call("POST", "/v1/runs", body.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    if (r.status != 202) return "";
    const std::string id = json::parse(r.body).at("run_id").get<std::string>();
    const int n = ++runs;
    runner->input_text(n);
    EXPECT_EQ(sql("SELECT json_extract(envelope, '$.payload.memory.labels.M1.id') FROM events WHERE run_id = '" + id +
                  "' AND type = 'run.accepted'"),
              rule)
        << "the run is given the rule as M1";
    if (meanwhile) meanwhile();
    runner->answer(n, answer);
    EXPECT_TRUE(testing::eventually([&] {
      return sql("SELECT count(*) FROM run_texts t JOIN runs r ON r.id = t.run_id WHERE t.run_id = '" + id +
                 "' AND r.ended_at IS NOT NULL") == "1";
    })) << runner->process().stderr_text();
    return id;
  }

  std::string sql(const std::string& q) { return testing::sql(s.db, q); }
  // The run's usage signals of the rule by way `via` (read from the
  // database: no route lists a run's signals by way).
  std::string signals(const std::string& run, const std::string& via) {
    return sql("SELECT count(*) FROM memory_usage_signals WHERE run_id = '" + run + "' AND via = '" + via +
               "' AND memory_id = '" + rule + "'");
  }
  json rule_record() {
    auto r = s.call("GET", "/v1/memories/" + rule);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json::object();
  }
  // The cited-only activity cell of the rule and the run; null when absent.
  json cited_cell(const std::string& run) {
    auto r = s.call("GET", "/v1/memory-activity?cited=true&project_id=" + project);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return json();
    const auto page = json::parse(r.body);
    bool row = false;
    for (const auto& x : page.at("rows")) row = row || x.value("id", "") == rule;
    for (const auto& c : page.at("cells")) {
      if (c.value("memory_id", "") == rule && c.value("run_id", "") == run) {
        EXPECT_TRUE(row) << "a cell without its row: " << r.body;
        return c;
      }
    }
    return json();
  }
};

TEST(MemoryUsage, ACitationOfAGivenLabelIsCitedUseDatedByTheRunsEnd) {
  Usage u("Indent with tabs in every makefile");
  ASSERT_FALSE(u.rule.empty());
  const std::string cited = u.run("Use tabs [M1].");
  const json cell = u.cited_cell(cited);
  ASSERT_FALSE(cell.is_null()) << u.s.call("GET", "/v1/memory-activity?cited=true&project_id=" + u.project).body;
  EXPECT_EQ(cell.value("cited", false), true) << cell.dump();
  EXPECT_EQ(cell.value("used", false), true) << cell.dump();
  EXPECT_EQ(cell.value("stale", true), false) << cell.dump();
  EXPECT_EQ(u.sql("SELECT m.last_used_at = r.ended_at FROM memories m, runs r WHERE m.id = '" + u.rule +
                  "' AND r.id = '" + cited + "'"),
            "1");
  EXPECT_EQ(u.rule_record().value("last_used_at", ""), cell.value("at", "")) << "the last use is the run's end";
  auto details = u.s.call("GET", "/v1/runs/" + cited + "/memory");
  ASSERT_EQ(details.status, 200) << details.body;
  const auto citations = json::parse(details.body).at("citations");
  ASSERT_EQ(citations.size(), 1u) << details.body;
  EXPECT_EQ(citations[0].value("label", ""), "M1");
  EXPECT_EQ(citations[0].value("id", ""), u.rule);

  // Labels in code, in a fenced block, escaped, as a link, or not given.
  for (const std::string answer : {"Write `[M1]` where it applies.", "Like this:\n```\nsee [M1]\n```\n",
                                   "An escaped \\[M1] label.", "A link [M1](x) here.", "Use tabs [M7]."}) {
    const std::string run = u.run(answer);
    EXPECT_EQ(u.signals(run, "cited"), "0") << answer;
    EXPECT_TRUE(u.cited_cell(run).is_null()) << answer;
  }
}

TEST(MemoryUsage, AnAnswerWithTwoRareWordsOfTheRuleIsUse) {
  Usage u("Route the kestrel service through the quokka gateway");
  ASSERT_FALSE(u.rule.empty());
  struct Case {
    std::string answer;
    const char* used;
  };
  const Case cases[] = {
      {"I routed kestrel through quokka as asked.", "1"},
      {"Only kestrel was touched.", "0"},
      {"See src/kestrel/quokka.ts: the file, the code and the function are as they were.", "0"},
  };
  for (const auto& c : cases) {
    const std::string run = u.run(c.answer);
    EXPECT_EQ(u.signals(run, "answer"), c.used) << c.answer;
    EXPECT_EQ(u.signals(run, "cited"), "0") << c.answer;
  }
}

TEST(MemoryUsage, ARuleEditedWhileTheRunIsOutIsCitedAsChanged) {
  Usage u("Indent with tabs in every makefile");
  ASSERT_FALSE(u.rule.empty());
  const std::string before = u.rule_record().dump();
  const std::string run = u.run("[M1]", [&] {
    auto p = u.s.call("PATCH", "/v1/memories/" + u.rule, json{{"text", "Indent with spaces in every makefile"}}.dump());
    EXPECT_EQ(p.status, 200) << p.body;
  });
  EXPECT_EQ(u.signals(run, "cited"), "1");
  EXPECT_EQ(u.sql("SELECT file_state FROM memory_usage_signals WHERE run_id = '" + run + "' AND via = 'cited'"),
            "changed");
  const json cell = u.cited_cell(run);
  ASSERT_FALSE(cell.is_null());
  EXPECT_EQ(cell.value("stale", false), true) << cell.dump();
  EXPECT_EQ(u.rule_record().value("last_used_at", json()), json::parse(before).value("last_used_at", json()))
      << "a changed citation does not refresh the last use";
}

}  // namespace
}  // namespace morvalix::e2e
