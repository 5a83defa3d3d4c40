/*
 * Runs one claim from start to finish in a temporary folder named after the test's pid, so
 * parallel runs don't collide. superseded() is asked before the claim, right after it, and then
 * once for each foreign content written over the file.
 */
#include "apps/desktop/src/lifecycle/ownership/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace morvalix::desktop::lifecycle::ownership {
namespace {

namespace fs = std::filesystem;

unsigned mode(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Ownership, ClaimAndSuperseded) {
  const auto root = fs::temp_directory_path() / ("owner-" + std::to_string(::getpid()));
  const auto folder = root / "data" / "morvalix";
  fs::remove_all(root);
  EXPECT_FALSE(superseded(folder));  // no file: the pair stays up

  ASSERT_TRUE(claim(folder));
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(folder / kFile), 0600u);
  std::ifstream in(folder / kFile);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, std::to_string(::getpid()));
  EXPECT_FALSE(fs::exists(folder / (std::string(kFile) + "." + std::to_string(::getpid()))));
  EXPECT_FALSE(superseded(folder));

  struct Case {
    std::string text;
    bool want;
  };
  // The match is exact: this process's own pid with a line end added counts as superseded, and so
  // does an empty file, although a missing file does not.
  const Case cases[] = {{std::to_string(::getpid()) + "\n", true}, {"1", true}, {"", true}};
  for (const auto& c : cases) {
    std::ofstream(folder / kFile, std::ios::trunc) << c.text;
    EXPECT_EQ(superseded(folder), c.want) << c.text;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace morvalix::desktop::lifecycle::ownership
