/*
 * Checks the tool table against a second, hand-written copy, and the PATH search against real
 * files in temporary folders. Failures are told apart by their sentinel, not by the message text.
 */
#include "apps/desktop/src/terminal/agents/agents.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/standin.h"

namespace morvalix::desktop::terminal::agents {
namespace {

TEST(TerminalAgents, TableFindsEachToolWithItsExecutableAndLogin) {
  struct Case {
    const char* name;
    const char* executable;
    const char* login;
  };
  const Case cases[] = {{"claude", "claude", "auth login"},     {"codex", "codex", "login"},
                        {"opencode", "opencode", "auth login"}, {"commandcode", "commandcode", "login"},
                        {"kiro", "kiro-cli", "login"},          {"cursor", "cursor-agent", "login"}};
  // Catches a tool added to the table without a row here, which the loop below would not notice.
  ASSERT_EQ(all().size(), std::size(cases));
  for (const auto& c : cases) {
    const Agent* a = find(c.name);
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(a->executable, c.executable);
    auto login = login_args(c.name);
    ASSERT_TRUE(login) << c.name;
    EXPECT_EQ(*login, c.login);
  }
  // Lookup is case-sensitive and goes by name alone: kiro-cli is the executable of kiro, not a
  // name.
  EXPECT_EQ(find("Claude"), nullptr);
  EXPECT_EQ(find("kiro-cli"), nullptr);
  for (const char* unknown : {"", "gemini", "kiro-cli"}) {
    auto r = login_args(unknown);
    ASSERT_FALSE(r) << unknown;
    EXPECT_TRUE(r.error().is(ErrLoginUnsupported)) << unknown;
  }
}

TEST(TerminalAgents, LocateTakesTheFirstExecutableFileOnThePath) {
  testing::TempDir a, b;
  testing::write_file(a.path + "/claude", "not executable");
  ::chmod((a.path + "/claude").c_str(), 0644);
  testing::write_file(b.path + "/claude", "#!/bin/sh\n");
  ::chmod((b.path + "/claude").c_str(), 0755);
  // Mode 0755 lets the folder pass the access check, so only the file type can rule it out.
  std::filesystem::create_directory(a.path + "/codex");  // a folder is no program
  ::chmod((a.path + "/codex").c_str(), 0755);

  // The search passes over a relative folder, a file without the execute bit and an empty entry
  // before it reaches b, whose trailing slash must not be doubled in the result.
  auto found = locate("claude", "relative:" + a.path + "::" + b.path + "/");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, b.path + "/claude");

  // In order: a folder, a file that is not executable, an empty path, a name with a slash and an
  // empty name.
  for (auto [exe, path] : {std::pair<std::string, std::string>{"codex", a.path},
                           {"claude", a.path},
                           {"claude", ""},
                           {"../claude", b.path},
                           {"", b.path}}) {
    auto r = locate(exe, path);
    ASSERT_FALSE(r) << exe;
    EXPECT_TRUE(r.error().is(ErrCliMissing)) << exe;
  }
}

}  // namespace
}  // namespace morvalix::desktop::terminal::agents
