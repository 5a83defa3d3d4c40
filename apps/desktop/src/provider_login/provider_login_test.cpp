/*
 * Covers the script's text and the start of a terminal. One test compares the text with literals,
 * the next lets the shell run it on a path full of quotes, and the last has open_in_terminal start
 * a shell script that plays the terminal and records how it was started.
 */
#include "apps/desktop/src/provider_login/provider_login.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/standin.h"

namespace morvalix::desktop::provider_login {
namespace {

namespace fs = std::filesystem;

TEST(LoginScript, QuotesThePathAndLeavesTheArgumentsAsTheTableWritesThem) {
  struct Case {
    const char* binary;
    const char* arguments;
    const char* want;
  };
  // A single quote in the path closes the quoting, adds an escaped quote and opens it again, so
  // it's becomes it'\''s. $HOME and the backquotes stay as they are, since single quotes already
  // keep them literal.
  const Case cases[] = {
      {"/usr/bin/claude", "auth login", "#!/bin/sh\nexec '/usr/bin/claude' auth login\n"},
      {"/home/a/it's here/opencode", "auth login", "#!/bin/sh\nexec '/home/a/it'\\''s here/opencode' auth login\n"},
      {"/opt/''/$HOME `x`/codex", "login", "#!/bin/sh\nexec '/opt/'\\'''\\''/$HOME `x`/codex' login\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(script(c.binary, c.arguments), c.want) << c.binary;
}

// The shell reads the quoted path back as it was.
TEST(LoginScript, TheShellRunsTheToolAtItsOwnPath) {
  testing::TempDir dir;
  const std::string folder = dir.path + "/a 'b' $c";
  fs::create_directories(folder);
  const std::string tool = folder + "/tool";
  // Puts a comma after $0 and after each argument, so an argument split or joined on the way would
  // change the recorded text.
  testing::write_file(tool, "#!/bin/sh\nprintf '%s,' \"$0\" \"$@\" > '" + dir.path + "/ran'\n");
  ::chmod(tool.c_str(), 0755);
  const std::string script_file = dir.path + "/s.command";
  testing::write_file(script_file, script(tool, "auth login"));
  ::chmod(script_file.c_str(), 0700);
  ASSERT_EQ(std::system(("'" + script_file + "'").c_str()), 0);
  EXPECT_EQ(testing::read_file(dir.path + "/ran"), tool + ",auth,login,");
}

TEST(LoginTerminal, AStartThatFailsIsAnOpenFailure) {
  testing::TempDir dir;
  const std::string program = dir.path + "/term";
  // Notes its folder, its arguments and whether it leads its own group.
  testing::write_file(program, "#!/bin/sh\necho \"$(pwd) $* $(($(ps -o pgid= -p $$) == $$))\" > '" + dir.path +
                                   "/ran.tmp'; mv '" + dir.path + "/ran.tmp' '" + dir.path + "/ran'\n");
  ::chmod(program.c_str(), 0755);
  const std::string plain = dir.path + "/plain";
  testing::write_file(plain, "not a program");
  struct Case {
    const char* name;
    std::string program;
    std::string folder;
  };
  const Case cases[] = {
      {"no such program", dir.path + "/missing", dir.path},
      {"not executable", plain, dir.path},
      {"no such folder", program, dir.path + "/missing"},
  };
  for (const auto& c : cases) {
    auto r = open_in_terminal(c.program, c.folder, "x.command");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "login_open_failed") << c.name;
  }
  // Only the third case names a program able to write this file; the failed chdir must keep it
  // from starting.
  EXPECT_FALSE(fs::exists(dir.path + "/ran"));

  ASSERT_TRUE(open_in_terminal(program, dir.path, "x.command"));
  // A good start returns before the program has finished, so its file is waited for; the rename
  // makes it complete when it appears.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir.path + "/ran"); }));
  EXPECT_EQ(testing::read_file(dir.path + "/ran"), dir.path + " -e ./x.command 1\n");
}

}  // namespace
}  // namespace morvalix::desktop::provider_login
