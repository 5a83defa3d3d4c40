/*
 * Checks the sandbox helpers against exact expected lists, so order counts as much as content. The
 * argument, environment, socket and status tests work on fixed texts alone. The path test builds a
 * small tree in a temporary folder, because resolving needs real files and links. The last test
 * looks for an installed bwrap.
 */
#include "apps/runner/src/verify/sandbox.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/process.h"

namespace morvalix::runner::verify::sandbox {
namespace {

namespace fs = std::filesystem;

// The quotes in the folder name and the "$HOME" in the command must come through unchanged, as
// nothing is escaped on the way to argv.
TEST(VerifySandbox, ArgumentsWrapTheShellWithBindsThenHides) {
  Layout l;
  l.cwd = "/work/a \"b\"";
  l.writable = {"/work/a \"b\"", "/tmp"};
  l.hidden = {{"/home/u/.ssh", true}, {"/home/u/.netrc", false}};
  const std::vector<std::string> want = {
      "--die-with-parent", "--new-session", "--unshare-pid", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
      "--bind", "/work/a \"b\"", "/work/a \"b\"", "--bind", "/tmp", "/tmp",
      "--tmpfs", "/home/u/.ssh", "--ro-bind", "/dev/null", "/home/u/.netrc",
      "--chdir", "/work/a \"b\"", "--json-status-fd", "3", "--", "/bin/sh", "-c", "npm test && echo '$HOME'"};
  EXPECT_EQ(arguments(l, "npm test && echo '$HOME'"), want);
}

TEST(VerifySandbox, Environment) {
  struct Case {
    std::string name;
    std::optional<contract::BrowserEnv> browser;
    contract::EnvPairs cache;
    std::vector<std::string> want;
  };
  // One entry for each rule: MORVALIX_ names and socket variables go, CI=0 gives way to CI=1, and
  // "MORVALIX=" stays because it lacks the underscore of the prefix.
  const std::vector<std::string> base = {
      "PATH=/usr/bin", "MORVALIX_INSTANCE=dev", "MORVALIX_BROWSER_CDP=runner-own", "CI=0",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1/bus", "SSH_AUTH_SOCK=/tmp/agent", "TMPDIR=/tmp", "MORVALIX="};
  // In the second case the cache's TMPDIR replaces the one from base and so moves behind the
  // browser pair.
  const std::vector<Case> cases = {
      {"bare", std::nullopt, {}, {"PATH=/usr/bin", "TMPDIR=/tmp", "MORVALIX=", "CI=1"}},
      {"browser and cache",
       contract::BrowserEnv{"ws://127.0.0.1:9/cdp", "tok"},
       {{"TMPDIR", "/cache/tmp"}, {"npm_config_cache", "/cache/npm"}},
       {"PATH=/usr/bin", "MORVALIX=", "MORVALIX_BROWSER_CDP=ws://127.0.0.1:9/cdp", "MORVALIX_BROWSER_TOKEN=tok",
        "TMPDIR=/cache/tmp", "npm_config_cache=/cache/npm", "CI=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(environment(base, c.browser, c.cache), c.want) << c.name;
}

TEST(VerifySandbox, SessionSocketsAndStatusLines) {
  EXPECT_EQ(session_sockets("/run/user/7", "/run/user/7/ssh"),
            (std::vector<std::string>{"/run/user/7/bus", "/run/user/7/keyring", "/run/user/7/gnupg", "/run/user/7/ssh"}));
  EXPECT_EQ(session_sockets(std::nullopt, "relative/agent"), std::vector<std::string>{});

  struct Case {
    std::string lines;
    std::optional<int> want;
  };
  // The second case has no final newline, and its 143 is 128 + 15, a command ended by SIGTERM. In
  // the last one the code is a string, not an integer, so it does not count.
  const std::vector<Case> cases = {
      {"{ \"child-pid\": 12 }\n{ \"exit-code\": 3 }\n", 3},
      {"{ \"child-pid\": 12 }\n{ \"exit-code\": 143 }", 143},
      {"{ \"child-pid\": 12 }\n", std::nullopt},  // set-up failed: the command never ran
      {"", std::nullopt},
      {"{ \"exit-code\": \"3\" }\nnot json\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(command_exit(c.lines), c.want) << c.lines;
}

TEST(VerifySandbox, HiddenAndWritablePathsResolveExistingOnes) {
  morvalix::testing::TempDir root;
  // The functions return resolved paths, so the root is resolved too; otherwise a temporary folder
  // reached through a link would fail the comparisons.
  const fs::path r = fs::canonical(root.path);
  fs::create_directories(r / "home/.ssh");
  fs::create_directories(r / "real");
  fs::create_directories(r / "work");
  std::ofstream(r / "home/.netrc") << "machine x";
  std::ofstream(r / "real/db") << "rows";
  fs::create_symlink(r / "real/db", r / "home/db-link");

  // Seven entries leave three: ~/.aws does not exist, db-link and real/db are the same file, the
  // relative entry is dropped and the second ~/.ssh is a repeat.
  const std::vector<std::string> entries = {"~/.ssh", "~/.aws", "~/.netrc", (r / "home/db-link").string(),
                                            (r / "real/db").string(), "relative/entry", "~/.ssh"};
  const std::vector<Hidden> want = {{r / "home/.ssh", true}, {r / "home/.netrc", false}, {r / "real/db", false}};
  EXPECT_EQ(hidden(entries, r / "home"), want);
  // Without a home folder the "~/" entries have nowhere to be.
  EXPECT_EQ(hidden({"~/.ssh"}, fs::path()), std::vector<Hidden>{});

  fs::create_symlink(r / "work", r / "work-link");
  // Six candidates, /tmp included, leave three: work-link resolves to work, so the later work is a
  // repeat, missing-tmp does not exist and real/db is a file.
  const auto w = writable(r / "work-link", (r / "missing-tmp").string(), {r / "real", r / "work", r / "real/db"});
  EXPECT_EQ(w, (std::vector<fs::path>{r / "work", fs::canonical("/tmp"), r / "real"}));
}

TEST(VerifySandbox, ProgramIsTheConfiguredOneOrBwrapOnPath) {
  // The configured path is returned without a look-up, so /opt/bwrap need not exist.
  EXPECT_EQ(program(Options{"/opt/bwrap"}), "/opt/bwrap");
  // This part needs bwrap on the PATH of the machine that runs the tests.
  auto found = program(Options{});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(fs::path(*found).filename(), "bwrap");
}

}  // namespace
}  // namespace morvalix::runner::verify::sandbox
