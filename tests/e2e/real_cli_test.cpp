// The agent CLIs themselves behind the real server and runner, when they are
// installed ($MORVALIX_REAL_CLAUDE, $MORVALIX_REAL_OPENCODE, else on PATH):
// each started signed out, in an empty home, without a network. What the
// stand-ins cannot prove: that the tools take the command lines the runner
// builds, speak the records it reads, and that a signed-out tool ends a chat
// run or a plan's role run as a sign-in failure instead of hanging. Without
// the tool each test skips, naming why.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <variant>

#include <nlohmann/json.hpp>

#include "tests/e2e/plan_team.h"
#include "tests/e2e/helpers.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/real_claude.h"
#include "tests/support/real_opencode.h"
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
using testing::write_file;
using Clock = std::chrono::steady_clock;

bool terminal(const std::string& type) {
  return type == "run.completed" || type == "run.failed" || type == "run.cancelled" || type == "run.unknown";
}

json payload(const json& e) {
  const auto& p = e.at("payload");
  return p.is_string() ? json::parse(p.get<std::string>(), nullptr, false) : p;
}

std::vector<json> history(const StartedServer& s, const std::string& thread) { return thread_history(s, thread); }

// The processes of this user whose environment holds `needle` (the tool's
// own HOME, which the wrapper gives it and every child inherits).
std::vector<pid_t> processes_with(const std::string& needle) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const pid_t pid = std::stoi(name);
    if (env.find(needle) != std::string::npos && !testing::process_ended(pid)) out.push_back(pid);
  }
  return out;
}

// A server and a runner whose one agent CLI is the installed tool behind its
// wrapper; the other providers point at nothing. TMPDIR is a folder of the
// test's own, so what the runner leaves there can be counted.
struct RealCli {
  TempDir dir, bin, home;
  std::string project_dir, project, tmp;
  StartedServer s;
  std::unique_ptr<Process> runner;

  RealCli(const std::string& provider, const std::string& wrapper) {
    project_dir = dir.path + "/proj";
    tmp = dir.path + "/tmp";
    fs::create_directories(project_dir);
    fs::create_directories(tmp);
    fs::create_directories(dir.path + "/ws");
    const std::string git = "cd '" + project_dir +
                            "' && git init -q -b main && GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@e GIT_COMMITTER_NAME=t "
                            "GIT_COMMITTER_EMAIL=t@e git commit -q --allow-empty -m init";
    EXPECT_EQ(std::system(git.c_str()), 0);
    s = testing::start_server(MORVALIX_SERVER_BIN, dir);
    // Automatic memory capture would start runs of its own after each chat run.
    auto memory = s.call("PUT", "/v1/settings/memory", R"({"auto":false,"budget_chars":12000})");
    EXPECT_EQ(memory.status, 200) << memory.body;
    testing::Env env = {
        {"XDG_CONFIG_HOME", dir.path},
        {"MORVALIX_WORKSPACE", dir.path + "/ws"},
        {"MORVALIX_CLAUDE_BIN", dir.path + "/no-claude"},
        {"MORVALIX_CODEX_BIN", dir.path + "/no-codex"},
        {"MORVALIX_OPENCODE_BIN", dir.path + "/no-opencode"},
        {"TMPDIR", tmp},
    };
    env[provider == "claude" ? "MORVALIX_CLAUDE_BIN" : "MORVALIX_OPENCODE_BIN"] = wrapper;
    runner = std::make_unique<Process>(MORVALIX_RUNNER_BIN, env);
  }
  ~RealCli() { stop(); }

  void stop() {
    if (runner) {
      runner->signal(SIGTERM);
      runner->wait(20s);
      runner.reset();
    }
    if (s.proc) {
      s.proc->signal(SIGTERM);
      s.proc->wait(20s);
    }
  }

  std::string log() const { return runner ? runner->stderr_text() : ""; }

