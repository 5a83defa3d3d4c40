#include "server/internal/memory/procedure/procedure.h"

#include <gtest/gtest.h>

namespace morvalix::memory::procedure {
namespace {

TEST(ReadOnly, LookingAroundIsNeverLearnt) {
  struct Case {
    std::string command;
    bool read_only;
  } cases[] = {
      {"git status && git diff", true},
      {"cd app; ls -la", true},
      {"git -C app log", true},
      {"/usr/bin/git status", true},
      {"git --git-dir=.git status", true},
      {"[ -f setup.cfg ]", true},
      {"env FOO=1 command cat x | wc -l", true},
      {"'git' status", true},
      {"\"/bin/ls\" -la", true},
      {"FOO=1", true},
      {"git -c core.pager=cat show HEAD", true},
      {"cd app && npm test", false},
      {"CI=1 npm test", false},
      {"git push", false},
      {"git -C", false},
      {"git", false},
      {"git --work-tree", false},
      {"ls; rm -rf build", false},
      {"/usr/bin/", false},
      {"bin/test/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(readOnly(c.command), c.read_only) << c.command;
}

TEST(Commands, OnlyPassedCommandsThatChangeSomething) {
  const std::vector<Check> checks = {
      {"npm test", 0, "passed"},
      {"  npm test\t", 0, ""},
      {"git status", 0, "passed"},
      {"CI=1 make build", 0, "passed"},
      {"make lint", 0, "failed"},
      {"make docs", std::nullopt, "passed"},
      {"make slow", 1, "passed"},
      {"make a\nmake b", 0, "passed"},
      {"make \xC2\x85x", 0, "passed"},
      {"   ", 0, "passed"},
      {"deploy --token=ghp_0123456789abcdefghijklmnopqrstuvwxyzAB", 0, "passed"},
      {"cd app && npm test", 0, "passed"},
      {"git push", 0, "passed"},
  };
  EXPECT_EQ(Commands(checks),
            (std::vector<std::string>{"CI=1 make build", "cd app && npm test", "git push", "npm test"}));
  EXPECT_TRUE(Commands({}).empty());
}

TEST(Text, PurposeLabelAndGraveAccents) {
  EXPECT_EQ(Text("verify", {"CI=1 make build", "npm test"}), "Bu projede doğrulama: `CI=1 make build`, `npm test`");
  EXPECT_EQ(Text("setup", {"npm ci"}), "Bu projede kurulum: `npm ci`");
  EXPECT_EQ(Text("verify", {}), "");
  EXPECT_EQ(Text("deploy", {"make ship"}), "");
}

}  // namespace
}  // namespace morvalix::memory::procedure
