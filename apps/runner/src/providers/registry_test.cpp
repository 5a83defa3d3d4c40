#include "apps/runner/src/providers/registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "apps/runner/src/providers/acp/agents.h"
#include "apps/runner/src/testing/io.h"

namespace morvalix::runner::providers {
namespace {

namespace fs = std::filesystem;

// Saves and restores the variables detection reads.
class RegistryEnv : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"PATH",
                                          "MORVALIX_ENABLE_ECHO",
                                          "MORVALIX_WORKSPACE",
                                          "MORVALIX_CLAUDE_BIN",
                                          "MORVALIX_CODEX_BIN",
                                          "MORVALIX_COMMANDCODE_BIN",
                                          "MORVALIX_OPENCODE_BIN",
                                          "MORVALIX_KIRO_BIN",
                                          "MORVALIX_CURSOR_BIN",
                                          "MORVALIX_INSTANCE",
                                          "HOME",
                                          "XDG_CONFIG_HOME"};
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("registry-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    for (const char* v : kVars) {
      const char* x = std::getenv(v);
      saved_.emplace_back(v, x ? std::optional<std::string>(x) : std::nullopt);
      if (std::string_view(v) != "HOME") ::unsetenv(v);
    }
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k, v->c_str(), 1);
      else ::unsetenv(k);
    }
    fs::remove_all(root_);
  }
  fs::path tool(const std::string& name) {
    auto p = root_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\necho 1.0\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::vector<std::string> ids(const Registry& r) {
    std::vector<std::string> out;
    for (const auto& p : r.describe()) out.push_back(p.id);
    return out;
  }
  fs::path root_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(RegistryEnv, EchoOnlyForExactlyOne) {
  ::setenv("MORVALIX_WORKSPACE", (root_ / "ws").c_str(), 1);
  for (const char* v : {"true", "01", " 1", ""}) {
    ::setenv("MORVALIX_ENABLE_ECHO", v, 1);
    EXPECT_FALSE(detect().find("echo")) << v;
  }
  ::setenv("MORVALIX_ENABLE_ECHO", "1", 1);
  auto r = detect();
  ASSERT_TRUE(r.find("echo"));
  EXPECT_FALSE(r.find("Echo"));
  const auto d = r.describe();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_FALSE(d[0].binary_path.has_value());
  EXPECT_EQ(d[0].user_mcp, contract::UserMcpCatalog{});
  EXPECT_EQ(d[0].user_skills, contract::UserSkillsCatalog{});
}

TEST_F(RegistryEnv, ToolsFoundOnPathAndOverridesInIdOrder) {
  testing::LogCapture log;
  ::setenv("MORVALIX_ENABLE_ECHO", "1", 1);
  ::setenv("MORVALIX_WORKSPACE", (root_ / "ws").c_str(), 1);
  for (const char* t : {"kiro-cli", "cmd", "cursor-agent", "opencode", "codex"}) tool(t);
  ::setenv("MORVALIX_CLAUDE_BIN", "/nonexistent/claude", 1);
  auto r = detect();
  EXPECT_EQ(ids(r), (std::vector<std::string>{"claude", "codex", "commandcode", "cursor", "echo", "kiro", "opencode"}));
  EXPECT_EQ(r.binaries["claude"], "/nonexistent/claude");
  EXPECT_FALSE(r.stamps.contains("claude"));
  EXPECT_EQ(r.binaries["commandcode"], (root_ / "bin" / "cmd").string());
  // The Claude probes cannot start the missing program, the Codex found on
  // PATH answers no app-server question, and the ACP tools end at once: each
  // says so once (the ACP probes run beside the others, in any order).
  auto lines = log.lines();
  std::ranges::sort(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"runner: claude model catalog unavailable; offering the CLI default only",
                                             "runner: codex model/list unavailable; offering the CLI default only",
                                             "runner: commandcode probe failed: agent closed its output",
                                             "runner: cursor probe failed: agent closed its output",
                                             "runner: kiro probe failed: agent closed its output",
                                             "runner: opencode probe failed: agent closed its output"}));
  EXPECT_EQ(r.find("claude")->auth(), (contract::AuthInfo{false, std::nullopt}));
  // A path that does not exist never counts as changed.
  EXPECT_FALSE(r.clis_changed());
}

