// Agent CLIs in the desktop's terminals against the real morvalix-server: the
// desktop's terminal registry opens a terminal session on the server, starts
// the stand-in claude (tests/support/standin) with the product's MCP server,
// tools and hooks, and revokes the session when the terminal ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/src/terminal/registry.h"
#include "apps/desktop/src/terminal/server/leases.h"
#include "apps/desktop/src/terminal/test_support.h"
#include "server/internal/browser/browsertest/devtools_client.h"
#include "tests/support/http_standin.h"
#include "tests/support/process.h"
#include "tests/support/standin.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

namespace fs = std::filesystem;
namespace term = desktop::terminal;
using namespace std::chrono_literals;
using nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// pred runs at least once, and once more after the last sleep, before the deadline is checked, so
// a condition met during that sleep still counts.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds d = 30s) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The value of name in an `env` listing.
std::string env_value(const std::string& listing, const std::string& name) {
  // The newline in front keeps a longer name with the same ending from matching. In "A=1\nBC=2\n"
  // the name BC is found at 3, and its value starts at 3 + 2 + 2 = 7.
  const auto at = listing.find("\n" + name + "=");
  const auto start = at == std::string::npos ? std::string::npos : at + name.size() + 2;
  // The first variable has no newline before it and needs its own case.
  if (listing.starts_with(name + "=")) return listing.substr(name.size() + 1, listing.find('\n') - name.size() - 1);
  // A variable that is not listed and one with an empty value both give "".
  if (start == std::string::npos) return "";
  return listing.substr(start, listing.find('\n', start) - start);
}

