// Codex through the real programs: a server, a runner whose `codex` is the
// stand-in app server (tests/support/standin/codex, through
// MORVALIX_CODEX_BIN), and the HTTP routes a user drives: the provider list,
// a chat run with its approvals, cancel and resume, the failures before and
// during a turn, and the quota read after the runner connects.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "tests/e2e/helpers.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/real_codex.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace morvalix::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Process;
using testing::StartedServer;
using testing::TempDir;
using testing::eventually;
using testing::read_file;
using testing::write_file;
using Clock = std::chrono::steady_clock;

// The default program of each fixture. The test that removes the tool works on a copy, because
// this file serves the other tests too.
const std::string kCodex = std::string(MORVALIX_STANDIN_PATH) + "/codex";


std::vector<json> history(const StartedServer& s, const std::string& thread) { return thread_history(s, thread); }

struct Codex {
  // Declared first and so destroyed last, after the process handles that work inside it.
  TempDir dir;
  std::string standin, project_dir, project;
  StartedServer s;
  std::unique_ptr<Process> runner;
  // start_runner reads this when it builds the environment, so a change takes effect at the next
  // start: set it in the before hook, or stop the runner and start it again.
  std::string program = kCodex;

  // The order matters: directories and repository, the hook, the server, the memory setting, the
  // runner, then the project. Checks here are EXPECT because ASSERT needs a plain return, which a
  // constructor does not allow.
  explicit Codex(const std::function<void(Codex&)>& before = {}) {
    standin = dir.path + "/standin";
    project_dir = dir.path + "/proj";
    fs::create_directories(standin);
    fs::create_directories(project_dir);
    // The name and address come through the environment, so the commit works on a machine without
    // git settings. It is an empty commit, which gives main a first revision.
    const std::string git = "cd '" + project_dir +
                            "' && git init -q -b main && GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@e GIT_COMMITTER_NAME=t "
                            "GIT_COMMITTER_EMAIL=t@e git commit -q --allow-empty -m init";
    EXPECT_EQ(std::system(git.c_str()), 0);
    if (before) before(*this);
    s = testing::start_server(MORVALIX_SERVER_BIN, dir);
    // Automatic memory capture would ask the stand-in questions of its own
    // after each run and take run numbers these tests count on.
    auto memory = s.call("PUT", "/v1/settings/memory", R"({"auto":false,"budget_chars":12000})");
    EXPECT_EQ(memory.status, 200) << memory.body;
    // Returns once the provider list shows codex, or after its time limit, so the project below is
    // normally created with its provider known.
    start_runner();
    // If this fails, project stays empty and the failure above it in the log is the one to look
    // at.
    auto created = s.call("POST", "/v1/projects", json{{"path", project_dir}, {"provider", "codex"}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    if (created.status == 201) project = json::parse(created.body).at("id").get<std::string>();
  }
  ~Codex() {
    // The runner stops while its server is still up. The waits are bounded, so a process that
    // hangs cannot hold up the tests for good.
    if (runner) {
      runner->signal(SIGTERM);
      runner->wait(10s);
    }
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  // Also works while the programs run: a file set between two runs changes what the later one
  // meets. The name may contain a subdirectory, as "turn/1.json" does.
  void set(const std::string& name, const std::string& text) { write_file(standin + "/codex/" + name, text); }

  void start_runner() {
    fs::create_directories(dir.path + "/ws");
    // Replaces any earlier runner, so a test that restarts stops the old one first. The Claude
    // path names a file that is not there, which keeps a Claude installed on the machine out of
    // the provider list.
    runner = std::make_unique<Process>(MORVALIX_RUNNER_BIN, testing::Env{
                                                                {"XDG_CONFIG_HOME", dir.path},
                                                                {"MORVALIX_WORKSPACE", dir.path + "/ws"},
                                                                {"MORVALIX_CLAUDE_BIN", dir.path + "/no-claude"},
                                                                {"MORVALIX_CODEX_BIN", program},
                                                                {"MORVALIX_STANDIN_DIR", standin},
                                                            });
    // Being started is not enough: the runner has to connect and report its tools before a run can
    // go to it. A failed ASSERT leaves this method only, and the caller goes on.
    ASSERT_TRUE(eventually(
        [&] {
          auto r = s.call("GET", "/v1/providers");
          return r.status == 200 && r.body.find("\"codex\"") != std::string::npos;
        },
        30s))
        << runner->stderr_text();
  }

  // Searches the whole answer depth first for an object whose id is "codex", so the tests do not
  // depend on how the list is nested. Null when there is none or when the answer is not JSON.
  json provider() {
    auto r = s.call("GET", "/v1/providers");
    // The lambda calls itself, which needs a named std::function; with auto it could not refer to
    // itself.
    std::function<json(const json&)> find = [&](const json& v) -> json {
      if (v.is_object()) {
        // The json default keeps value() from converting, so an id that is not a string compares
        // unequal instead of throwing.
        if (v.value("id", json()) == "codex") return v;
        for (const auto& [k, m] : v.items()) {
          if (auto f = find(m); !f.is_null()) return f;
        }
      } else if (v.is_array()) {
        for (const auto& m : v) {
          if (auto f = find(m); !f.is_null()) return f;
        }
      }
      return nullptr;
    };
    return find(json::parse(r.body, nullptr, false));
  }

  // An empty access leaves the field out of the request and so leaves the choice to the server.
  void thread(const std::string& id, const std::string& access = "ask") {
    json put = {{"project_id", project}, {"provider", "codex"}, {"title", "e2e " + id}};
    if (!access.empty()) put["access"] = access;
    auto r = s.call("PUT", "/v1/threads/" + id, put.dump());
    ASSERT_EQ(r.status / 100, 2) << r.body;
  }

  std::string start(const std::string& thread, const std::string& request, json extra = json::object()) {
    json body = {{"client_request_id", request}, {"thread_id", thread}, {"provider", "codex"}, {"text", "hello"}};
    // Fields in extra replace those of the same name above and add the others.
    body.update(extra);
    auto r = s.call("POST", "/v1/runs", body.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    // An empty id marks a refused run; the check above has already recorded the failure.
    return r.status == 202 ? json::parse(r.body).at("run_id").get<std::string>() : "";
  }

  // The run's events up to and including its terminal one.
  std::vector<json> events(const std::string& thread, const std::string& run, std::chrono::milliseconds limit = 30s,
                           const std::string& until = "") {
    // When the limit passes, the events seen so far are returned without an error, so callers
    // check that the list is not empty or that its last event is the one they want.
    std::vector<json> got;
    eventually(
        [&] {
          // Each poll reads the whole history again, so without the clear every event would be
          // listed once per poll.
          got.clear();
          bool end = false;
          for (auto& e : history(s, thread)) {
            if (e.value("run_id", "") != run) continue;
            const std::string type = e.value("type", "");
            // The server's own record of the start is not the adapter's.
            if (type == "run.accepted") continue;
            got.push_back(e);
            // A given until replaces the terminal types: a run that ends without that event is
            // waited for until the limit. The loop does not stop at the match, so events already
            // stored after it are returned too.
            if (until.empty() ? (type == "run.completed" || type == "run.failed" || type == "run.cancelled" ||
                                 type == "run.unknown")
                              : type == until) {
              end = true;
            }
          }
          return end;
        },
        limit);
    return got;
  }

  // Runs of the app server are numbered from 1 in the order they start, whichever thread they
  // serve. Each has its own directory with what it was sent and how it was called.
  std::string run_file(int n, const std::string& name) const {
    return read_file(standin + "/codex-runs/" + std::to_string(n) + "/" + name);
  }
  // One JSON message per line, in the order the app server received them. A line that does not
  // parse throws and fails the test.
  std::vector<json> input(int n) const {
    std::vector<json> out;
    std::istringstream in(run_file(n, "input"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
};

std::vector<std::string> types(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    out.push_back(e.value("type", ""));
  }
  return out;
}

// Takes a payload stored as an object as well as one stored as JSON text. An event without a
// payload throws.
json payload(const json& e) {
  const auto& p = e.at("payload");
  return p.is_string() ? json::parse(p.get<std::string>()) : p;
}

// The pointer leads into the given vector, so the vector must outlive it: keep the events in a
// variable and do not pass a temporary.
const json* first(const std::vector<json>& events, const std::string& type) {
  for (const auto& e : events) {
    if (e.value("type", "") == type) return &e;
  }
  return nullptr;
}

TEST(CodexE2E, ProvidersListSignInModelsServersAndSkills) {
  Codex c([](Codex& c) {
    c.set("mcp.json", R"([{"name":"docs","enabled":true,"transport":{"type":"streamable_http"}}])");
    c.set("skills.json", R"({"data":[{"errors":[],"skills":[{"name":"deploy","description":"Ships","path":"/s/d/SKILL.md","scope":"user"}]}]})");
  });
  const json p = c.provider();
  ASSERT_TRUE(p.is_object()) << c.s.call("GET", "/v1/providers").body;
  // dump() writes no spaces, so one key and its value can be searched for as plain text, wherever
  // they sit in the entry.
  const std::string text = p.dump();
  EXPECT_NE(text.find(R"("logged_in":true)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("method":"ChatGPT")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("id":"gpt-5")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("id":"low")"), std::string::npos) << text;
  EXPECT_EQ(text.find(R"("secret")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("name":"docs")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("name":"deploy")"), std::string::npos) << text;
}

TEST(CodexE2E, SignedOutToolHasNoModelsAndNoQuotaReads) {
  Codex c([](Codex& c) {
    // Two separate replies: the sign-in state ends up in the provider list, while the listing
    // error is expected in the runner's log.
    c.set("login", "Not logged in");
    c.set("model_error", "model listing broke");
  });
  const std::string text = c.provider().dump();
  EXPECT_NE(text.find(R"("logged_in":false)"), std::string::npos) << text;
  EXPECT_EQ(text.find(R"("gpt-5")"), std::string::npos) << text;
  EXPECT_TRUE(c.runner->wait_for_stderr("runner[codex catalog error]: model/list: model listing broke", 5s))
      << c.runner->stderr_text();
  // Something that must not happen cannot be polled for, so a wrongly started quota read gets half
  // a second to leave its file.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(c.standin + "/account-reads"));
}

TEST(CodexE2E, ChatRunApprovalsAndResume) {
  Codex c([](Codex& c) {
    // The script for the first run. Request 12 is an approval the user has to answer, and request
    // 13 has a method the runner does not know. The later runs in this test have no script of
    // their own.
    c.set("turn/1.json", R"([
      {"notify":"item/started","params":{"item":{"type":"agentMessage","id":"i1"}}},
      {"notify":"item/agentMessage/delta","params":{"itemId":"i1","delta":"Hel"}},
      {"request":"item/commandExecution/requestApproval","id":12,"params":{"itemId":"c1","command":"make"}},
      {"request":"foo/bar","id":13,"params":{}},
      {"notify":"item/completed","params":{"item":{"type":"agentMessage","id":"i1","text":"Hello"}}},
      {"notify":"item/started","params":{"item":{"type":"commandExecution","id":"c1","command":"make","cwd":"."}}},
      {"notify":"item/completed","params":{"item":{"type":"commandExecution","id":"c1","command":"make","exitCode":0,"aggregatedOutput":"ok","status":"completed"}}},
      {"notify":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"inputTokens":10,"outputTokens":2}}}},
      {"complete":"completed"}])");
  });
  c.thread("t1");
  const auto run = c.start("t1", "req-1");
  ASSERT_FALSE(run.empty());
  // The approval waits for the user.
  auto asked = c.events("t1", run, 30s, "permission.required");
  const json* req = first(asked, "permission.required");
  ASSERT_NE(req, nullptr) << c.runner->stderr_text();
  // The script numbers the request 12; the event carries it as text, and the same text goes into
  // the answer's route.
  EXPECT_EQ(payload(*req).value("request_id", ""), "12");
  EXPECT_EQ(payload(*req).value("tool", ""), "command");
  auto answered = c.s.call("POST", "/v1/runs/" + run + "/permissions/12", R"({"decision":"allow"})");
  EXPECT_EQ(answered.status / 100, 2) << answered.body;

  auto events = c.events("t1", run);
  const auto got = types(events);
  // The second permission.required belongs to foo/bar and has no permission.resolved after it. The
  // agent message closes with its snapshot and message.completed; the command then gets a message
  // of its own around its three tool events.
  const std::vector<std::string> want = {"run.started",        "message.started",     "message.delta",
                                         "permission.required", "permission.resolved", "permission.required",
                                         "message.snapshot",   "message.completed",   "message.started",
                                         "tool.started",       "tool.updated",        "tool.completed",
                                         "message.completed",  "usage.updated",       "run.completed"};
  EXPECT_EQ(got, want) << c.runner->stderr_text();
  // The comparison above is not fatal, so an event may be missing here; the checks on its payload
  // are then left out.
  if (const json* started = first(events, "run.started")) {
    EXPECT_EQ(payload(*started).value("provider", ""), "codex");
    EXPECT_EQ(payload(*started).value("provider_session_id", ""), "th-1");
  }
  if (const json* snap = first(events, "message.snapshot")) {
    EXPECT_EQ(payload(*snap).value("content_revision", 0), 1);
  }
  if (const json* done = first(events, "tool.completed")) {
    EXPECT_EQ(payload(*done)["shell"]["command"], "make");
  }
  // One resolved event for two requests: the user answered 12, and nobody was asked to decide on
  // 13.
  std::vector<json> resolved;
  for (const auto& e : events) {
    if (e.value("type", "") == "permission.resolved") resolved.push_back(payload(e));
  }
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].value("by", ""), "user");
  std::vector<json> required;
  for (const auto& e : events) {
    if (e.value("type", "") == "permission.required") required.push_back(payload(e));
  }
  ASSERT_EQ(required.size(), 2u);
  // The default is true, so a payload without the field fails here as well.
  EXPECT_EQ(required[1].value("supported", true), false);