TEST_F(RegistryEnv, MissingToolsAndNoWorkspaceAreLogged) {
  testing::LogCapture log;
  ::setenv("MORVALIX_WORKSPACE", (root_ / "ws").c_str(), 1);
  auto r = detect();
  EXPECT_TRUE(r.adapters.empty());
  EXPECT_EQ(log.count("runner: claude disabled: claude not found on PATH"), 1u);
  EXPECT_EQ(log.count("runner: codex disabled: codex not found on PATH"), 1u);
  // A workspace that cannot be made: no CLI provider at all.
  std::ofstream(root_ / "file") << "x";
  ::setenv("MORVALIX_WORKSPACE", (root_ / "file" / "ws").c_str(), 1);
  tool("claude");
  EXPECT_TRUE(detect().adapters.empty());
  EXPECT_EQ(log.count("runner: no workspace folder; CLI providers disabled"), 1u);
}

TEST_F(RegistryEnv, ChangeDetection) {
  ::setenv("MORVALIX_WORKSPACE", (root_ / "ws").c_str(), 1);
  auto claude = tool("claude");
  auto r = detect();
  ASSERT_TRUE(r.find("claude"));
  EXPECT_EQ(r.find("claude")->id(), "claude");
  // The Claude tool is driven by its own adapter, which takes attachments.
  EXPECT_TRUE(r.find("claude")->capabilities().attachments.has_value());
  // This stand-in prints no MCP listing: the catalogue says so, the provider stays.
  EXPECT_EQ(r.user_mcp["claude"].error, std::optional<std::string>("user_mcp_list_failed"));
  EXPECT_EQ(r.user_skills["claude"].error, std::optional<std::string>("user_skills_list_failed"));
  EXPECT_FALSE(r.clis_changed());

  // Upgraded in place: a new modification time.
  struct utimbuf times{1000000000, 1000000000};
  ASSERT_EQ(::utime(claude.c_str(), &times), 0);
  EXPECT_TRUE(r.clis_changed());
  r = detect();
  EXPECT_FALSE(r.clis_changed());

  // Re-pointed by a link.
  auto real = root_ / "real-claude";
  fs::copy_file(claude, real);
  fs::remove(claude);
  fs::create_symlink(real, claude);
  EXPECT_TRUE(r.clis_changed());
  r = detect();

  // Removed: not a change. Newly installed: a change.
  fs::remove(claude);
  EXPECT_FALSE(r.clis_changed());
  tool("opencode");
  EXPECT_TRUE(r.clis_changed());
}

// One table of tools: Claude's and Codex's rows, then the ACP agents' rows as
// the agents' own table holds them; a lookup keeps the last name's error.
TEST_F(RegistryEnv, ToolTableAndLookup) {
  std::vector<std::string> ids;
  for (const auto& t : tool_specs()) ids.emplace_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "commandcode", "opencode", "kiro", "cursor"}));
  for (const auto& row : acp::table()) {
    const auto& t = tool_specs()[2 + static_cast<std::size_t>(&row - acp::table().data())];
    EXPECT_EQ(t.id, row.id);
    EXPECT_EQ(t.commands, row.commands);
    EXPECT_STREQ(t.bin_env, row.bin_env);
  }
  const auto& cursor = tool_specs()[5];
  EXPECT_EQ(locate_tool(cursor).error().text(), "agent not found on PATH");
  EXPECT_EQ(locate_tool(tool_specs()[0]).error().text(), "claude not found on PATH");
  // Only the second name installed: found; the override wins over both.
  EXPECT_EQ(*locate_tool(cursor), tool("agent").string());
  tool("cursor-agent");
  EXPECT_EQ(*locate_tool(cursor), (root_ / "bin" / "cursor-agent").string());
  ::setenv("MORVALIX_CURSOR_BIN", "/any/text", 1);
  EXPECT_EQ(*locate_tool(cursor), "/any/text");
}

}  // namespace
}  // namespace morvalix::runner::providers
