#include "apps/desktop/src/commands/provider_login.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "apps/desktop/src/commands/test_support.h"
#include "apps/desktop/src/updater/test_support.h"
#include "common/linkproof/linkproof.h"
#include "tests/support/http_standin.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace morvalix::desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using updater::test::EnvGuard;

// Runs the command through a fresh table and gives back success and answer text. An "unknown"
// failure is caught here, so no case can take it for a refusal by the command itself.
std::pair<bool, std::string> call(const json& args) {
  Table table(provider_login_rows());
  auto got = test::call(table, "provider_login", args, 30s);
  EXPECT_NE(got, (std::pair<bool, std::string>{false, "unknown"}));
  return got;
}

// A missing file counts as no lines, so a test can poll before the first write. The newline ends a
// line and does not open another: "a\nb\n" gives "a" and "b", as start then equals the size.
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  if (!fs::exists(path)) return out;
  std::string text = testing::read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void executable(const std::string& path, const std::string& text) {
  testing::write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// The real server and runner; the runner finds stand-in claude and opencode
// (the latter in a folder whose name holds a quote), each playing the
// runner's probes and noting a login's arguments. The desktop's PATH starts
// with a stand-in terminal that notes its arguments and folder and then runs
// what -e names, as a real one would.
class ProviderLogin : public ::testing::Test {
 protected:
  // Runs once for the suite, and the order matters: the tools must be on disk before the runner
  // looks for them, and the server is started before the runner.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    const std::string d = dir_->path;
    for (const char* sub : {"/tools", "/it's here", "/term", "/rec", "/standin", "/empty"}) fs::create_directories(d + sub);
    const std::string standins = MORVALIX_STANDIN_PATH;
    auto tool = [&](const std::string& path, const std::string& name, const std::string& real) {
      executable(path, "#!/bin/sh\nif [ \"$1 $2\" = 'auth login' ]; then printf '%s' \"$#\" >> '" + d + "/rec/" + name +
                           "'; printf ' %s' \"$@\" >> '" + d + "/rec/" + name + "'; echo >> '" + d + "/rec/" + name +
                           "'; exit 0; fi\nexec '" + real + "' \"$@\"\n");
    };
    tool(d + "/tools/claude", "claude", standins + "/claude");
    tool(d + "/it's here/opencode", "opencode", standins + "/acp");
    // Records folder, argument count and the first two arguments, split by bars, before exec
    // replaces the shell with the named program.
    executable(d + "/term/x-terminal-emulator",
               "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$(pwd)\" \"$#\" \"$1\" \"$2\" >> '" + d + "/rec/terminal'\n"
               "[ \"$1\" = -e ] && exec \"$2\"\n");

    server_ = new testing::StartedServer(testing::start_server(MORVALIX_SERVER_BIN, *dir_));
    fs::create_directories(d + "/ws");
    runner_ = new testing::Process(MORVALIX_RUNNER_BIN, {{"XDG_CONFIG_HOME", d},
                                                         {"MORVALIX_WORKSPACE", d + "/ws"},
                                                         {"MORVALIX_STANDIN_DIR", d + "/standin"},
                                                         {"PATH", d + "/tools:" + d + "/it's here:/usr/bin:/bin"}});
    // The runner reports its tools some time after it starts, so the tests wait until the server
    // lists both.
    EXPECT_TRUE(testing::eventually([] {
      auto r = server_->call("GET", "/v1/providers");
      return r.status == 200 && r.body.find("\"claude\"") != std::string::npos &&
             r.body.find("\"opencode\"") != std::string::npos;
    })) << runner_->stderr_text();
  }
  // The runner is stopped while its server still runs, and the folder goes last because both were
  // using it.
  static void TearDownTestSuite() {
    runner_->signal(SIGTERM);
    runner_->wait(10s);
    delete runner_;
    delete server_;
    delete dir_;
  }

  std::string rec(const std::string& name) const { return dir_->path + "/rec/" + name; }
  fs::path login_dir() const { return fs::path(home_.path) / "morvalix" / "login"; }

  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::StartedServer* server_ = nullptr;
  static inline testing::Process* runner_ = nullptr;
  // Members are built in this order and destroyed in reverse: home_ must exist before config_
  // reads its path, and the guards are gone before the folder is.
  testing::TempDir home_;
  EnvGuard config_{"XDG_CONFIG_HOME", home_.path};
  EnvGuard instance_{"MORVALIX_INSTANCE", "stable"};
  EnvGuard connection_{"MORVALIX_CONNECTION_FILE", server_->conn_file};
  // The tools' folders are left out on purpose; the paths in the scripts come from what the runner
  // found, not from this PATH.
  EnvGuard path_{"PATH", dir_->path + "/term:/usr/bin:/bin"};
};

