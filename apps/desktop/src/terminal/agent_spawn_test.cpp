// Agent CLIs in terminals, against a fake lease holder and stand-in CLIs
// (shell scripts) on the terminal's PATH.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/desktop/src/terminal/registry.h"
#include "apps/desktop/src/terminal/test_support.h"
#include "tests/support/process.h"
#include "tests/support/standin.h"

namespace morvalix::desktop::terminal {
namespace {

namespace fs = std::filesystem;
using namespace test;

// A text that would not turn up by chance, so finding it in the arguments or files means the token
// leaked there.
constexpr const char* kToken = "SECRETTOKENVALUE234567ABCD";

// Stands in for the server side of leases: it hands out fixed grants and notes what was asked, so
// a test can compare the registry's requests and revokes with what it did.
struct FakeLeases : Leases {
  Result<agents::Grant> open(const LeaseRequest& r) override {
    std::lock_guard lock(mu);
    // Noted before the refusal, so a refused request counts as opened too.
    opened.push_back(r);
    if (refuse) return fail(Error("server down").also(ErrNetwork));
    agents::Grant g;
    g.mcp_url = "http://127.0.0.1:9/mcp";
    g.token = kToken;
    g.session_id = "ts_" + std::to_string(opened.size());
    g.browser_cdp = "ws://127.0.0.1:9/v1/browser/cdp/b1";
    g.browser_token = "BROWSERTOKEN";
    g.hook_url = "http://127.0.0.1:9/v1/terminal-hook";
    return g;
  }
  Result<void> revoke(const std::string& id) override {
    std::lock_guard lock(mu);
    revoked.push_back(id);
    return {};
  }
  // Counts instead of answering yes or no, so a test can tell one revoke from several.
  std::size_t revokes(const std::string& id) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(revoked.begin(), revoked.end(), id));
  }
  // Guards the lists and the flag inside the methods, because a revoke may come from another
  // thread while a test is polling.
  std::mutex mu;
  std::vector<LeaseRequest> opened;
  std::vector<std::string> revoked;
  bool refuse = false;
};

// A file that cannot be opened reads as an empty string, so a check that something is absent needs
// another one showing that the file was written.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to 750 times 20 ms, about 15 seconds, and then asks once more. pred runs again after it
// has succeeded, so it must be repeatable and stay true.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 750 && !pred(); ++i) std::this_thread::sleep_for(20ms);
  return pred();
}

