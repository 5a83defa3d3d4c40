/*
 * Checks the detectors against real files in temporary folders. The table goes through Detect and
 * so covers precedence and merging, the rule-line cases call makefile alone to pin down what
 * counts as a target, and the last test covers markers that are links or FIFOs. Expected values
 * include the source file as well as the command text.
 */
#include "server/internal/projects/commands/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "server/internal/projects/test_repo.h"

namespace morvalix::projects::commands {
namespace {

using projects::testing::TempDir;
using projects::testing::write_text;

// In want, the setup comes first and the gate second, each as command then source; empty braces
// mean that nothing is proposed.
struct Case {
  std::string name;
  std::map<std::string, std::string> files;  // a value "/" makes a folder
  Defaults want;
};

TEST(Detect, Table) {
  const Case cases[] = {
      {"empty folder", {}, {}},
      {"makefile first, node setup",
       {{"Makefile", "lint:\n\tgolint\ntest: build\n\tgo test\n"},
        {"package.json", R"({"scripts":{"test":"jest"}})"},
        {"package-lock.json", "{}"}},
       {{"npm ci", "package-lock.json"}, {"make lint test", "Makefile"}}},
      {"yarn scripts",
       {{"package.json", R"({"scripts":{"lint":"eslint .","test":"jest","build":"tsc"}})"}, {"yarn.lock", ""}},
       {{"yarn install --frozen-lockfile", "yarn.lock"}, {"yarn lint && yarn test", "package.json"}}},
      {"blank typecheck, no lock",
       {{"package.json", R"({"scripts":{"typecheck":"  ","lint":"eslint","test":"vitest"}})"}},
       {{}, {"npm run lint && npm run test", "package.json"}}},
      {"all three scripts with bun.lock",
       {{"package.json", R"({"scripts":{"test":"t","typecheck":"tsc","lint":"l"}})"}, {"bun.lock", ""}},
       {{"bun install --frozen-lockfile", "bun.lock"}, {"bun run typecheck && bun run lint && bun run test", "package.json"}}},
      {"pnpm wins over npm",
       {{"pnpm-lock.yaml", ""}, {"package-lock.json", ""}},
       {{"pnpm install --frozen-lockfile --prefer-offline", "pnpm-lock.yaml"}, {}}},
      {"bad package.json keeps the lock's setup",
       {{"package.json", R"({"scripts":{"test":1}})"}, {"bun.lockb", ""}},
       {{"bun install --frozen-lockfile", "bun.lockb"}, {}}},
      {"go module with uv", {{"go.mod", "module x\n"}, {"uv.lock", ""}},
       {{"uv sync --frozen", "uv.lock"}, {"go vet ./... && go test ./...", "go.mod"}}},
      {"go.mod folder", {{"go.mod", "/"}}, {}},
      {"rust with poetry", {{"Cargo.toml", ""}, {"poetry.lock", ""}},
       {{"poetry install --no-interaction", "poetry.lock"}, {"cargo test", "Cargo.toml"}}},
      {"uv before poetry", {{"uv.lock", ""}, {"poetry.lock", ""}}, {{"uv sync --frozen", "uv.lock"}, {}}},
      {"node gate before go", {{"package.json", R"({"scripts":{"test":"x"}})"}, {"go.mod", ""}},
       {{}, {"npm run test", "package.json"}}},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, since a marker left from an earlier row would change what is
    // detected.
    TempDir dir;
    for (const auto& [name, content] : c.files) {
      // The go.mod row uses this to show that a folder with a marker's name is not taken for the
      // marker.
      if (content == "/") {
        std::filesystem::create_directories(dir.path() / name);
      } else {
        write_text(dir.path() / name, content);
      }
    }
    // Equality covers both commands and both sources; a mismatch is reported with the case name
    // and the remaining rows still run.
    EXPECT_EQ(Detect(dir.path()), c.want) << c.name;
  }
}

// A gate appears only if both lint and test are read as targets, so several rows pair a valid
// "test:" with a doubtful lint line. In "test: # lint:" the text is cut at the hash, leaving test
// as the only target.
TEST(Makefile, RuleLines) {
  struct Line {
    std::string makefile;
    bool gate;
  };
  const Line cases[] = {
      {"lint test: deps\n", true},
      {"lint test:\n", true},
      {"lint:\r\ntest:\r\n", true},
      {".PHONY: lint test\n", false},  // names in prerequisites are not targets
      {"lint := x\ntest: y\n", false},
      {"X = lint test: a\n", false},
      {"$(T) lint: x\ntest:\n", false},
      {"lint:= a\ntest:\n", false},
      {"# lint test:\ntest:\n", false},
      {"test: # lint:\n", false},
      {"\tlint:\ntest:\n", false},
      {"lint::\ntest:\n", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir.path() / "Makefile", c.makefile);
    Defaults d = makefile(dir.path());
    EXPECT_EQ(!d.Gate.Command.empty(), c.gate) << c.makefile;
    // Holds for every row, as a Makefile supplies a gate at most and never a setup.
    EXPECT_TRUE(d.Setup.Command.empty());
  }
}

TEST(Markers, SymlinksFollowedFifosNotRead) {
  TempDir dir;
  write_text(dir.path() / "real.toml", "");
  // The link's own name is what the detector looks up, while the file type comes from its target,
  // real.toml.
  std::filesystem::create_symlink(dir.path() / "real.toml", dir.path() / "Cargo.toml");
  EXPECT_TRUE(exists(dir.path(), "Cargo.toml"));
  EXPECT_EQ(rust(dir.path()).Gate.Command, "cargo test");
  // A marker that is a FIFO would block a plain read forever.
  ASSERT_EQ(::mkfifo((dir.path() / "Makefile").c_str(), 0600), 0);
  // Both FIFOs must exist before the detectors run, so a failed mkfifo ends the test here.
  ASSERT_EQ(::mkfifo((dir.path() / "package.json").c_str(), 0600), 0);
  EXPECT_EQ(makefile(dir.path()), Defaults{});
  // No lock file is present, so neither setup nor gate has another source and the result is fully
  // empty.
  EXPECT_EQ(node(dir.path()), Defaults{});
  EXPECT_FALSE(exists(dir.path(), "Makefile"));
}

}  // namespace
}  // namespace morvalix::projects::commands