  // What the app server was sent and how it was started.
  const auto in = c.input(1);
  // The fixed opening of a run. The account is read before a thread is started, which is what lets
  // a signed-out run end early.
  ASSERT_GE(in.size(), 5u);
  EXPECT_EQ(in[0]["method"], "initialize");
  EXPECT_EQ(in[1]["method"], "initialized");
  EXPECT_EQ(in[2]["method"], "account/read");
  EXPECT_EQ(in[3]["method"], "thread/start");
  // What the thread's access "ask" turns into: commands need approval and writing is limited to
  // the workspace.
  EXPECT_EQ(in[3]["params"]["approvalPolicy"], "untrusted");
  EXPECT_EQ(in[3]["params"]["sandbox"], "workspace-write");
  EXPECT_TRUE(in[3]["params"]["developerInstructions"].is_string());
  // Both sides are resolved first, because the temporary directory may be reached through a
  // symbolic link and then the plain paths would differ.
  EXPECT_EQ(fs::canonical(in[3]["params"]["cwd"].get<std::string>()), fs::canonical(c.project_dir));
  EXPECT_EQ(in[4]["method"], "turn/start");
  // The run's id goes along with the turn, which ties the user message at the app server to this
  // run.
  EXPECT_EQ(in[4]["params"]["clientUserMessageId"], run);
  std::vector<json> answers;
  std::istringstream lines(c.run_file(1, "answers"));
  for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
  ASSERT_EQ(answers.size(), 2u);
  // The user's "allow" reaches the tool as "accept".
  EXPECT_EQ(answers[0]["result"], (json{{"decision", "accept"}}));
  // -32601 is JSON-RPC's code for an unknown method. The unknown request gets an error at once
  // instead of being left open, so the turn can go on.
  EXPECT_EQ(answers[1]["error"], (json{{"code", -32601}, {"message", "not supported by morvalix F1"}}));
  const auto args = json::parse(c.run_file(1, "args"));
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[0], "app-server");
  EXPECT_EQ(args[1], "--disable");
  EXPECT_EQ(args[2], "hooks");
  EXPECT_NE(args.dump().find("memories.generate_memories=false"), std::string::npos);

  // The next run on the thread resumes the first thread.
  const auto second = c.start("t1", "req-2");
  auto next = c.events("t1", second);
  EXPECT_EQ(types(next).back(), "run.completed");
  const auto in2 = c.input(2);
  ASSERT_GE(in2.size(), 4u);
  // The fourth message was thread/start in the first run. Here it is thread/resume with the
  // session id that run.started gave then.
  EXPECT_EQ(in2[3]["method"], "thread/resume");
  EXPECT_EQ(in2[3]["params"]["threadId"], "th-1");

  // A resume the app server refuses fails the run with a bounded detail.
  c.set("resume_error", std::string(500, 'r'));
  // The reply set above is 500 characters long and the detail keeps 300 of them, so a long message
  // from the tool cannot fill the event.
  const auto third = c.start("t1", "req-3");
  auto failed = c.events("t1", third);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().value("type", ""), "run.failed");
  EXPECT_EQ(payload(failed.back()).value("code", ""), "resume_failed");
  EXPECT_EQ(payload(failed.back()).value("detail", "").size(), 300u);
}

