// Project memory in chat runs through the real programs: the server, the
// runner and a stand-in `claude` that records its input and reports provider
// session "s1". A project rule reaches the first run with its citation label,
// later turns of the session get only what changed under stable labels, edits
// and retirements are announced, and attached earlier runs are resolved or
// refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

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

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Characters (code points) of a UTF-8 text.
std::size_t chars(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// A server with two projects (each with a chat thread) and the real runner
// whose claude is the stand-in, reporting session "s1" for every run.
struct Memory {
  TempDir dir;
  StartedServer s;
  std::unique_ptr<testing::StandinRunner> runner;
  std::string project, other;
  int runs = 0;  // runs the stand-in has played

  Memory() {
    s = testing::start_server(MORVALIX_SERVER_BIN, dir);
    runner = std::make_unique<testing::StandinRunner>(s, dir.path, dir.path + "/standin", MORVALIX_RUNNER_BIN,
                                                      MORVALIX_STANDIN_PATH);
    runner->session("s1");
    project = add_project("proj", "c1");
    other = add_project("other", "c2");
  }
  ~Memory() {
    runner->stop();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  std::string add_project(const std::string& name, const std::string& thread) {
    const std::string path = dir.path + "/" + name;
    fs::create_directories(path);
    auto created = s.call("POST", "/v1/projects", json{{"path", path}, {"name", name}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string id = created.status == 201 ? json::parse(created.body).at("id").get<std::string>() : "";
    auto t = s.call("PUT", "/v1/threads/" + thread,
                    json{{"project_id", id}, {"provider", "claude"}, {"title", "e2e " + thread}}.dump());
    EXPECT_EQ(t.status / 100, 2) << t.body;
    return id;
  }

  testing::Response post_run(const std::string& thread, const std::string& text, const json& history = json::array()) {
    json body = {{"client_request_id", "req-" + std::to_string(runs + 1) + "-" + text},
                 {"thread_id", thread},
                 {"provider", "claude"},
                 {"text", text}};
    if (!history.empty()) body["history_refs"] = history;
    return s.call("POST", "/v1/runs", body.dump());
  }

  struct Played {
    std::string id;
    std::string memory;  // the run-start command's memory, as the run recorded it
    std::string input;   // what the stand-in read
  };
  // One run that the stand-in answers; waits for its end and, when the
  // thread's session is s1, for the session to count it.
  Played run(const std::string& thread, const std::string& text, const json& history = json::array()) {
    auto r = post_run(thread, text, history);
    EXPECT_EQ(r.status, 202) << r.body << s.proc->stderr_text();
    if (r.status != 202) return {};
    Played p;
    p.id = json::parse(r.body).at("run_id").get<std::string>();
    const int n = ++runs;
    p.input = runner->input_text(n);
    // The run is open until the stand-in answers: its recorded start is there.
    p.memory = testing::sql(s.db, "SELECT coalesce(json_extract(runtime, '$.Memory.Text'), '') FROM runs WHERE id = '" +
                                      p.id + "'");
    runner->answer(n, "Done.");
    EXPECT_TRUE(testing::eventually([&] {
      return testing::sql(s.db, "SELECT count(*) FROM run_texts WHERE run_id = '" + p.id + "'") == "1";
    })) << runner->process().stderr_text();
    return p;
  }

  json accepted_memory(const std::string& run) {
    auto text = testing::sql(s.db, "SELECT coalesce(json_extract(envelope, '$.payload.memory'), 'null') FROM events "
                                   "WHERE run_id = '" + run + "' AND type = 'run.accepted'");
    return json::parse(text, nullptr, false);
  }

  std::string session_runs() {
    return testing::sql(s.db, "SELECT runs FROM memory_session_sent WHERE thread_id = 'c1' AND provider = 'claude' "
                              "AND provider_session_id = 's1'");
  }
  void wait_session_runs(int n) {
    EXPECT_TRUE(testing::eventually([&] { return session_runs() == std::to_string(n); })) << session_runs();
  }
};

TEST(MemoryContext, RunsCarryTheBlockItsManifestAndItsUpdates) {
  Memory m;
  ASSERT_FALSE(m.project.empty());
  const std::string rule = "Always run the linter before pushing";
  auto created = m.s.call("POST", "/v1/memories",
                          json{{"scope", "project"}, {"project_id", m.project}, {"kind", "rule"}, {"text", rule}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const auto record = json::parse(created.body);
  const std::string id = record.at("id");
  const std::string day = record.at("updated_at").get<std::string>().substr(0, 10);

  // The first run shows the rule under M1 and files it in the manifest.
  auto first = m.run("c1", "hello");
  const std::string block = "## Project rules\n- [M1 · rule · " + day + " · user] " + rule;
  EXPECT_EQ(first.memory, block);
  EXPECT_NE(first.input.find("- [M1 · rule · " + day + " · user] " + rule), std::string::npos) << first.input;
  const json label = {{"id", id}, {"revision", 1}, {"kind", "rule"}, {"date", day}, {"source", "user"}};
  EXPECT_EQ(m.accepted_memory(first.id), (json{{"labels", {{"M1", label}}},
                                               {"records", {id}},
                                               {"history", json::array()},
                                               {"chars", chars(block)},
                                               {"revisions", {{id, 1}}},
                                               {"reasons", {{id, "rule"}}}}));
  EXPECT_EQ(json::parse(m.s.call("GET", "/v1/memories/" + id).body).value("used_count", -1), 1);
  m.wait_session_runs(1);

  // The same session again: nothing new to show, the label still valid.
  auto second = m.run("c1", "again");
  EXPECT_EQ(second.memory, "");
  EXPECT_EQ(second.input.find("## Project rules"), std::string::npos) << second.input;
  EXPECT_EQ(m.accepted_memory(second.id),
            (json{{"labels", {{"M1", label}}}, {"records", json::array()}, {"history", json::array()}, {"chars", 0}}));
  m.wait_session_runs(2);

  // An edit is an update under a new label; the first run's label is withdrawn.
  const std::string edited = "Always run the linter and the tests before pushing";
  auto patched = m.s.call("PATCH", "/v1/memories/" + id, json{{"text", edited}}.dump());
  ASSERT_EQ(patched.status, 200) << patched.body;
  const std::string day2 = json::parse(patched.body).at("updated_at").get<std::string>().substr(0, 10);
  auto third = m.run("c1", "third");
  EXPECT_EQ(third.memory, "Memory updates since earlier in this session:\n## Project rules\n- [M2 · rule · " + day2 +
                              " · user] " + edited);
  auto citations = json::parse(m.s.call("GET", "/v1/runs/" + first.id + "/memory").body).at("citations");
  ASSERT_EQ(citations.size(), 1u) << citations.dump();
  EXPECT_EQ(citations[0].value("label", ""), "M1");
  EXPECT_EQ(citations[0].value("withdrawn", false), true) << citations.dump();
  m.wait_session_runs(3);

  // Retired: announced once.
  auto retired = m.s.call("POST", "/v1/memories/" + id + "/supersede", R"({"text":""})");
  ASSERT_EQ(retired.status, 200) << retired.body;
  auto fourth = m.run("c1", "fourth");
  EXPECT_EQ(count(fourth.memory, "## Memory retractions\n- No longer valid: " + edited), 1u) << fourth.memory;
  m.wait_session_runs(4);
  auto fifth = m.run("c1", "fifth");
  EXPECT_EQ(fifth.memory.find("No longer valid"), std::string::npos) << fifth.memory;
}

TEST(MemoryContext, HistoryReferencesResolveWithinTheProject) {
  Memory m;
  ASSERT_FALSE(m.other.empty());
  auto first = m.run("c1", "hello");
  auto elsewhere = m.run("c2", "hello");

  auto attached = m.run("c1", "again", json{first.id});
  EXPECT_NE(attached.memory.find("## Past conversations\n### "), std::string::npos) << attached.memory;
  EXPECT_NE(attached.memory.find(" (run " + first.id + ")\nUser: hello\nAssistant: Done."), std::string::npos)
      << attached.memory;
  EXPECT_EQ(m.accepted_memory(attached.id).value("history", json()), json{first.id});

  const std::string before = testing::sql(m.s.db, "SELECT count(*) FROM runs");
  for (const auto& ref : {elsewhere.id, std::string("no-such-run")}) {
    auto refused = m.post_run("c1", "later", json{ref});
    EXPECT_EQ(refused.status, 400) << ref << ": " << refused.body;
    EXPECT_EQ(refused.body, "{\"code\":\"invalid_request\"}\n") << ref;
  }
  EXPECT_EQ(testing::sql(m.s.db, "SELECT count(*) FROM runs"), before) << "a refused start records no run";
}

}  // namespace
}  // namespace morvalix::e2e
