// The ACP agents through the real programs: a server, a runner whose
// `opencode` is the stand-in agent (tests/support/standin/acp, through
// MORVALIX_OPENCODE_BIN), and the HTTP routes a user drives: the provider
// list from the probe, and a chat run with its MCP call and its approval.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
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

const std::string kAgent = std::string(MORVALIX_STANDIN_PATH) + "/acp";

std::vector<json> history(const StartedServer& s, const std::string& thread) {
  std::vector<json> out;
  auto r = s.call("GET", "/v1/threads/" + thread + "/history");
  if (r.status != 200) return out;
  std::function<void(const json&)> walk = [&](const json& v) {
    if (v.is_object()) {
      if (v.contains("type") && v.contains("payload") && v.contains("event_id")) {
        out.push_back(v);
        return;
      }
      for (const auto& [k, m] : v.items()) walk(m);
    } else if (v.is_array()) {
      for (const auto& m : v) walk(m);
    }
  };
  walk(json::parse(r.body, nullptr, false));
  return out;
}

json payload(const json& e) {
  const auto& p = e.at("payload");
  return p.is_string() ? json::parse(p.get<std::string>()) : p;
}

struct Opencode {
  TempDir dir;
  std::string standin, project_dir, project;
  StartedServer s;
  std::unique_ptr<Process> runner;

  explicit Opencode(const std::function<void(Opencode&)>& before = {}) {
    standin = dir.path + "/standin";
    project_dir = dir.path + "/proj";
    fs::create_directories(standin);
    fs::create_directories(project_dir);
    const std::string git = "cd '" + project_dir +
                            "' && git init -q -b main && GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@e GIT_COMMITTER_NAME=t "
                            "GIT_COMMITTER_EMAIL=t@e git commit -q --allow-empty -m init";
    EXPECT_EQ(std::system(git.c_str()), 0);
    if (before) before(*this);
    s = testing::start_server(MORVALIX_SERVER_BIN, dir);
    auto memory = s.call("PUT", "/v1/settings/memory", R"({"auto":false,"budget_chars":12000})");
    EXPECT_EQ(memory.status, 200) << memory.body;
    fs::create_directories(dir.path + "/ws");
    runner = std::make_unique<Process>(MORVALIX_RUNNER_BIN, testing::Env{
                                                                {"XDG_CONFIG_HOME", dir.path},
                                                                {"MORVALIX_WORKSPACE", dir.path + "/ws"},
                                                                {"MORVALIX_CLAUDE_BIN", dir.path + "/no-claude"},
                                                                {"MORVALIX_CODEX_BIN", dir.path + "/no-codex"},
                                                                {"MORVALIX_OPENCODE_BIN", kAgent},
                                                                {"MORVALIX_STANDIN_DIR", standin},
                                                            });
    EXPECT_TRUE(eventually([&] { return !provider().is_null(); }, 30s)) << runner->stderr_text();
    auto created = s.call("POST", "/v1/projects", json{{"path", project_dir}, {"provider", "opencode"}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    if (created.status == 201) project = json::parse(created.body).at("id").get<std::string>();
  }
  ~Opencode() {
    if (runner) {
      runner->signal(SIGTERM);
      runner->wait(10s);
    }
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }

  void set(const std::string& name, const std::string& text) { write_file(standin + "/acp/" + name, text); }

  json provider() {
    auto r = s.call("GET", "/v1/providers");
    if (r.status != 200) return nullptr;
    for (const auto& p : json::parse(r.body, nullptr, false).value("providers", json::array())) {
      if (p.value("id", "") == "opencode") return p;
    }
    return nullptr;
  }

  std::vector<json> events(const std::string& thread, const std::string& run) {
    std::vector<json> got;
    eventually(
        [&] {
          got.clear();
          for (auto& e : history(s, thread)) {
            if (e.value("run_id", "") != run) continue;
            got.push_back(e);
            const std::string type = e.value("type", "");
            if (type == "run.completed" || type == "run.failed" || type == "run.cancelled" || type == "run.unknown") {
              return true;
            }
          }
          return false;
        },
        30s);
    return got;
  }

  std::string run_file(int n, const std::string& name) const {
    return read_file(standin + "/acp-runs/" + std::to_string(n) + "/" + name);
  }
};

TEST(AcpE2E, ProbedProviderIsListed) {
  Opencode c;
  const json p = c.provider();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p.at("auth").at("logged_in"), true) << p.dump();
  EXPECT_EQ(p.at("capabilities").at("attachments"), json::parse(R"(["image","text"])")) << p.dump();
  EXPECT_EQ(p.at("capabilities").at("explicit_resume"), true) << p.dump();
  const std::string text = p.dump();
  EXPECT_NE(text.find(R"("id":"prov/big")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("id":"high")"), std::string::npos) << text;
  // The probe's scratch folder went with it.
  const std::string cwd = json::parse(c.run_file(1, "input").substr(c.run_file(1, "input").find('\n') + 1))
                              .at("params").at("cwd").get<std::string>();
  EXPECT_FALSE(fs::exists(cwd)) << cwd;
  EXPECT_NE(c.runner->stderr_text().find("runner: kiro disabled: kiro-cli not found on PATH"), std::string::npos)
      << c.runner->stderr_text();
}

TEST(AcpE2E, ChatRunWithMcpCallAndApproval) {
  Opencode c([](Opencode& c) {
    c.set("turn.json", R"([
      {"mcp":"search_memory"},
      {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"ok"}}},
      {"permission":{"id":7,"toolCall":{"toolCallId":"t1","title":"run ls","kind":"execute","rawInput":{"command":"ls"}},
                     "options":[{"optionId":"once","kind":"allow_once"},{"optionId":"no","kind":"reject_once"}]}},
      {"stop":"end_turn"}])");
  });
  json put = {{"project_id", c.project}, {"provider", "opencode"}, {"title", "e2e"}, {"access", "ask"}};
  auto t = c.s.call("PUT", "/v1/threads/t1", put.dump());
  ASSERT_EQ(t.status / 100, 2) << t.body;
  json body = {{"client_request_id", "q1"}, {"thread_id", "t1"}, {"provider", "opencode"}, {"text", "hello"}};
  auto started = c.s.call("POST", "/v1/runs", body.dump());
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string run = json::parse(started.body).at("run_id").get<std::string>();
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& e : history(c.s, "t1")) {
          if (e.value("type", "") == "permission.required") return true;
        }
        return false;
      },
      30s))
      << c.runner->stderr_text();
  auto answered = c.s.call("POST", "/v1/runs/" + run + "/permissions/7", R"({"decision":"allow"})");
  EXPECT_EQ(answered.status / 100, 2) << answered.body;
  auto events = c.events("t1", run);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("type", ""), "run.completed") << events.back().dump();
  bool saw_started = false;
  for (const auto& e : events) {
    if (e.value("type", "") == "run.started") {
      saw_started = true;
      EXPECT_EQ(payload(e).value("provider", ""), "opencode");
      EXPECT_EQ(payload(e).value("provider_session_id", ""), "s-1");
    }
  }
  EXPECT_TRUE(saw_started);
  // The run is the probe's successor: the stand-in's second start.
  const std::string answers = c.run_file(2, "answers");
  EXPECT_NE(answers.find(R"("optionId": "once")"), std::string::npos) << answers;
  const std::string mcp = c.run_file(2, "mcp");
  EXPECT_NE(mcp.find("\"result\""), std::string::npos) << mcp;
  const std::string input = c.run_file(2, "input");
  EXPECT_NE(input.find("Bearer "), std::string::npos);
}

}  // namespace
}  // namespace morvalix::e2e
