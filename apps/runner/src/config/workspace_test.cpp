/*
 * Runs the folder choice against a fresh temporary directory, checking both the returned path and
 * what appears on disk.
 */
#include "apps/runner/src/config/workspace.h"

#include <gtest/gtest.h>

#include <fstream>

namespace morvalix::runner::config {
namespace {

TEST(Workspace, Table) {
  char tmpl[] = "/tmp/runner-ws-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(tmpl);
  auto inst = runtime::Instance::resolve("stable", root);
  ASSERT_TRUE(inst);
  // A regular file sits where a later case asks for a folder, so creation has to fail there.
  std::ofstream(root / "file") << "x";

  auto drafts = default_workspace(std::nullopt, *inst);
  ASSERT_TRUE(drafts.has_value());
  EXPECT_EQ(*drafts, root / "morvalix" / "drafts");
  EXPECT_TRUE(std::filesystem::is_directory(*drafts));

  // Neither a nor b exists yet, so this also covers the making of missing parents.
  auto custom = default_workspace((root / "a" / "b").string(), *inst);
  ASSERT_TRUE(custom.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "b"));

  EXPECT_FALSE(default_workspace((root / "file").string(), *inst).has_value());
  EXPECT_FALSE(default_workspace(std::nullopt, std::nullopt).has_value());
  EXPECT_FALSE(default_workspace(std::string(), *inst).has_value());  // an empty path cannot be made
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace morvalix::runner::config
