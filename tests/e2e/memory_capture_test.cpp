// Memory capture through the real programs: the server, the runner and a
// stand-in for the `claude` tool (tests/support/standin) whose memory
// questions the test answers. A completed chat run is captured as checked
// "auto" memories and the next capture shows it as the earlier turn; the
// user's own capture is stored as proposals; a database held by another
// writer leaves the runner's answer unacknowledged until it can be stored,
// while an answer the store refuses for good fails its task once and its
// turns are not captured again.
// With a scripted runner: error answers are retried and finally fail the
// task, and one answer's items meet every check. Capture jobs are listed and
// retried.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "tests/e2e/helpers.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scripted_runner.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StartedServer;
using testing::TempDir;

namespace fs = std::filesystem;

json fact(const std::string& text, const std::string& quote, const std::string& from = "user",
          const std::string& kind = "fact") {
  return {{"op", "add"}, {"kind", kind}, {"text", text}, {"scope", "project"}, {"from", from}, {"quote", quote}};
}

// A server, a project whose folder holds AGENTS.md with "- Use tabs", and,
// unless told otherwise, a real runner whose claude is the stand-in.
struct Capture {
  TempDir dir;
  std::string repo, standin;
  StartedServer s;
  std::unique_ptr<testing::StandinRunner> runner;
  std::string project;
  int requests = 0;