// A signed-out Codex behind the runner: its first run on thread t1 fails
// for the sign-in within `limit`, before any thread of the app server; the
// run's events.
std::vector<json> signed_out_run(Codex& c, std::chrono::seconds limit) {
  // Shows first that the runner knows the tool is signed out, so the run below is sent to it all
  // the same.
  EXPECT_NE(c.provider().dump().find(R"("logged_in":false)"), std::string::npos) << c.provider().dump();
  c.thread("t1");
  // Taken before the request, so the measured time covers the run's acceptance as well as its
  // failure.
  const auto began = Clock::now();
  const auto run = c.start("t1", "req-1");
  auto events = c.events("t1", run, 30s);
  const auto took = Clock::now() - began;
  EXPECT_LT(took, limit);
  // ASSERT cannot be used in a function that returns a value, so the failure is added by hand and
  // the empty list goes back to the caller.
  if (events.empty()) {
    ADD_FAILURE() << "the run did not end\n" << c.runner->stderr_text();
    return events;
  }
  const json failed = payload(events.back());
  EXPECT_EQ(failed.value("code", ""), "auth_required") << failed.dump();
  EXPECT_NE(failed.value("detail", "").find("not signed in"), std::string::npos) << failed.dump();
  // A run.started would mean that the tool got further than the sign-in check.
  for (const auto& e : events) EXPECT_NE(e.value("type", ""), "run.started");
  return events;
}