class AgentTerminals : public ::testing::Test {
 protected:
  AgentTerminals() {
    fs::create_directories(bin_);
    fs::create_directories(rec_);
  }
  void cli(const std::string& executable, const std::string& body) {
    const std::string path = bin_ + "/" + executable;
    testing::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  std::unique_ptr<Registry> registry() {
    auto c = config("/bin/sh", home_.path, root_.path, clock_);
    auto base = c.environment;
    c.environment = [base, bin = bin_] {
      auto env = base();
      env["PATH"] = bin + ":/usr/bin:/bin";
      return env;
    };
    c.leases = leases_;
    // The space and the apostrophe are there on purpose: a path pasted unquoted into a hook
    // command would break on them.
    c.hook_program = "/opt/morvalix it's/morvalix-hook";
    return std::make_unique<Registry>(std::move(c));
  }

  // The folders come before bin_ and rec_, whose initial values are built from home_.path.
  testing::TempDir home_;
  testing::TempDir root_;
  std::string bin_ = home_.path + "/bin";
  std::string rec_ = home_.path + "/rec";
  std::shared_ptr<FakeLeases> leases_ = std::make_shared<FakeLeases>();
  FakeClock clock_;
};

// Records its argv (one per line), its environment and, while it runs, its
// files' modes; then waits for a line.
std::string recording_cli(const std::string& rec) {
  // The arguments are saved first because the loop after them shifts them away. For each of the
  // two file options it notes the mode of the file, then of its folder, and appends the content.
  // "started" is printed last, so a test that has seen it can read the records, and the final read
  // keeps the CLI alive meanwhile.
  return "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + rec + "/argv\n"
         "env > " + rec + "/env\n"
         "while [ $# -gt 0 ]; do case \"$1\" in --mcp-config|--settings) "
         "stat -c '%a %n' \"$2\" \"$(dirname \"$2\")\" >> " + rec + "/modes; cat \"$2\" >> " + rec +
         "/files; shift;; esac; shift; done\n"
         "echo started\n"
         "read line\n";
}

TEST_F(AgentTerminals, ClaudeGetsTheServerToolsAndHooksWithoutTheTokenInArgvOrFiles) {
  cli("claude", recording_cli(rec_));
  auto r = registry();
  auto rec = std::make_shared<Recorder>();
  auto info = r->spawn({home_.path, {80, 24}, "claude", "P1"}, rec);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(rec->saw("started")) << rec->text();

  ASSERT_EQ(leases_->opened.size(), 1u);
  EXPECT_EQ(leases_->opened[0].project_id, "P1");
  EXPECT_EQ(leases_->opened[0].cli, "claude");
  // The lease is opened under the terminal's own id, which is what the revoke at the end is
  // matched by.
  EXPECT_EQ(leases_->opened[0].terminal_id, info->id);

  const std::string argv = slurp(rec_ + "/argv");
  // The line breaks pin down where an argument ends: the tools form one argument joined by commas,
  // with save_memory as its last.
  for (const char* want : {"--mcp-config\n", "--allowedTools\n", "--settings\n", "mcp__halvorek__search_memory,",
                           "mcp__halvorek__save_memory\n"}) {
    EXPECT_NE(argv.find(want), std::string::npos) << want << " in " << argv;
  }
  EXPECT_EQ(argv.find("mcp__halvorek__team"), std::string::npos);
  const std::string env = slurp(rec_ + "/env");
  for (std::string want : {std::string("MORVALIX_MCP_TOKEN=") + kToken, std::string("MORVALIX_MCP_URL=http://127.0.0.1:9/mcp"),
                           std::string("MORVALIX_HOOK_URL=http://127.0.0.1:9/v1/terminal-hook"),
                           std::string("MORVALIX_BROWSER_CDP=ws://127.0.0.1:9/v1/browser/cdp/b1"),
                           std::string("MORVALIX_BROWSER_TOKEN=BROWSERTOKEN"),
                           "MORVALIX_USER_ZDOTDIR=" + home_.path}) {
    // With the line break added, the whole value must match, not only its beginning.
    EXPECT_NE(env.find(want + "\n"), std::string::npos) << want;
  }
  const std::string files = slurp(rec_ + "/files");
  EXPECT_EQ(argv.find(kToken), std::string::npos);
  EXPECT_EQ(files.find(kToken), std::string::npos);
  // The files name the variable and leave its value to the environment, which is how the CLI gets
  // the token without it lying on disk.
  EXPECT_NE(files.find("Bearer ${MORVALIX_MCP_TOKEN}"), std::string::npos) << files;
  EXPECT_NE(files.find("${MORVALIX_MCP_URL}"), std::string::npos);
  // The hook program's path is quoted for the shell the CLI runs hooks in.
  EXPECT_NE(files.find(R"('/opt/morvalix it'\\''s/morvalix-hook' status)"), std::string::npos) << files;
  for (const char* event : {"UserPromptSubmit", "PreCompact", "Stop", "SessionEnd"}) {
    EXPECT_NE(files.find(std::string("\"") + event + "\""), std::string::npos) << event;
  }
  const std::string modes = slurp(rec_ + "/modes");
  // Two options with a file and a folder each make four lines: two files readable by the owner
  // alone (600) and two folders open to the owner alone (700).
  EXPECT_EQ(count(modes, "\n"), 4u) << modes;
  EXPECT_EQ(count(modes, "600 "), 2u) << modes;
  EXPECT_EQ(count(modes, "700 "), 2u) << modes;

  // The CLI ends: its lease is revoked and its files are gone.
  const std::string folder = modes.substr(modes.rfind("700 ") + 4, modes.rfind('\n') - modes.rfind("700 ") - 4);
  // The folder must be seen to exist now, or its absence after the exit would prove nothing.
  ASSERT_TRUE(fs::exists(folder));
  // The return ends the script's last read, and with it the CLI.
  ASSERT_TRUE(r->write(info->id, "\r"));
  ASSERT_TRUE(rec->wait([&] { return rec->exit.has_value(); }));
  // Both effects may follow the exit a little later, so they are waited for. Exactly one revoke is
  // wanted when the CLI ends by itself.
  EXPECT_TRUE(eventually([&] { return leases_->revokes(info->id) == 1; }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder); })) << folder;
}

