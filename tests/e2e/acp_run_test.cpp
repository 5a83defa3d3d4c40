// The ACP agents through the real programs: a server, a runner whose
// `opencode` is the stand-in agent (tests/support/standin/acp, through
// MORVALIX_OPENCODE_BIN), and the HTTP routes a user drives: the provider
// list from the probe, and a chat run with its MCP call and its approval.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/helpers.h"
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

std::vector<json> history(const StartedServer& s, const std::string& thread) { return thread_history(s, thread); }

json payload(const json& e) {
  const auto& p = e.at("payload");
  return p.is_string() ? json::parse(p.get<std::string>()) : p;
}

struct Opencode {
  TempDir dir;
  std::string standin, project_dir, project;
  StartedServer s;
  std::unique_ptr<Process> runner;

  // listed: wait until the probe has listed the agent, then add the project.
  explicit Opencode(const std::function<void(Opencode&)>& before = {}, bool listed = true) {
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
    if (!listed) return;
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
  // The n-th start's input lines as JSON.
  std::vector<json> input(int n) const {
    std::vector<json> out;
    std::istringstream in(run_file(n, "input"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
    }
    return out;
  }
  static json params(const std::vector<json>& lines, const std::string& method) {
    for (const auto& m : lines) {
      if (m.value("method", "") == method) return m.value("params", json());
    }
    return nullptr;
  }

  void thread(const std::string& id, const std::string& access = "ask") {
    json put = {{"project_id", project}, {"provider", "opencode"}, {"title", "e2e " + id}, {"access", access}};
    auto t = s.call("PUT", "/v1/threads/" + id, put.dump());
    ASSERT_EQ(t.status / 100, 2) << t.body;
  }
  std::string upload(const std::string& thread, const std::string& name, const std::string& bytes,
                     const std::string& mime) {
    auto up = s.call("POST", "/v1/threads/" + thread + "/attachments?name=" + name, bytes, {{"Content-Type", mime}});
    EXPECT_EQ(up.status, 201) << up.body;
    return up.status == 201 ? json::parse(up.body).at("id").get<std::string>() : "";
  }
  testing::Response start(const std::string& thread, const std::string& request, const std::string& text,
                          const std::vector<std::string>& attachments = {}) {
    json body = {{"client_request_id", request}, {"thread_id", thread}, {"provider", "opencode"}, {"text", text}};
    if (!attachments.empty()) body["attachment_ids"] = attachments;
    return s.call("POST", "/v1/runs", body.dump());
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

// The agent asks, then stops reading: the user's answer cannot reach it, so
// the run says so and never reports it resolved.
TEST(AcpE2E, AnAnswerTheAgentNeverGetsIsUndelivered) {
  Opencode c([](Opencode& c) {
    c.set("turn.json", R"([
      {"permission":{"id":7,"close_input":true,
                     "toolCall":{"toolCallId":"t1","title":"run ls","kind":"execute","rawInput":{"command":"ls"}},
                     "options":[{"optionId":"once","kind":"allow_once"},{"optionId":"no","kind":"reject_once"}]}}])");
  });
  json put = {{"project_id", c.project}, {"provider", "opencode"}, {"title", "e2e"}, {"access", "ask"}};
  ASSERT_EQ(c.s.call("PUT", "/v1/threads/t1", put.dump()).status / 100, 2);
  json body = {{"client_request_id", "q1"}, {"thread_id", "t1"}, {"provider", "opencode"}, {"text", "hello"}};
  auto started = c.s.call("POST", "/v1/runs", body.dump());
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string run = json::parse(started.body).at("run_id").get<std::string>();
  auto seen = [&](const std::string& type) {
    for (auto& e : history(c.s, "t1")) {
      if (e.value("run_id", "") == run && e.value("type", "") == type) return std::optional<json>(e);
    }
    return std::optional<json>();
  };
  ASSERT_TRUE(eventually([&] { return seen("permission.required").has_value(); }, 30s)) << c.runner->stderr_text();
  // The run is the probe's successor: the stand-in's second start.
  ASSERT_TRUE(eventually([&] { return fs::exists(c.standin + "/acp-runs/2/input-closed"); }));
  auto answered = c.s.call("POST", "/v1/runs/" + run + "/permissions/7", R"({"decision":"allow"})");
  EXPECT_EQ(answered.status / 100, 2) << answered.body;
  ASSERT_TRUE(eventually([&] { return seen("diagnostic").has_value(); }, 30s)) << c.runner->stderr_text();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(payload(*seen("diagnostic")).value("code", ""), "permission_undelivered");
  EXPECT_FALSE(seen("permission.resolved"));

  EXPECT_EQ(c.s.call("POST", "/v1/runs/" + run + "/cancel").status / 100, 2);
  const auto events = c.events("t1", run);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("type", ""), "run.cancelled") << events.back().dump();
  EXPECT_FALSE(seen("permission.resolved"));
}

// A runner stopped while it probes an agent that never answers ends at once:
// the agent and its forked child are killed and reaped, the scratch folder
// goes, and the stop does not wait out the probe's 15 s.
TEST(AcpE2E, RunnerStopEndsAProbeInFlight) {
  Opencode c([](Opencode& c) { c.set("no_initialize", ""); }, false);
  ASSERT_TRUE(eventually([&] { return !c.run_file(1, "child").empty(); }, 10s)) << c.runner->stderr_text();
  const pid_t child = std::stoi(c.run_file(1, "child"));
  std::error_code ec;
  // The forked child works in the agent's folder: the probe's scratch folder.
  const fs::path scratch = fs::read_symlink("/proc/" + std::to_string(child) + "/cwd", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_NE(scratch.filename().string().find("acp-probe-"), std::string::npos) << scratch;
  const auto t0 = std::chrono::steady_clock::now();
  c.runner->signal(SIGTERM);
  EXPECT_TRUE(c.runner->wait(10s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(eventually([&] { return testing::process_ended(child); }, 5s)) << "the agent's child outlived the runner";
  EXPECT_FALSE(fs::exists(scratch)) << scratch;
  EXPECT_EQ(c.runner->stderr_text().find("probe timed out"), std::string::npos) << c.runner->stderr_text();
  c.runner.reset();
}

// An agent whose first probe timed out is listed without models, and the
// runner's own check probes it again: once it answers, its models are listed
// without any refresh from the server.
TEST(AcpE2E, TimedOutProbeIsRetriedUntilTheAgentAnswers) {
  // Nothing here asks the server for a refresh: the runner detects again by itself.
  // Every start stays silent until the test has seen the agent listed without
  // models: a retry answering first would list them before the test looks.
  Opencode c([](Opencode& c) { c.set("no_initialize", ""); }, false);
  ASSERT_TRUE(eventually([&] { return !c.run_file(1, "child").empty(); }, 10s)) << c.runner->stderr_text();
  const pid_t child = std::stoi(c.run_file(1, "child"));
  std::error_code ec;
  const fs::path scratch = fs::read_symlink("/proc/" + std::to_string(child) + "/cwd", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(c.runner->wait_for_stderr("runner: opencode probe timed out (initialize)", 30s)) << c.runner->stderr_text();
  // Nothing of the probe is left: the agent's forked child and the scratch
  // folder went with it, and the agent is listed without models.
  EXPECT_TRUE(eventually([&] { return testing::process_ended(child); }, 5s)) << "the agent's child outlived its probe";
  // The runner removes the folder once the child is reaped, a moment after.
  EXPECT_TRUE(eventually([&] { return !fs::exists(scratch); }, 5s)) << scratch;
  ASSERT_TRUE(eventually([&] { return c.provider().is_object(); }, 10s)) << c.runner->stderr_text();
  EXPECT_EQ(c.provider().value("models", json::array()), json::array()) << c.provider().dump();
  // From here only the first start is silent: the next probe is answered (one
  // retry already under way stays silent and times out, and the one after answers).
  // The runner retries once at once and then at its minute check, so when the
  // retry under way was silent the answer comes with the check after it: up to
  // a minute from here, and then a whole detection.
  c.set("no_initialize", "1");
  constexpr auto kRunnerCheck = 60s;
  constexpr auto kDetection = 30s;
  EXPECT_TRUE(eventually([&] { return c.provider().is_object() && !c.provider().value("models", json::array()).empty(); },
                         kRunnerCheck + kDetection))
      << c.runner->stderr_text();
  EXPECT_NE(c.runner->stderr_text().find("runner: an agent probe timed out; detecting again"), std::string::npos);
}

// The server refuses what the agent cannot take before any run starts: a PDF
// always, an image when the agent announces no image prompts.
TEST(AcpE2E, AttachmentsTheAgentCannotTakeAreRefused) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0');
  for (const bool images : {true, false}) {
    SCOPED_TRACE(images ? "images announced" : "no image prompts");
    Opencode c([&](Opencode& c) {
      if (!images) c.set("init.json", R"({"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":true}}})");
    });
    EXPECT_EQ(c.provider().at("capabilities").at("attachments"),
              images ? json::parse(R"(["image","text"])") : json::parse(R"(["text"])"));
    c.thread("t1");
    const std::string pdf = c.upload("t1", "r.pdf", "%PDF-1.4\n%%EOF\n", "application/pdf");
    auto refused = c.start("t1", "q-pdf", "read it", {pdf});
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_NE(refused.body.find("attachment_unsupported"), std::string::npos) << refused.body;
    const std::string image = c.upload("t1", "i.png", png, "image/png");
    auto r = c.start("t1", "q-png", "look", {image});
    if (!images) {
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_NE(r.body.find("attachment_unsupported"), std::string::npos) << r.body;
      continue;
    }
    ASSERT_EQ(r.status, 202) << r.body;
    auto events = c.events("t1", json::parse(r.body).at("run_id").get<std::string>());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("type", ""), "run.completed") << events.back().dump();
    // The image went to the agent as an image block of the prompt.
    const json prompt = Opencode::params(c.input(2), "session/prompt");
    bool image_block = false;
    for (const auto& b : prompt.value("prompt", json::array())) image_block |= b.value("type", "") == "image";
    EXPECT_TRUE(image_block) << prompt.dump();
  }
}

// The user's memory suggestion on an opencode thread is a one-shot question:
// no MCP servers, the "none" permission set, the instructions in the prompt,
// and a permission request refused at once without asking anyone.
TEST(AcpE2E, MemorySuggestionOnAnOpencodeThread) {
  Opencode c;
  c.thread("t1");
  // Plain words, which no capture picks up by itself: only the suggestion asks.
  auto started = c.start("t1", "q1", "we deploy with make ship");
  ASSERT_EQ(started.status, 202) << started.body;
  auto chat = c.events("t1", json::parse(started.body).at("run_id").get<std::string>());
  ASSERT_FALSE(chat.empty());
  ASSERT_EQ(chat.back().value("type", ""), "run.completed") << chat.back().dump();

  const json item = {{"op", "add"},           {"kind", "fact"},  {"text", "We deploy with make ship"},
                     {"scope", "project"},    {"from", "user"},  {"quote", "we deploy with make ship"}};
  const json reply = {{"items", json::array({item})}};
  json turn = json::array();
  turn.push_back({{"permission",
                   {{"id", 9},
                    {"toolCall", {{"toolCallId", "t9"}, {"title", "run ls"}, {"kind", "execute"},
                                  {"rawInput", {{"command", "ls"}}}}},
                    {"options", json::array({{{"optionId", "yes"}, {"kind", "allow_once"}},
                                             {{"optionId", "no"}, {"kind", "reject_once"}}})}}}});
  turn.push_back({{"update",
                   {{"sessionUpdate", "agent_message_chunk"},
                    {"content", {{"type", "text"}, {"text", "Here you go:\n" + reply.dump()}}}}}});
  turn.push_back({{"stop", "end_turn"}});
  c.set("turn.json", turn.dump());

  auto asked = c.s.call("POST", "/v1/threads/t1/memory/suggest");
  ASSERT_EQ(asked.status, 202) << asked.body;
  const std::string task = json::parse(asked.body).at("task_id").get<std::string>();
  json t;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = c.s.call("GET", "/v1/memory/tasks/" + task);
        t = r.status == 200 ? json::parse(r.body) : json();
        return t.value("state", "pending") != "pending";
      },
      30s))
      << t.dump() << c.runner->stderr_text();
  EXPECT_EQ(t, (json{{"state", "done"}, {"count", 1}, {"dropped", 0}})) << c.runner->stderr_text();

  auto listed = c.s.call("GET", "/v1/memories?project_id=" + c.project);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json memories = json::parse(listed.body).at("memories");
  ASSERT_EQ(memories.size(), 1u) << memories.dump();
  EXPECT_EQ(memories[0].value("status", ""), "proposed");
  EXPECT_EQ(memories[0].value("origin", ""), "suggest");

  // The probe was the first start, the chat run the second, the question the last.
  EXPECT_FALSE(fs::exists(c.standin + "/acp-runs/4"));
  const auto lines = c.input(3);
  EXPECT_EQ(Opencode::params(lines, "session/new").at("mcpServers"), json::array());
  const json env = json::parse(c.run_file(3, "env"));
  EXPECT_EQ(env.value("OPENCODE_CONFIG_CONTENT", ""),
            R"({"autoupdate":false,"permission":{"bash":"deny","edit":"deny","external_directory":"deny","webfetch":"ask"},"share":"disabled"})");
  const json prompt = Opencode::params(lines, "session/prompt").at("prompt");
  ASSERT_FALSE(prompt.empty());
  EXPECT_TRUE(prompt.front().value("text", "").starts_with("<instructions>\n")) << prompt.dump();
  const std::string answers = c.run_file(3, "answers");
  EXPECT_NE(answers.find(R"("optionId": "no")"), std::string::npos) << answers;
}

}  // namespace
}  // namespace morvalix::e2e