TEST(CodexE2E, SignedOutToolFailsTheRunAtOnceAndTheNextRunGoesOn) {
  Codex c([](Codex& c) {
    // Two sources of the sign-in: the login text feeds the provider list, and account.json is what
    // the app server tells a run that asks with account/read.
    c.set("login", "Not logged in");
    c.set("account.json", "null");
  });
  auto events = signed_out_run(c, 5s);
  EXPECT_EQ(types(events), std::vector<std::string>{"run.failed"}) << c.runner->stderr_text();
  std::vector<std::string> methods;
  // Answers to the app server's requests have no method and are passed over.
  for (const auto& m : c.input(1)) {
    if (m.contains("method")) methods.push_back(m["method"]);
  }
  // Nothing follows account/read: neither thread/start nor turn/start was sent.
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "account/read"}));
  // The provider list asks the user to sign in.
  EXPECT_TRUE(eventually([&] { return c.provider().dump().find("auth_required") != std::string::npos; }, 5s))
      << c.provider().dump();

  // Signed in meanwhile: the same runner takes the next run to its end.
  c.set("account.json", R"({"type":"chatgpt"})");
  // The login text still says signed out, so it is the account/read answer that lets this run
  // through. No restart of the runner is needed.
  const auto next = c.start("t1", "req-2");
  events = c.events("t1", next, 30s);
  ASSERT_FALSE(events.empty()) << c.runner->stderr_text();
  EXPECT_EQ(events.back().value("type", ""), "run.completed") << events.back().dump();
  // The run that went through also has to clear the request to sign in from the provider list.
  EXPECT_EQ(c.provider().dump().find("auth_required"), std::string::npos) << c.provider().dump();
}