TEST_F(AgentTerminals, CodexGetsItsOverridesAndTheOthersTheEnvironmentOnly) {
  cli("codex", recording_cli(rec_));
  cli("kiro-cli", recording_cli(rec_));
  auto r = registry();
  auto rec = std::make_shared<Recorder>();
  auto info = r->spawn({home_.path, {80, 24}, "codex", "P1"}, rec);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(rec->saw("started"));
  std::string argv = slurp(rec_ + "/argv");
  // The flag and its setting must be two arguments, one right after the other.
  EXPECT_NE(argv.find("-c\nmcp_servers.halvorek.url=\"http://127.0.0.1:9/mcp\"\n"), std::string::npos) << argv;
  EXPECT_NE(argv.find("mcp_servers.halvorek.bearer_token_env_var=\"MORVALIX_MCP_TOKEN\""), std::string::npos);
  EXPECT_NE(argv.find("mcp_servers.halvorek.tools.search_memory.approval_mode=\"approve\""), std::string::npos);
  EXPECT_EQ(argv.find(kToken), std::string::npos);
  ASSERT_TRUE(r->kill(info->id));
  // The lease goes at the kill itself; the CLI's end asks again, harmlessly.
  EXPECT_GE(leases_->revokes(info->id), 1u);

  auto rec2 = std::make_shared<Recorder>();
  auto kiro = r->spawn({home_.path, {80, 24}, "kiro", "P2"}, rec2);
  ASSERT_TRUE(kiro) << kiro.error().message();
  ASSERT_TRUE(rec2->saw("started"));
  argv = slurp(rec_ + "/argv");
  // The earlier run left its arguments in this same file, so an empty one shows that this CLI
  // truncated it and was given no arguments.
  EXPECT_EQ(argv, "") << argv;
  EXPECT_NE(slurp(rec_ + "/env").find(std::string("MORVALIX_MCP_TOKEN=") + kToken), std::string::npos);
  // This CLI is still waiting at its read, so it is the shutdown that has to give back the lease.
  ASSERT_TRUE(r->shutdown());
  EXPECT_GE(leases_->revokes(kiro->id), 1u);
}

TEST_F(AgentTerminals, RefusedSpawnsOpenNoLease) {
  auto r = registry();
  struct Case {
    Options options;
    const Sentinel* code;
  };
  const Case cases[] = {
      {{home_.path, {80, 24}, "claude", "P1"}, &agents::ErrCliMissing},  // not on PATH
      {{home_.path, {80, 24}, "gemini", "P1"}, &ErrInvalid},
      {{home_.path, {80, 24}, "claude", ""}, &ErrInvalid},
  };
  for (const auto& c : cases) {
    auto info = r->spawn(c.options, nullptr);
    ASSERT_FALSE(info) << c.options.cli;
    EXPECT_TRUE(info.error().is(*c.code)) << c.options.cli << ": " << info.error().message();
  }
  EXPECT_TRUE(leases_->opened.empty());

  // A lease the server refuses starts nothing.
  cli("claude", "echo started > " + rec_ + "/ran\n");
  leases_->refuse = true;
  auto info = r->spawn({home_.path, {80, 24}, "claude", "P1"}, nullptr);
  ASSERT_FALSE(info);
  // The lease holder's own sentinel must come through the spawn's error, so that callers can tell
  // a network failure from a bad option.
  EXPECT_TRUE(info.error().is(ErrNetwork)) << info.error().message();
  EXPECT_TRUE(r->list().empty());
  EXPECT_FALSE(fs::exists(rec_ + "/ran"));
  // Nor does a registry without a server.
  Registry bare(config("/bin/sh", home_.path, root_.path));
  EXPECT_FALSE(bare.spawn({home_.path, {80, 24}, "claude", "P1"}, nullptr));
}

TEST_F(AgentTerminals, TheCliMarksItsWorkInTheStateAndTheUpdateGate) {
  // What the hooks write to the terminal when a prompt is submitted and when
  // the answer is done.
  cli("claude",
      "printf 'ready\\n'; read a; printf '\\033]133;C\\007working\\n'; read b; printf '\\033]133;D\\007idle\\n'; read c\n");
  // The script moves on one step per line written to it: the first return brings the C mark that
  // starts work, the second the D mark that ends it. The words printed around the marks tell the
  // test which step it has reached.
  auto r = registry();
  auto rec = std::make_shared<Recorder>();
  auto info = r->spawn({home_.path, {80, 24}, "claude", "P1"}, rec);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(rec->saw("ready"));
  // A CLI that is running but idle does not hold up an update.
  EXPECT_EQ(r->update_gate(false), 0u);
  ASSERT_TRUE(r->write(info->id, "\r"));
  ASSERT_TRUE(rec->saw("working"));
  // The state is reported apart from the output, so seeing the word does not mean that it has
  // arrived.
  EXPECT_TRUE(rec->wait([&] { return !rec->states.empty() && rec->states.back().second; }));
  // Past the typing's own while, the mark alone keeps it busy.
  clock_.advance(kRecentInput + 1s);
  EXPECT_EQ(r->update_gate(false), 1u);
  ASSERT_TRUE(r->write(info->id, "\r"));
  ASSERT_TRUE(rec->saw("idle"));
  EXPECT_TRUE(rec->wait([&] { return !rec->states.empty() && !rec->states.back().second; }));
  // The second return counts as recent typing as well, so the clock must pass that span again
  // before the gate can read 0.
  clock_.advance(kRecentInput + 1s);
  EXPECT_EQ(r->update_gate(false), 0u);
}

}  // namespace
}  // namespace morvalix::desktop::terminal