  json provider(const std::string& id) {
    auto r = s.call("GET", "/v1/providers");
    if (r.status != 200) return nullptr;
    for (const auto& p : json::parse(r.body, nullptr, false).value("providers", json::array())) {
      if (p.value("id", "") == id) return p;
    }
    return nullptr;
  }

  void add_project(const std::string& provider) {
    auto created = s.call("POST", "/v1/projects", json{{"path", project_dir}, {"provider", provider}}.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    project = json::parse(created.body).at("id").get<std::string>();
  }

  // Starts a chat run on a new thread; its run id, empty when refused.
  std::string start(const std::string& provider, const std::string& thread, const std::string& access) {
    json put = {{"project_id", project}, {"provider", provider}, {"title", "e2e " + thread}, {"access", access}};
    auto t = s.call("PUT", "/v1/threads/" + thread, put.dump());
    EXPECT_EQ(t.status / 100, 2) << t.body;
    json body = {{"client_request_id", "req-" + thread}, {"thread_id", thread}, {"provider", provider},
                 {"text", "Say hello."}};
    auto started = s.call("POST", "/v1/runs", body.dump());
    EXPECT_EQ(started.status, 202) << started.body;
    return started.status == 202 ? json::parse(started.body).at("run_id").get<std::string>() : "";
  }

  // The run's events up to and with its terminal one (all of them so far
  // when none came within `limit`).
  std::vector<json> events(const std::string& thread, const std::string& run, std::chrono::milliseconds limit) {
    std::vector<json> got;
    eventually(
        [&] {
          got.clear();
          for (auto& e : history(s, thread)) {
            if (e.value("run_id", "") != run) continue;
            got.push_back(e);
            if (terminal(e.value("type", ""))) return true;
          }
          return false;
        },
        limit);
    return got;
  }
};

std::string dump(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events) out += e.dump() + "\n";
  return out;
}

// ---- Claude Code ----

// Signed out, every chat access the runner builds a command line for is one
// the tool takes: it starts, reports its session, and the run fails as a
// sign-in failure within seconds. The runner names the tool it found.
TEST(RealClaudeE2E, SignedOutChatRunsFailAsSignInFailures) {
  TempDir wrapper_dir, home;
  auto found = testing::real_claude(wrapper_dir.path, home.path);
  if (auto* missing = std::get_if<testing::RealClaudeMissing>(&found)) GTEST_SKIP() << missing->why;
  const std::string wrapper = std::get<std::string>(found);
  RealCli c("claude", wrapper);
  ASSERT_TRUE(eventually([&] { return c.provider("claude").is_object(); }, 60s)) << c.log();
  // "runner: claude 2.1.0 (/path/to/claude)": a version, then the path found.
  const std::string prefix = "runner: claude ";
  std::vector<std::string> named;
  std::istringstream lines(c.log());
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with(prefix) && l.ends_with(" (" + wrapper + ")")) named.push_back(l.substr(prefix.size()));
  }
  ASSERT_EQ(named.size(), 1u) << c.log();
  EXPECT_EQ(named[0].find_first_of("0123456789"), 0u) << named[0];
  EXPECT_EQ(c.provider("claude").at("auth").value("logged_in", true), false) << c.provider("claude").dump();
  c.add_project("claude");

  for (const std::string access : {"ask", "auto", "full"}) {
    SCOPED_TRACE("access " + access);
    const std::string thread = "t-" + access;
    const auto began = Clock::now();
    const std::string run = c.start("claude", thread, access);
    ASSERT_FALSE(run.empty());
    const auto events = c.events(thread, run, 15s);
    EXPECT_LT(Clock::now() - began, 15s);
    ASSERT_FALSE(events.empty()) << c.log();
    EXPECT_EQ(events.back().value("type", ""), "run.failed") << dump(events) << c.log();
    EXPECT_EQ(payload(events.back()).value("code", ""), "auth_failed") << dump(events);
    const std::string all = dump(events);
    // The tool's first record (its init) was read: the run started with the
    // session and the model the tool named.
    const auto started = std::find_if(events.begin(), events.end(),
                                      [](const json& e) { return e.value("type", "") == "run.started"; });
    ASSERT_NE(started, events.end()) << all;
    EXPECT_EQ(payload(*started).value("provider_session_id", "").size(), 36u) << started->dump();
    EXPECT_FALSE(payload(*started).value("model", "").empty()) << started->dump();
    EXPECT_TRUE(payload(*started).contains("setup")) << started->dump();
    EXPECT_EQ(all.find("unknown option"), std::string::npos) << all;
    EXPECT_EQ(all.find("invalid_frame"), std::string::npos) << all;
  }
  EXPECT_EQ(c.log().find("unknown option"), std::string::npos) << c.log();
  c.stop();
  EXPECT_TRUE(eventually([&] { return processes_with("HOME=" + home.path).empty(); }, 10s))
      << json(processes_with("HOME=" + home.path)).dump();
}