// The Codex CLI itself behind the runner, when one is installed: signed
// out and without a network, its run fails at once instead of retrying.
TEST(CodexE2E, RealCliSignedOutRunFailsWithinSeconds) {
  // Declared before the fixture and so destroyed after it: the runner uses the program until it is
  // stopped.
  TempDir bin, home;
  auto found = testing::real_codex(bin.path, home.path);
  // The result holds either the program's path or the reason there is none. A machine without the
  // CLI skips the test and shows that reason.
  if (auto* missing = std::get_if<testing::RealCodexMissing>(&found)) GTEST_SKIP() << missing->why;
  // The hook is called inside the constructor, before start_runner reads program, so capturing
  // found by reference is fine.
  Codex c([&](Codex& c) { c.program = std::get<std::string>(found); });
  signed_out_run(c, 15s);
}

// The tool asks, then stops reading: the user's answer is taken but cannot
// reach it, so the run says so and never reports it resolved.
TEST(CodexE2E, AnAnswerTheToolNeverGetsIsUndelivered) {
  Codex c([](Codex& c) {
    c.set("turn.json", R"([
      {"request":"item/commandExecution/requestApproval","id":5,"close_input":true,
       "params":{"itemId":"c1","command":"make"}}])");
  });
  c.thread("t1");
  const auto run = c.start("t1", "req-1");
  ASSERT_FALSE(c.events("t1", run, 30s, "permission.required").empty()) << c.runner->stderr_text();
  ASSERT_TRUE(eventually([&] { return fs::exists(c.standin + "/codex-runs/1/input-closed"); }));
  auto answered = c.s.call("POST", "/v1/runs/" + run + "/permissions/5", R"({"decision":"allow"})");
  // The route reports that the answer was taken. That it could not be delivered is known later and
  // comes as an event of the run.
  EXPECT_EQ(answered.status / 100, 2) << answered.body;
  ASSERT_FALSE(c.events("t1", run, 30s, "diagnostic").empty()) << c.runner->stderr_text();
  // Gives a wrong permission.resolved time to arrive after the diagnostic.
  std::this_thread::sleep_for(1s);
  // The diagnostic is already there, so this returns without using up its second, along with
  // anything stored after it.
  const auto so_far = c.events("t1", run, 1s, "diagnostic");
  const json* told = first(so_far, "diagnostic");
  ASSERT_NE(told, nullptr);
  EXPECT_EQ(payload(*told).value("code", ""), "permission_undelivered") << told->dump();
  EXPECT_EQ(first(so_far, "permission.resolved"), nullptr);

  // The run still ends when it is stopped.
  EXPECT_EQ(c.s.call("POST", "/v1/runs/" + run + "/cancel").status / 100, 2);
  // Reads the run again up to its end, so the check below also covers what the cancel might have
  // added.
  const auto events = c.events("t1", run, 30s);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("type", ""), "run.cancelled") << events.back().dump();
  EXPECT_EQ(first(events, "permission.resolved"), nullptr);
}