class DesktopAgentTerminals : public ::testing::Test {
 protected:
  // ASSERT cannot be used in a constructor. If the project is not created, project_ stays empty,
  // and the tests check that before anything else.
  DesktopAgentTerminals() : server_(testing::start_server(MORVALIX_SERVER_BIN, dir_)) {
    fs::create_directories(app_);
    fs::create_directories(standin_dir_);
    auto r = server_.call("POST", "/v1/projects", json{{"path", app_}, {"name", "app"}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status == 201) project_ = json::parse(r.body).at("id").get<std::string>();
    // The desktop finds its server through the connection file.
    ::setenv("MORVALIX_CONNECTION_FILE", server_.conn_file.c_str(), 1);
  }
  // The variable belongs to the whole process; left set, it would point later tests at a server
  // that has ended.
  ~DesktopAgentTerminals() override { ::unsetenv("MORVALIX_CONNECTION_FILE"); }

  std::unique_ptr<term::Registry> registry() {
    auto c = term::test::config("/bin/sh", home_.path, root_.path);
    auto base = c.environment;
    // The lambda captures copies, so the registry can call it without reaching back into the
    // fixture.
    c.environment = [base, standins = std::string(MORVALIX_STANDIN_PATH), d = standin_dir_] {
      auto env = base();
      env["PATH"] = standins + ":/usr/bin:/bin";
      env["MORVALIX_STANDIN_DIR"] = d;
      return env;
    };
    // These leases talk to the real server, which is what lets the tests see tokens accepted and
    // then refused.
    c.leases = std::make_shared<term::server::ServerLeases>();
    c.hook_program = (fs::path(MORVALIX_SERVER_BIN).parent_path() / "morvalix-hook").string();
    return std::make_unique<term::Registry>(std::move(c));
  }
  // The stand-in's record folder of the terminal whose program is pid.
  fs::path record(const term::Info& info) const {
    return fs::path(standin_dir_) / "terminal" / std::to_string(info.pid);
  }
  // A probe for a session: the tests expect 200 while its token is valid and 401 once it is
  // revoked.
  int tools_list(const std::string& token) const {
    return testing::request(server_.addr, "POST", "/mcp",
                            {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                            R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")
        .status;
  }

  testing::TempDir dir_;
  testing::TempDir home_;
  testing::TempDir root_;
  // Declared after dir_, which its start needs, and so destroyed before that folder is removed.
  testing::StartedServer server_;
  std::string app_ = dir_.path + "/app";
  std::string standin_dir_ = dir_.path + "/standin";
  std::string project_;
};

TEST_F(DesktopAgentTerminals, ClaudeReachesTheServersToolsAndHooksAndLosesThemAtKill) {
  ASSERT_FALSE(project_.empty());
  auto r = registry();
  auto rec = std::make_shared<term::test::Recorder>();
  auto info = r->spawn({app_, {100, 30}, "claude", project_}, rec);
  ASSERT_TRUE(info) << info.error().message();
  // The record is read after this wait, because slurp cannot tell a file not yet written from an
  // empty one.
  ASSERT_TRUE(rec->saw("working", 60s)) << rec->text();
  const fs::path t = record(*info);

  // tools/list with the session's token lists the terminal tools.
  EXPECT_EQ(slurp(t / "tools_status"), "200");
  const std::string tools = slurp(t / "tools");
  EXPECT_NE(tools.find("\"search_memory\""), std::string::npos) << tools;
  const std::string args = slurp(t / "args");
  // Arguments are recorded one to a line, so the newline makes sure that the argument ends there.
  EXPECT_NE(args.find("--mcp-config\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--allowedTools\n"), std::string::npos) << args;
  EXPECT_NE(args.find("mcp__halvorek__search_memory"), std::string::npos) << args;
  const std::string env = slurp(t / "env");
  const std::string token = env_value(env, "MORVALIX_MCP_TOKEN");
  ASSERT_EQ(token.size(), 26u) << env;
  EXPECT_EQ(env_value(env, "MORVALIX_MCP_URL"), "http://" + server_.addr + "/mcp");
  EXPECT_EQ(env_value(env, "MORVALIX_HOOK_URL"), "http://" + server_.addr + "/v1/terminal-hook");
  EXPECT_NE(env_value(env, "MORVALIX_BROWSER_CDP"), "") << env;
  EXPECT_NE(env_value(env, "MORVALIX_BROWSER_TOKEN"), "") << env;
  // Command lines can be seen in the process list, so the token may travel in the environment but
  // not in an argument, nor in the recorded files.
  EXPECT_EQ(args.find(token), std::string::npos);
  EXPECT_EQ(slurp(t / "files").find(token), std::string::npos);
  const std::string modes = slurp(t / "modes");
  // Two files and two folders, open to their owner alone.
  EXPECT_EQ(term::test::count(modes, "600 "), 2u) << modes;
  EXPECT_EQ(term::test::count(modes, "700 "), 2u) << modes;

  // The prompt hook reached the server with the bearer (anything but 2xx
  // exits 1) and marked the terminal working.
  EXPECT_EQ(slurp(t / "hook-UserPromptSubmit.rc"), "0\n");
  EXPECT_TRUE(rec->wait([&] { return !rec->states.empty() && rec->states.back().second; })) << rec->text();
  ASSERT_TRUE(r->write(info->id, "\r"));
  ASSERT_TRUE(rec->saw("done", 60s)) << rec->text();
  EXPECT_TRUE(rec->wait([&] { return !rec->states.empty() && !rec->states.back().second; }));
  // The status line's limits were taken by the quota route.
  EXPECT_EQ(slurp(t / "status.rc"), "0\n") << slurp(t / "status");

  // The CLI's own browser: the DevTools address takes its token, and only it.
  const std::string cdp = env_value(env, "MORVALIX_BROWSER_CDP");
  const std::string browser_token = env_value(env, "MORVALIX_BROWSER_TOKEN");
  using browser::browsertest::DevToolsClient;
  // The right token with one character added, so comparing just the beginning would not pass this
  // check.
  EXPECT_EQ(DevToolsClient::Dial(cdp, browser_token + "x").status, 401);
  {
    auto d = DevToolsClient::Dial(cdp, browser_token);
    // 101 is the answer that switches a connection to WebSocket. The block closes this client
    // before the terminal is killed.
    EXPECT_EQ(d.status, 101) << d.body;
  }

  ASSERT_TRUE(r->kill(info->id));
  // Checked at once, without polling: the token must be refused as soon as kill has returned.
  EXPECT_EQ(tools_list(token), 401);
  // Cuts the path out of the last "700 " line: in "700 /a\n700 /a/b\n" that line starts at 7 and
  // the final newline is at 15, so 15 - 7 - 4 = 4 characters, "/a/b". This relies on the folder's
  // line being the last in the listing.
  const std::string folder = modes.substr(modes.rfind("700 ") + 4, modes.rfind('\n') - modes.rfind("700 ") - 4);
  // The folder may disappear a little later than kill returns, hence the polling.
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder); })) << folder;
}