TEST_F(ProviderLogin, ClaudeRunsItsLoginInTheTerminalFromAPrivateScriptEveryCall) {
  auto [ok, answer] = call({{"provider", "claude"}});
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(answer, "null");

  const fs::path script = login_dir() / "claude.command";
  EXPECT_EQ(testing::read_file(script), "#!/bin/sh\nexec '" + dir_->path + "/tools/claude' auth login\n");
  struct stat st{};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the mode
  // must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(login_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The login runs in another process, so its record may appear after the call has answered.
  ASSERT_TRUE(testing::eventually([&] { return lines(rec("claude")).size() == 1; })) << testing::read_file(rec("terminal"));
  EXPECT_EQ(lines(rec("claude"))[0], "2 auth login");
  // The terminal got a name of its folder, never the data folder's path.
  ASSERT_EQ(lines(rec("terminal")).size(), 1u);
  // The four fields are the working folder, two arguments, -e and the script. The script's name is
  // relative, so it resolves only because the terminal starts in the login folder.
  EXPECT_EQ(lines(rec("terminal"))[0], login_dir().string() + "|2|-e|./claude.command");

  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // A file rewritten in place keeps its inode number, so a different one after the second call
  // shows that a new file took its place.
  const ino_t first = st.st_ino;
  auto again = call({{"provider", "claude"}});
  ASSERT_TRUE(again.first) << again.second;
  ASSERT_TRUE(testing::eventually([&] { return lines(rec("claude")).size() == 2; }));
  EXPECT_EQ(lines(rec("terminal")).size(), 2u);
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, first) << "the script is replaced, not written through";
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Inside single quotes the shell has no escape for a quote, so the string is closed, an escaped
// quote added, and the string reopened: it's becomes it'\''s.
TEST_F(ProviderLogin, APathWithAQuoteReachesTheShellUnchanged) {
  auto [ok, answer] = call({{"provider", "opencode"}});
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(testing::read_file(login_dir() / "opencode.command"),
            "#!/bin/sh\nexec '" + dir_->path + "/it'\\''s here/opencode' auth login\n");
  ASSERT_TRUE(testing::eventually([&] { return lines(rec("opencode")).size() == 1; }));
  EXPECT_EQ(lines(rec("opencode"))[0], "2 auth login");
}