TEST(CodexE2E, CancelStopsAnAppServerThatIgnoresIt) {
  Codex c([](Codex& c) {
    c.set("turn.json", R"([
      {"request":"item/commandExecution/requestApproval","id":5,"params":{"itemId":"c1","command":"sleep 99"}},
      {"ignore_interrupt":true}])");
  });
  c.thread("t1");
  const auto run = c.start("t1", "req-1");
  // The cancel has to meet an open approval, because the test also looks at how that request is
  // answered.
  ASSERT_FALSE(c.events("t1", run, 30s, "permission.required").empty());
  // Taken before the request, so the time covers the whole way from the user's cancel to the
  // terminal event.
  const auto cancelled_at = Clock::now();
  auto r = c.s.call("POST", "/v1/runs/" + run + "/cancel");
  EXPECT_EQ(r.status / 100, 2) << r.body;
  auto events = c.events("t1", run, 30s);
  const auto took = Clock::now() - cancelled_at;
  // Counted over all events, because a look at the last one would not show a second terminal event
  // before it.
  int terminals = 0;
  for (const auto& t : types(events)) {
    if (t == "run.completed" || t == "run.failed" || t == "run.cancelled" || t == "run.unknown") ++terminals;
  }
  EXPECT_EQ(terminals, 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("type", ""), "run.cancelled") << events.back().dump();
  // SIGINT at the 5 s deadline is ignored; SIGKILL follows 5 s later.
  EXPECT_GE(took, 9s);
  // The two deadlines add up to about 10 s. The lower bound of 9 s shows that both were waited
  // for, and the upper one leaves room for a slow machine.
  EXPECT_LT(took, 25s);
  std::vector<std::string> methods;
  bool cancel_answer = false;
  for (const auto& m : c.input(1)) {
    if (m.contains("method")) methods.push_back(m["method"]);
    // The runner's own requests are numbered too: only an answer has no method.
    if (!m.contains("method") && m.value("id", json()) == 5) {
      // The open approval is answered with "cancel" and not left hanging, even though the tool
      // ignores the interrupt.
      cancel_answer = m.value("result", json()) == json{{"decision", "cancel"}};
    }
  }
  // The polite way is tried first: the interrupt was sent before any signal.
  EXPECT_NE(std::find(methods.begin(), methods.end(), "turn/interrupt"), methods.end());
  EXPECT_TRUE(cancel_answer);
  // Drained: nothing arrives after the terminal event.
  std::this_thread::sleep_for(300ms);
  // Compares with the list read before the pause; an event written after the terminal one would
  // make this longer.
  EXPECT_EQ(c.events("t1", run, 1s).size(), events.size());
}