// A plan whose role run goes to the signed-out tool (the rest of the team to
// the stand-in, which writes the brief and the plan) stops at the sign-in
// decision for claude, offering to retry or stop. The routing wrapper hands
// the tool the runner's exact command line.
TEST(RealClaudeE2E, APlanWhoseRoleRunIsSignedOutStopsAtTheSignInDecision) {
  TempDir wrapper_dir, home;
  auto found = testing::real_claude(wrapper_dir.path, home.path);
  if (auto* missing = std::get_if<testing::RealClaudeMissing>(&found)) GTEST_SKIP() << missing->why;
  const std::string real = std::get<std::string>(found);

  struct Case {
    std::string name, marker, permission, thread_access;
  };
  const std::vector<Case> cases = {
      {"the analyst, read only", "analyst.contract.v", ""},
      {"the developer, edits", "developer.contract.v", "edits"},
      {"the developer, full", "developer.contract.v", "full"},
      // "auto" on a full developer: it approves its own commands in the tool's sandbox.
      {"the developer, in its sandbox", "developer.contract.v", "full", "auto"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Team t(false, standin_path());
    // The runner finds this `claude` first: the role's runs go to the real
    // tool, every other to the stand-in.
    TempDir route;
    const std::string claude = route.path + "/claude";
    const std::string routed = route.path + "/routed";
    std::ofstream(claude) << "#!/bin/sh\ncase \"$*\" in *" << k.marker << "*) printf '%s\\n' \"$*\" >>'" << routed
                          << "'; exec '" << real << "' \"$@\";; esac\nexec '" << MORVALIX_STANDIN_PATH
                          << "/claude' \"$@\"\n";
    fs::permissions(claude, fs::perms::owner_all);
    t.runner = std::make_unique<testing::StandinRunner>(t.s, t.dir.path, t.standin, MORVALIX_RUNNER_BIN,
                                                        route.path + ":" + MORVALIX_STANDIN_PATH);
    if (!k.permission.empty()) {
      t.change_team([&](json& team) {
        for (auto& w : team["workers"]) {
          if (w.value("role", "") == "developer") w["permission"] = k.permission;
        }
      });
    }
    t.answer_brief();
    auto [agent, id] = t.ready_plan("c1", 1, {task("T1")});
    if (!k.thread_access.empty()) {
      auto patched = t.s.call("PATCH", "/v1/threads/" + agent, json{{"access", k.thread_access}}.dump());
      ASSERT_EQ(patched.status, 200) << patched.body;
    }
    ASSERT_EQ(t.s.call("POST", "/v1/plans/" + id + "/start").status, 200);
    const json plan = t.wait_status(agent, "blocked", 120s);
    const json decision = plan.value("work", json::object()).value("decision", json::object());
    EXPECT_EQ(decision.value("category", ""), "auth") << plan.dump() << t.diagnostics();
    EXPECT_EQ(decision.value("provider", ""), "claude") << decision.dump();
    EXPECT_EQ(decision.value("options", json()), json({"retry", "stop"})) << decision.dump();
    EXPECT_NE(decision.value("detail", "").find("auth_failed"), std::string::npos) << decision.dump();
    // The role's run was the tool's: the stand-in never saw one.
    EXPECT_EQ(t.runs_of(k.marker), std::vector<int>{}) << t.role_runs();
    const std::string args = testing::read_file(routed);
    ASSERT_FALSE(args.empty());
    // Only the self-approving developer runs in the tool's sandbox, which it
    // must not run without.
    EXPECT_EQ(args.find(R"("failIfUnavailable":true)") != std::string::npos, k.thread_access == "auto") << args;
    EXPECT_EQ(t.runner_log().find("unknown option"), std::string::npos) << t.runner_log();
    t.stop_runner();
    EXPECT_TRUE(eventually([&] { return processes_with("HOME=" + home.path).empty(); }, 10s))
        << json(processes_with("HOME=" + home.path)).dump();
  }
}

// ---- opencode ----

// Signed out and offline, opencode is listed: with its models (its first
// probe may time out while it starts; the runner's retry lists them), or
// signed out without any when it refuses the probe's session. A chat run on
// it ends, and nothing of the tool's is left behind: no process, no probe's
// scratch folder.
TEST(RealOpencodeE2E, ListedAndAChatRunEndsLeavingNothingBehind) {
  TempDir wrapper_dir, home;
  auto found = testing::real_opencode(wrapper_dir.path, home.path);
  if (auto* missing = std::get_if<testing::RealOpencodeMissing>(&found)) GTEST_SKIP() << missing->why;
  RealCli c("opencode", std::get<std::string>(found));
  auto models = [&] {
    const json p = c.provider("opencode");
    return p.is_object() ? p.value("models", json::array()) : json::array();
  };
  // Offline, the tool may refuse the session the probe asks for: then it
  // is listed signed out, with no models, and the log names the code.
  const std::string refused = "runner: opencode session refused (";
  ASSERT_TRUE(eventually([&] { return !models().empty() || c.log().find(refused) != std::string::npos; }, 120s))
      << c.provider("opencode").dump() << "\n" << c.log();
  const std::string log = c.log();
  if (log.find("runner: opencode probe timed out") != std::string::npos) {
    // A slow first start: only the session step may time out, and the
    // runner's own retry is what probed it again.
    EXPECT_NE(log.find("runner: opencode probe timed out (session_new)"), std::string::npos) << log;
    EXPECT_NE(log.find("runner: an agent probe timed out; detecting again"), std::string::npos) << log;
  }
  std::string refusal;
  if (const auto at = log.find(refused); at != std::string::npos) {
    const auto from = at + refused.size();
    refusal = log.substr(from, log.find(')', from) - from);
  }
  ASSERT_TRUE(eventually([&] { return c.provider("opencode").is_object(); }, 10s)) << c.log();
  if (models().empty()) {
    EXPECT_FALSE(refusal.empty()) << log;
    EXPECT_EQ(c.provider("opencode").at("auth").value("logged_in", true), false) << c.provider("opencode").dump();
  }
  for (const auto& m : models()) EXPECT_FALSE(m.value("id", "").empty()) << m.dump();

  c.add_project("opencode");
  const std::string run = c.start("opencode", "t1", "ask");
  ASSERT_FALSE(run.empty());
  const auto events = c.events("t1", run, 120s);
  ASSERT_FALSE(events.empty()) << c.log();
  const json last = events.back();
  const std::string type = last.value("type", ""), code = payload(last).value("code", "");
  // The run ends: done, or failed as signed out, or (a session the tool
  // refused the probe) failed with the same refusal, never left hanging.
  EXPECT_TRUE(type == "run.completed" || (type == "run.failed" && code == "auth_required") ||
              (type == "run.failed" && !refusal.empty() && code == refusal))
      << dump(events) << c.log();

  c.stop();
  EXPECT_TRUE(eventually([&] { return processes_with("HOME=" + home.path).empty(); }, 10s))
      << json(processes_with("HOME=" + home.path)).dump();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(c.tmp)) {
    if (e.path().filename().string().find("acp-probe-") != std::string::npos) left.push_back(e.path().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace morvalix::e2e
