/*
 * Checks scripts() against real files written into temporary folders, covering the choice of
 * package manager, the filtering of makefile lines, and input that must give an empty list.
 * Expected entries are compared in order, so the tests also pin the sequence in which scripts and
 * targets are returned.
 */
#include "apps/desktop/src/terminal/scripts.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/standin.h"

namespace morvalix::desktop::terminal {
namespace {

// Flattens the entries of one source into "name=command" strings, keeping their order, so that a
// whole list can be compared at once.
std::vector<std::string> commands(const std::vector<Script>& s, std::string_view source) {
  std::vector<std::string> out;
  for (const auto& x : s) {
    if (x.source == source) out.push_back(x.name + "=" + x.command);
  }
  return out;
}

TEST(TerminalScripts, PackageScriptsWithTheLockFilesRunnerAndMakeTargets) {
  struct Case {
    const char* lock;
    std::string runner;
  };
  const Case cases[] = {{"pnpm-lock.yaml", "pnpm"}, {"yarn.lock", "yarn"}, {"bun.lockb", "bun"},
                        {"package-lock.json", "npm"}, {nullptr, "npm"}};
  for (const auto& c : cases) {
    // A fresh folder for each case keeps an earlier lock file from deciding the runner.
    testing::TempDir dir;
    testing::write_file(dir.path + "/package.json",
                        R"({"name":"x","scripts":{"build":"tsc -b","dev":"vite","bad":7}})");
    // An empty file is enough, since only the lock file's existence is looked at.
    if (c.lock) testing::write_file(dir.path + "/" + c.lock, "");
    const auto got = scripts(dir.path);
    EXPECT_EQ(commands(got, "package.json"),
              (std::vector<std::string>{"build=" + c.runner + " run build", "dev=" + c.runner + " run dev"}))
        << (c.lock ? c.lock : "no lock");
  }

  testing::TempDir dir;
  testing::write_file(dir.path + "/Makefile",
                      "# comment\nCC := cc\nFLAGS = -O2\n.PHONY: all test\nall: build\n\tcc -o x x.c\n"
                      "test lint: all\n\t./x\n%.o: %.c\n\tcc -c $<\n$(OUT): all\nall:\n  indented: no\n");
  // The variables, .PHONY, the tab and space lines, "%.o" and "$(OUT)" all drop out, and the
  // second "all:" is a duplicate.
  EXPECT_EQ(commands(scripts(dir.path), "Makefile"),
            (std::vector<std::string>{"all=make all", "test=make test", "lint=make lint"}));
}

TEST(TerminalScripts, MissingOrBrokenFilesGiveNothing) {
  testing::TempDir dir;
  EXPECT_TRUE(scripts(dir.path).empty());
  EXPECT_TRUE(scripts(dir.path + "/absent").empty());
  EXPECT_TRUE(scripts("").empty());
  testing::write_file(dir.path + "/package.json", "{not json");
  EXPECT_TRUE(scripts(dir.path).empty());
  // Valid JSON this time, but "scripts" is an array and not an object.
  testing::write_file(dir.path + "/package.json", R"({"scripts":["a"]})");
  EXPECT_TRUE(scripts(dir.path).empty());
}

}  // namespace
}  // namespace morvalix::desktop::terminal