TEST(CodexE2E, FailuresBeforeAndDuringTheTurn) {
  Codex c;
  // A PDF is refused by the server: Codex takes images and text only.
  c.thread("t-pdf");
  auto up = c.s.call("POST", "/v1/threads/t-pdf/attachments?name=r.pdf", "%PDF-1.4\n%%EOF\n",
                     {{"Content-Type", "application/pdf"}});
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string attachment = json::parse(up.body).at("id").get<std::string>();
  // Built by hand because start() expects 202. The upload itself is accepted; it is the run with
  // this attachment that is refused, so no run comes of it.
  json body = {{"client_request_id", "req-pdf"}, {"thread_id", "t-pdf"}, {"provider", "codex"}, {"text", "read it"},
               {"attachment_ids", {attachment}}};
  auto refused = c.s.call("POST", "/v1/runs", body.dump());
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_NE(refused.body.find("attachment_unsupported"), std::string::npos);

  // A listed server whose name cannot be an override key.
  c.set("mcp.json", R"([{"name":"a.b","enabled":true}])");
  c.thread("t-mcp");
  auto events = c.events("t-mcp", c.start("t-mcp", "req-mcp"));
  // The whole list: the diagnostic names the cause, the failure follows, and there is no
  // run.started.
  ASSERT_EQ(types(events), (std::vector<std::string>{"diagnostic", "run.failed"}));
  EXPECT_EQ(payload(events[0]).value("code", ""), "user_mcp_unsafe_name");
  EXPECT_EQ(payload(events[1]).value("code", ""), "isolation_failed");
  // Without this reset the runs below would fail on the same server name before they reach their
  // own case.
  c.set("mcp.json", "[]");

  // A usage limit reported by the turn.
  c.set("turn.json", R"([{"error":{"message":"limit reached","codexErrorInfo":"usageLimitExceeded"}}])");
  c.thread("t-quota");
  // turn.json carries no run number, unlike turn/1.json, so this case does not depend on how many
  // app servers ran before it.
  events = c.events("t-quota", c.start("t-quota", "req-quota"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(payload(events.back()).value("code", ""), "quota_exceeded");

  // The tool removed after detection.
  const std::string moved = c.dir.path + "/codex-moved";
  fs::copy_file(kCodex, moved);
  // The runner is given the tool's path at its start, so it has to be stopped and started again to
  // use the copy.
  c.runner->signal(SIGTERM);
  c.runner->wait(10s);
  c.program = moved;
  c.start_runner();
  // start_runner has returned by now, so codex was listed while the file still existed. Removed
  // any earlier, the tool would not be detected and the run would fail for another reason.
  fs::remove(moved);
  c.thread("t-gone");
  events = c.events("t-gone", c.start("t-gone", "req-gone"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("type", ""), "run.failed");
  EXPECT_EQ(payload(events.back()).value("code", ""), "cli_not_found");
}

TEST(CodexE2E, QuotaIsReadSoonAfterTheRunnerConnects) {
  Codex c;
  // A plain connection, because the event stream stays open and the text has to be read while it
  // comes in.
  testing::Conn stream(c.s.addr);
  ASSERT_TRUE(stream.ok());
  stream.send("GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + c.s.token + "\r\n\r\n");
  // Stops at "secondary", the last part of the quota the test waits for, or after 20 s with
  // whatever has arrived.
  std::string text = stream.read_until("secondary", 20s);
  const auto at = text.find("quota.updated");
  ASSERT_NE(at, std::string::npos) << text;
  // Searched from the event's own position, so the same words in earlier text do not count.
  EXPECT_NE(text.find("codex", at), std::string::npos) << text;
  EXPECT_NE(text.find("primary", at), std::string::npos) << text;
  // One read per 15 minutes: no second event follows.
  text = stream.read_until("never-sent", 2s);
  // The first event is part of this text too, so the expected count is one and not zero.
  std::size_t count = 0;
  for (auto p = text.find("quota.updated"); p != std::string::npos; p = text.find("quota.updated", p + 1)) ++count;
  EXPECT_EQ(count, 1u) << text;
}

}  // namespace
}  // namespace morvalix::e2e