TEST_F(ProviderLogin, ToolsTheRunnerDidNotFindAndAMissingTerminal) {
  // In the table, but not on the runner's PATH.
  auto [kiro_ok, kiro] = call({{"provider", "kiro"}});
  EXPECT_FALSE(kiro_ok);
  EXPECT_EQ(kiro, "login_binary_missing");
  EXPECT_FALSE(fs::exists(login_dir() / "kiro.command"));

  // No terminal program: the script is written and stays for the next call.
  {
    // Covers the fixture's PATH for this block alone with a folder that holds no programs.
    EnvGuard path("PATH", dir_->path + "/empty");
    // The record is shared by the whole suite and may already hold lines from other tests, so the
    // count is compared with itself rather than with zero.
    const auto before = lines(rec("terminal")).size();
    auto [ok, answer] = call({{"provider", "claude"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, "login_open_failed");
    EXPECT_TRUE(fs::is_regular_file(login_dir() / "claude.command"));
    EXPECT_EQ(lines(rec("terminal")).size(), before);
  }

  // No server: nothing is written.
  testing::TempDir gone;
  // The file is never created, so there is no connection to read.
  EnvGuard connection("MORVALIX_CONNECTION_FILE", gone.path + "/connection.json");
  testing::TempDir fresh;
  // The block above has just left a script in the fixture's folder; a fresh one is needed for the
  // check that nothing was written.
  EnvGuard config("XDG_CONFIG_HOME", fresh.path);
  auto [off_ok, off] = call({{"provider", "claude"}});
  EXPECT_FALSE(off_ok);
  EXPECT_EQ(off, "server_not_running");
  EXPECT_FALSE(fs::exists(fs::path(fresh.path) / "morvalix" / "login"));
}

// A server stand-in that proves its listener and lists what a case gives.
class ProviderList : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir_.path + "/connection.json",
                        R"({"addr":")" + server_.url().substr(7) + R"(","token":")" + kToken + R"("})");
    ::chmod((dir_.path + "/connection.json").c_str(), 0600);
    // Answers only the proof request, using the nonce that follows the prefix in the target.
    // Returning nullopt leaves other requests to the fallback answer, which each case sets.
    server_.respond([](const testing::StandinRequest& r) -> std::optional<testing::StandinAnswer> {
      const std::string prefix = std::string(linkproof::kPath) + "?nonce=";
      if (!r.target.starts_with(prefix)) return std::nullopt;
      return testing::StandinAnswer{.body = json{{"proof", linkproof::prove(kToken, r.target.substr(prefix.size()))}}.dump()};
    });
  }
  static inline const std::string kToken = std::string(64, 'b');
  testing::TempDir dir_;
  testing::TempDir home_;
  testing::HttpStandin server_;
  EnvGuard config_{"XDG_CONFIG_HOME", home_.path};
  EnvGuard instance_{"MORVALIX_INSTANCE", "stable"};
  EnvGuard connection_{"MORVALIX_CONNECTION_FILE", dir_.path + "/connection.json"};
};

TEST_F(ProviderList, AnUnknownToolAsksNothing) {
  auto [ok, answer] = call({{"provider", "nosuch"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer, "login_unsupported");
  // Not even the proof was requested, so the name is refused before the server is contacted.
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(ProviderList, AnUnusableBinaryPathIsMissing) {
  // An absolute path that exists but is a folder, to show that existence alone is not enough.
  const std::string folder = dir_.path;
  struct Case {
    const char* name;
    json list;
  };
  // Every list must lead to the same answer. "absent" offers a usable path, but under another
  // tool's id, and "not a list" has an object where the array should be.
  const std::vector<Case> cases = {
      {"null", {{"providers", {{{"id", "claude"}, {"binary_path", nullptr}}}}}},
      {"empty", {{"providers", {{{"id", "claude"}, {"binary_path", ""}}}}}},
      {"relative", {{"providers", {{{"id", "claude"}, {"binary_path", "bin/claude"}}}}}},
      {"a folder", {{"providers", {{{"id", "claude"}, {"binary_path", folder}}}}}},
      {"absent", {{"providers", {{{"id", "codex"}, {"binary_path", "/bin/sh"}}}}}},
      {"not a list", {{"providers", {{"claude", "/bin/sh"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.fallback({.body = c.list.dump()});
    const auto before = server_.count();
    auto [ok, answer] = call({{"provider", "claude"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, "login_binary_missing");
    EXPECT_EQ(server_.count(), before + 2) << "the proof, then the list";
  }
  EXPECT_FALSE(fs::exists(fs::path(home_.path) / "morvalix" / "login"));
  // The token is checked on the list requests alone; the proof requests recorded beside them are
  // passed over.
  for (const auto& r : server_.requests()) {
    if (r.target == "/v1/providers") {
      EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
    }
  }
}

}  // namespace
}  // namespace morvalix::desktop::commands