  explicit Capture(bool with_runner = true) {
    repo = dir.path + "/repo";
    standin = dir.path + "/standin";
    fs::create_directories(repo);
    fs::create_directories(standin);
    write_file(repo + "/AGENTS.md", "# Conventions\n- Use tabs\n");
    s = testing::start_server(MORVALIX_SERVER_BIN, dir);
    auto created = s.call("POST", "/v1/projects", json{{"path", repo}, {"name", "repo"}}.dump());
    EXPECT_EQ(created.status / 100, 2) << created.body;
    if (created.status / 100 == 2) project = json::parse(created.body).at("id").get<std::string>();
    // Chat turns all get the same reply.
    for (int n = 1; n <= 6; ++n) write_file(standin + "/role/" + std::to_string(n), assistant("Noted."));
    if (with_runner) start_runner();
  }
  ~Capture() {
    stop_runner();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  void start_runner() {
    runner = std::make_unique<testing::StandinRunner>(s, dir.path, standin, MORVALIX_RUNNER_BIN, MORVALIX_STANDIN_PATH);
  }
  void stop_runner() { runner.reset(); }
  std::string runner_log() { return runner ? runner->stderr_text() : ""; }

  void thread(const std::string& id) {
    auto r = s.call("PUT", "/v1/threads/" + id,
                    json{{"project_id", project}, {"provider", "claude"}, {"title", "e2e " + id}}.dump());
    ASSERT_EQ(r.status / 100, 2) << r.body;
  }
  void auto_memory(bool on) {
    auto r = s.call("PUT", "/v1/settings/memory", json{{"auto", on}, {"budget_chars", 12000}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Starts a chat run and waits until it has ended; its id.
  std::string run(const std::string& thread_id, const std::string& text) {
    json body = {{"client_request_id", "req-" + std::to_string(++requests)},
                 {"thread_id", thread_id},
                 {"provider", "claude"},
                 {"text", text}};
    auto started = s.call("POST", "/v1/runs", body.dump());
    EXPECT_EQ(started.status, 202) << started.body;
    if (started.status != 202) return "";
    const std::string id = json::parse(started.body).at("run_id").get<std::string>();
    EXPECT_TRUE(eventually([&] {
      return testing::sql(s.db, "SELECT count(*) FROM runs WHERE id = '" + id + "' AND ended_at IS NOT NULL") == "1";
    })) << runner_log();
    return id;
  }

  bool question_asked(int n) { return fs::exists(standin + "/memory-runs/" + std::to_string(n) + "/input"); }
  // The prompt of the n-th memory question.
  std::string question(int n) {
    EXPECT_TRUE(eventually([&] { return question_asked(n); })) << runner_log();
    if (!question_asked(n)) return "";
    return testing::message_text(read_file(standin + "/memory-runs/" + std::to_string(n) + "/input"));
  }
  void answer(int n, const json& reply) {
    write_file(standin + "/memory/" + std::to_string(n), assistant("Here you go:\n" + reply.dump()));
  }

  json memories() {
    auto r = s.call("GET", "/v1/memories?project_id=" + project);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body).at("memories") : json::array();
  }
  json memory_with(const std::string& text) {
    for (const auto& m : memories()) {
      if (m.value("text", "") == text) return m;
    }
    return json();
  }
  json task(const std::string& id) {
    auto r = s.call("GET", "/v1/memory/tasks/" + id);
    return r.status == 200 ? json::parse(r.body) : json{{"status", r.status}};
  }
  std::string suggest(const std::string& thread_id, int want = 202) {
    auto r = s.call("POST", "/v1/threads/" + thread_id + "/memory/suggest");
    EXPECT_EQ(r.status, want) << r.body;
    return r.status == 202 ? json::parse(r.body).at("task_id").get<std::string>() : r.body;
  }
};

TEST(MemoryCapture, ACompletedRunIsCapturedAndBecomesTheEarlierTurn) {
  Capture f;
  ASSERT_FALSE(f.project.empty());
  Stream stream(f.s);
  f.thread("t1");
  f.answer(1, {{"items", {fact("We deploy with make ship", "we deploy with make ship"),
                          fact("Use tabs", "remember this", "user", "rule")}}});
  const std::string first = f.run("t1", "remember this: we deploy with `make ship`");
  const std::string asked = f.question(1);
  EXPECT_NE(asked.find("User: remember this: we deploy with `make ship`"), std::string::npos) << asked;
  EXPECT_NE(asked.find("<repo_rules>\nConventions\nUse tabs\n</repo_rules>"), std::string::npos) << asked;

  json m;
  ASSERT_TRUE(eventually([&] {
    m = f.memory_with("We deploy with make ship");
    return !m.is_null();
  })) << f.memories().dump() << f.s.proc->stderr_text();
  EXPECT_EQ(m.value("status", ""), "auto");
  EXPECT_EQ(m.value("origin", ""), "auto");
  EXPECT_EQ(m.value("stated_by", ""), "user");
  EXPECT_EQ(m.value("source_run_id", ""), first);
  EXPECT_TRUE(f.memory_with("Use tabs").is_null()) << "a repository rule is no memory";
  const std::string events = stream.until("\"memory.changed\"");
  const auto at = events.find("\"memory.changed\"");
  ASSERT_NE(at, std::string::npos) << events;
  EXPECT_NE(events.substr(at, events.find('\n', at) - at).find("\"op\":\"added\""), std::string::npos);
  EXPECT_EQ(testing::sql(f.s.db, "SELECT count(*) FROM memory_capture_processed WHERE run_id = '" + first + "'"), "1");

  f.answer(2, {{"items", json::array()}});
  f.run("t1", "and staging deploys the same way?");
  const std::string next = f.question(2);
  const auto open = next.find("<transcript>\n");
  ASSERT_NE(open, std::string::npos) << next;
  const std::string transcript = next.substr(open + 13);
  EXPECT_TRUE(transcript.starts_with("[Earlier turn: context only, already processed]\nUser: remember this"))
      << transcript;
  const auto fresh = transcript.find("[New turns]\n");
  ASSERT_NE(fresh, std::string::npos) << transcript;
  EXPECT_TRUE(transcript.substr(fresh).starts_with("[New turns]\nUser: and staging deploys the same way?"))
      << transcript;
  EXPECT_EQ(transcript.substr(fresh).find("remember this"), std::string::npos) << transcript;
}

TEST(MemoryCapture, TheUsersCaptureIsStoredAsProposals) {
  Capture f;
  ASSERT_FALSE(f.project.empty());
  f.auto_memory(false);
  f.thread("t1");
  f.run("t1", "we deploy with make ship");
  const std::string id = f.suggest("t1");
  f.question(1);
  f.answer(1, {{"items", {fact("We deploy with make ship", "we deploy with make ship")}}});
  json t;
  ASSERT_TRUE(eventually([&] {
    t = f.task(id);
    return t.value("state", "") != "pending";
  })) << t.dump();
  EXPECT_EQ(t, (json{{"state", "done"}, {"count", 1}, {"dropped", 0}}));
  auto m = f.memory_with("We deploy with make ship");
  EXPECT_EQ(m.value("status", ""), "proposed") << m.dump();
  EXPECT_EQ(m.value("origin", ""), "suggest") << m.dump();

  const std::string nothing = f.suggest("t1");
  EXPECT_EQ(f.task(nothing), (json{{"state", "done"}, {"count", 0}, {"dropped", 0}}));

  f.run("t1", "one more turn");
  f.stop_runner();
  EXPECT_EQ(f.suggest("t1", 503), "{\"code\":\"runner_unavailable\"}\n");
  EXPECT_EQ(f.suggest("nope", 404), "{\"code\":\"thread_not_found\"}\n");
  EXPECT_EQ(f.task("never").value("status", 0), 404);
}

TEST(MemoryCapture, ALockedDatabaseLeavesTheAnswerWithTheRunnerUntilItIsStored) {
  Capture f;
  ASSERT_FALSE(f.project.empty());
  f.auto_memory(false);
  f.thread("t1");
  f.run("t1", "we deploy with make ship");
  const std::string id = f.suggest("t1");
  f.question(1);

  // Another writer holds the write lock past the server's busy timeout.
  FILE* holder = ::popen(("sqlite3 '" + f.s.db + "'").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  // The holder waits out a write of the server's under way rather than fail to take the lock.
  std::fputs(".timeout 10000\nBEGIN IMMEDIATE;\n", holder);
  std::fflush(holder);
  const std::string probe = "sqlite3 '" + f.s.db + "' 'BEGIN IMMEDIATE; ROLLBACK;' >/dev/null 2>&1";
  ASSERT_TRUE(eventually([&] { return std::system(probe.c_str()) != 0; }, 10s)) << "the lock was not taken";
  f.answer(1, {{"items", {fact("We deploy with make ship", "we deploy with make ship")}}});
  ASSERT_TRUE(f.s.proc->wait_for_stderr("store memory suggestions", 30s)) << f.s.proc->stderr_text();
  EXPECT_EQ(f.task(id).value("state", ""), "pending");
  std::fputs("COMMIT;\n", holder);
  ::pclose(holder);

  json t;
  ASSERT_TRUE(eventually([&] {
    t = f.task(id);
    return t.value("state", "") == "done";
  }, 60s)) << t.dump() << f.runner_log();
  EXPECT_EQ(t.value("count", 0), 1);
  EXPECT_EQ(testing::sql(f.s.db, "SELECT count(*) FROM memories WHERE text = 'We deploy with make ship'"), "1");
}

TEST(MemoryCapture, AnAnswerTheStoreRefusesFailsItsTaskOnceAndItsTurnsAreNotSentAgain) {
  Capture f;
  ASSERT_FALSE(f.project.empty());
  f.auto_memory(false);
  f.thread("t1");
  f.run("t1", "we deploy with make ship");
  const std::string id = f.suggest("t1");
  f.question(1);

  // Fault injection: every memory insert aborts, as a trigger of the
  // schema's own may.
  testing::sql(f.s.db, "CREATE TRIGGER e2e_refuse BEFORE INSERT ON memories BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  f.answer(1, {{"items", {fact("We deploy with make ship", "we deploy with make ship")}}});
  json t;
  ASSERT_TRUE(eventually([&] {
    t = f.task(id);
    return t.value("state", "") != "pending";
  }, 30s)) << t.dump() << f.runner_log();
  EXPECT_EQ(t.value("state", ""), "failed") << t.dump();
  EXPECT_EQ(t.value("error", ""), "store_unavailable") << t.dump();
  testing::sql(f.s.db, "DROP TRIGGER e2e_refuse;");

  EXPECT_EQ(testing::sql(f.s.db, "SELECT count(*) FROM memory_capture_processed"), "1");

  // The next capture of the thread has only the new turn to process; the
  // refused one is at most the processed earlier turn.
  f.run("t1", "we lint with make check");
  const std::string next = f.suggest("t1");
  const std::string asked = f.question(2);
  const auto fresh = asked.find("[New turns]\n");
  ASSERT_NE(fresh, std::string::npos) << asked;
  EXPECT_TRUE(asked.substr(fresh).starts_with("[New turns]\nUser: we lint with make check")) << asked;
  EXPECT_EQ(asked.substr(fresh).find("we deploy with make ship"), std::string::npos) << asked;
  f.answer(2, {{"items", {fact("We lint with make check", "we lint with make check")}}});
  ASSERT_TRUE(eventually([&] {
    t = f.task(next);
    return t.value("state", "") == "done";
  }, 30s)) << t.dump() << f.runner_log();
  EXPECT_EQ(t.value("count", 0), 1) << t.dump();
  // The refused answer was taken, not sent again: one failure in the log
  // and no record of it.
  const std::string log = f.s.proc->stderr_text();
  std::size_t failures = 0;
  for (auto at = log.find("store memory suggestions"); at != std::string::npos;
       at = log.find("store memory suggestions", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 1u) << log;
  EXPECT_EQ(testing::sql(f.s.db, "SELECT count(*) FROM memories WHERE text = 'We deploy with make ship'"), "0");
}

// A server with a scripted runner that reports claude with a cheap model.
struct Scripted {
  TempDir dir;
  StartedServer s;
  std::unique_ptr<testing::ScriptedRunner> runner;
  std::string project;
  int requests = 0;

  Scripted() : s(testing::start_server(MORVALIX_SERVER_BIN, dir)) {
    const std::string repo = dir.path + "/repo";
    write_file(repo + "/AGENTS.md", "- Use tabs\n");
    auto created = s.call("POST", "/v1/projects", json{{"path", repo}, {"name", "repo"}}.dump());
    EXPECT_EQ(created.status / 100, 2) << created.body;
    if (created.status / 100 == 2) project = json::parse(created.body).at("id").get<std::string>();
    runner = std::make_unique<testing::ScriptedRunner>(s.addr, s.token);
    EXPECT_TRUE(runner->ok());
    json claude = {{"binary_path", "/usr/bin/claude"},
                   {"user_mcp", {{"available", json::array()}}},
                   {"user_skills", {{"available", json::array()}}},
                   {"id", "claude"},
                   {"capabilities", json::object()},
                   {"models", json::array({{{"id", "claude-haiku-9"}}})},
                   {"auth", {{"logged_in", true}}}};
    runner->hello("runner-a", json::array({claude}));
    EXPECT_TRUE(runner->next("welcome").has_value());
  }
  // A completed chat run of the thread that ran with claude-opus-run.
  std::string run(const std::string& thread_id, const std::string& text) {
    auto t = s.call("PUT", "/v1/threads/" + thread_id, json{{"project_id", project}, {"provider", "claude"}}.dump());
    EXPECT_EQ(t.status / 100, 2) << t.body;
    json body = {{"client_request_id", "req-" + std::to_string(++requests)}, {"thread_id", thread_id},
                 {"provider", "claude"}, {"text", text}};
    auto started = s.call("POST", "/v1/runs", body.dump());
    EXPECT_EQ(started.status, 202) << started.body;
    if (started.status != 202) return "";
    const std::string run = json::parse(started.body).at("run_id").get<std::string>();
    auto cmd = runner->next("run.start");
    EXPECT_TRUE(cmd.has_value());
    if (!cmd) return run;
    runner->receipt(cmd->at("cid").get<std::string>(), "ok");
    runner->event(testing::runnerEvent(run, thread_id, project, 1, "run.started", {{"model", "claude-opus-run"}}));
    runner->event(testing::runnerEvent(run, thread_id, project, 2, "run.completed", json::object()));
    return run;
  }
  // The next memory.suggest command, receipted.
  json command() {
    auto cmd = runner->next("memory.suggest", 20s);
    EXPECT_TRUE(cmd.has_value()) << s.proc->stderr_text();
    if (!cmd) return json::object();
    runner->receipt(cmd->at("cid").get<std::string>(), "ok");
    return *cmd;
  }
  void answer(const std::string& task, const json& items, const std::string& error = "") {
    json f = {{"kind", "memory.suggestions"}, {"task_id", task}, {"items", items}};
    if (!error.empty()) f["error"] = error;
    runner->frame(f);
  }
  json task(const std::string& id) {
    auto r = s.call("GET", "/v1/memory/tasks/" + id);
    return r.status == 200 ? json::parse(r.body) : json{{"status", r.status}};
  }
};

TEST(MemoryCapture, ErrorAnswersAreRetriedThenTheTaskFails) {
  Scripted f;
  Stream stream(f.s);
  const std::string run = f.run("t1", "we deploy with make ship");
  auto first = f.command();
  const std::string id = first.value("task_id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(first.value("model", ""), "claude-haiku-9");

  auto sent = std::chrono::steady_clock::now();
  f.answer(id, json::array(), "model_invalid");
  auto retry1 = f.command();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms);
  EXPECT_EQ(retry1.value("task_id", ""), id + "-retry-1");
  EXPECT_EQ(retry1.value("model", ""), "claude-opus-run") << "model_invalid falls back to the run's own engine";

  // An answer under the id before the retry is not the task's any more.
  f.answer(id, json::array({fact("We deploy with make ship", "we deploy with make ship")}));
  sent = std::chrono::steady_clock::now();
  f.answer(id + "-retry-1", json::array(), "provider_error");
  auto retry2 = f.command();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1900ms);
  EXPECT_EQ(retry2.value("task_id", ""), id + "-retry-2");
  EXPECT_EQ(f.task(id).value("state", ""), "pending");
  f.answer(id + "-retry-2", json::array(), "provider_error");

  const std::string event = "\"event_id\":\"srv:" + run + ":memory_suggestion_failed\"";
  const std::string events = stream.until(event);
  const auto at = events.find(event);
  ASSERT_NE(at, std::string::npos) << events;
  EXPECT_NE(events.substr(at, events.find('\n', at) - at).find(R"("payload":{"code":"memory_suggestion_failed","level":"warn"})"),
            std::string::npos);
  EXPECT_EQ(f.task(id), (json{{"state", "failed"}, {"count", 0}, {"dropped", 0}, {"error", "provider_error"}}));
  EXPECT_EQ(testing::sql(f.s.db, "SELECT count(*) FROM memories"), "0");
}

TEST(MemoryCapture, OneAnswerMeetsEveryCheckInOrderAndStoresFive) {
  Scripted f;
  const std::string text = "we deploy with make ship";
  f.run("t2", text);
  const std::string id = f.command().value("task_id", "");
  ASSERT_FALSE(id.empty());
  // Each refused item names the check that refuses it, in the order of the checks.
  json items = {
      fact("Use tabs", text),                                                  // memory_repo_duplicate
      fact("Push with ghp_0123456789abcdefghijklmnopqrstuvwxyzAB", text),      // memory_secret_detected
      fact("A long quote", std::string(12001, 'q')),                           // quote_not_in_transcript
      fact("A blank quote", "  "),                                             // quote_missing
      fact("Deploys use helm", "we deploy with helm"),                         // quote_not_in_transcript
      fact("Deploys use make", text, "assistant"),                             // quote_not_from_assistant
      fact("Deploy with make", "User: we deploy", "user", "rule"),             // quote_not_from_user
  };
  for (int i = 1; i <= 7; ++i) items.push_back(fact("Deploy fact number " + std::to_string(i), text));
  f.answer(id, items);
  json t;
  ASSERT_TRUE(eventually([&] {
    t = f.task(id);
    return t.value("state", "") != "pending";
  })) << t.dump();
  EXPECT_EQ(t, (json{{"state", "done"}, {"count", 5}, {"dropped", 7}}));
  EXPECT_EQ(testing::sql(f.s.db, "SELECT count(*) FROM memories WHERE text LIKE 'Deploy fact number %'"), "5");
  for (const char* reason : {"memory_repo_duplicate", "memory_secret_detected", "quote_missing",
                             "quote_not_in_transcript", "quote_not_from_assistant", "quote_not_from_user"}) {
    EXPECT_NE(f.s.proc->stderr_text().find(std::string("reason=") + reason), std::string::npos) << reason;
  }
}

TEST(MemoryCapture, CaptureJobsAreListedParkedFirstAndRetried) {
  Scripted f;
  ASSERT_FALSE(f.project.empty());
  const std::string p = f.project;
  // The table's secret check and its time defaults are the server's own SQL
  // functions, which the sqlite3 tool lacks: the rows bring their times and
  // the checks are left to the server.
  testing::sql(f.s.db, "PRAGMA ignore_check_constraints = 1; "
                       "INSERT INTO memory_capture_jobs(id, kind, source_id, project_id, provider, turns, attempts, "
                       "next_attempt_at, created_at) VALUES "
                       "('team:1', 'team', '1', '" + p + "', 'claude', '[]', 7, '2026-01-02T00:00:00.000000Z', "
                       "'2026-01-02T00:00:00.000000Z'), "
                       "('team:2', 'team', '2', '" + p + "', 'claude', '[]', 8, '2026-01-01T00:00:00.000000Z', "
                       "'2026-01-01T00:00:00.000000Z');");
  auto list = f.s.call("GET", "/v1/memory/captures?project_id=" + p);
  ASSERT_EQ(list.status, 200) << list.body;
  auto page = json::parse(list.body);
  ASSERT_EQ(page.at("captures").size(), 2u) << list.body;
  EXPECT_EQ(page.at("captures")[0].value("id", ""), "team:2");
  EXPECT_EQ(page.at("captures")[0].value("parked", false), true);
  EXPECT_EQ(page.at("captures")[1].value("parked", true), false);
  EXPECT_EQ(page.value("offset", -1), 0);
  EXPECT_EQ(page.value("limit", -1), 50);
  EXPECT_FALSE(page.contains("next_offset"));
  for (const std::string& q : {std::string(), "?project_id=" + p + "&limit=0", "?project_id=" + p + "&limit=101",
                              "?project_id=" + p + "&offset=-1"}) {
    auto r = f.s.call("GET", "/v1/memory/captures" + q);
    EXPECT_EQ(r.status, 400) << q << ": " << r.body;
  }
  auto retried = f.s.call("POST", "/v1/memory/captures/team:2/retry?project_id=" + p);
  EXPECT_EQ(retried.status, 204) << retried.body;
  EXPECT_EQ(testing::sql(f.s.db, "SELECT attempts FROM memory_capture_jobs WHERE id = 'team:2'"), "0");
  auto unknown = f.s.call("POST", "/v1/memory/captures/team:9/retry?project_id=" + p);
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(unknown.body, "{\"code\":\"memory_capture_not_found\"}\n");
}

}  // namespace
}  // namespace morvalix::e2e