TEST_F(DesktopAgentTerminals, ShutdownRevokesEveryCliSessionAndEndsTheirGroups) {
  ASSERT_FALSE(project_.empty());
  auto r = registry();
  std::vector<term::Info> infos;
  std::vector<std::shared_ptr<term::test::Recorder>> recs;
  for (int i = 0; i < 3; ++i) {
    recs.push_back(std::make_shared<term::test::Recorder>());
    auto info = r->spawn({app_, {80, 24}, "claude", project_}, recs.back());
    ASSERT_TRUE(info) << info.error().message();
    infos.push_back(*info);
  }
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < infos.size(); ++i) {
    ASSERT_TRUE(recs[i]->saw("working", 60s)) << recs[i]->text();
    tokens.push_back(env_value(slurp(record(infos[i]) / "env"), "MORVALIX_MCP_TOKEN"));
    // Each token has to work before the shutdown, or the 401 after it would prove nothing.
    EXPECT_EQ(tools_list(tokens.back()), 200);
  }
  ASSERT_TRUE(r->shutdown());
  for (std::size_t i = 0; i < infos.size(); ++i) {
    EXPECT_EQ(tools_list(tokens[i]), 401) << i;
    // Signal 0 delivers nothing and only asks whether the target exists. The negative number names
    // the process group led by the terminal's program, so this also catches children that outlive
    // it.
    EXPECT_NE(::kill(-static_cast<pid_t>(infos[i].pid), 0), 0) << i;
  }
  // A closing registry opens no more.
  auto late = r->spawn({app_, {80, 24}, "claude", project_}, nullptr);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(term::ErrClosing));
}

// The program itself: what it reads on its standard input is the body, byte
// for byte, and the answer is what it prints.
TEST(MorvalixHook, ThePayloadOnStandardInputIsTheBodyAndTheAnswerIsPrinted) {
  testing::HttpStandin hooks;
  // Any request gets this answer, so a wrong path would still be answered and shows up only in the
  // target check below.
  hooks.fallback({200, R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"x"}})"});
  testing::TempDir dir;
  // Shell substitutions, escaped quotes, a non-ASCII letter and a final newline: each would come
  // out changed if the payload went through a shell or were trimmed.
  const std::string payload = "{\"hook_event_name\":\"UserPromptSubmit\",\"prompt\":\"$(id) `id` \\\"q\\\" \u00e9\"}\n";
  testing::write_file(dir.path + "/in", payload);
  const std::string program = (fs::path(MORVALIX_SERVER_BIN).parent_path() / "morvalix-hook").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (dir.path + "/in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir.path + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string url = "MORVALIX_HOOK_URL=" + hooks.url() + "/v1/terminal-hook", token = "MORVALIX_MCP_TOKEN=TKN";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  // The program gets these two variables and nothing else, not even PATH. The strings must stay
  // alive until posix_spawn has returned.
  char* envp[] = {url.data(), token.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so 0 is the one good result.
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp), 0) << program;
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  // The output file is complete only after the program has ended, so this wait comes before the
  // read.
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(slurp(dir.path + "/out"), R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"x"}})");
  const auto reqs = hooks.requests();
  // Exactly one request: the payload is neither split nor sent twice.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/terminal-hook");
  EXPECT_EQ(reqs[0].header("Authorization"), std::optional<std::string>("Bearer TKN"));
  EXPECT_EQ(reqs[0].body, payload);
}

TEST_F(DesktopAgentTerminals, ACliMissingFromThePathIsRefused) {
  ASSERT_FALSE(project_.empty());
  auto r = registry();
  auto info = r->spawn({app_, {80, 24}, "cursor", project_}, nullptr);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is(term::agents::ErrCliMissing)) << info.error().message();
  // A refused spawn leaves no entry in the registry.
  EXPECT_TRUE(r->list().empty());
}

}  // namespace
}  // namespace morvalix::e2e
