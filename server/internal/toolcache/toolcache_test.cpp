#include "server/internal/toolcache/toolcache.h"

#include <gtest/gtest.h>

#include "server/internal/projects/test_repo.h"

namespace morvalix::toolcache {
namespace {

namespace stdfs = std::filesystem;
using projects::testing::TempDir;
using projects::testing::write_text;

// A data folder and a worktrees folder with both caches of project "P".
struct Layout {
  TempDir tmp;
  stdfs::path data = tmp.path() / "data";
  stdfs::path worktrees = tmp.path() / "worktrees";
  stdfs::path outside = tmp.path() / "outside";
  stdfs::path tool_cache = data / "tool-cache" / "P";
  stdfs::path dot_cache = worktrees / "P" / ".cache";

  Layout() {
    write_text(tool_cache / "npm" / "pkg.tgz", "x");
    write_text(dot_cache / "go" / "mod" / "file", "x");
    write_text(worktrees / "P" / "lane-1" / "keep.txt", "kept");
    write_text(outside / "precious" / "file", "kept");
  }
  Result<void> remove_all() const { return Remove(data.string(), worktrees.string(), "P"); }
};

bool there(const stdfs::path& p) { return stdfs::exists(stdfs::symlink_status(p)); }

TEST(Remove, DeletesBothCachesAndNothingElse) {
  Layout l;
  ASSERT_TRUE(l.remove_all());
  EXPECT_FALSE(there(l.tool_cache));
  EXPECT_FALSE(there(l.dot_cache));
  EXPECT_TRUE(there(l.data / "tool-cache"));
  EXPECT_TRUE(there(l.worktrees / "P" / "lane-1" / "keep.txt"));
  // Nothing left: still success.
  ASSERT_TRUE(l.remove_all());

  TempDir empty;
  EXPECT_TRUE(Remove((empty.path() / "no-data").string(), (empty.path() / "no-wt").string(), "P"));
}

TEST(Remove, RefusesUnsafeIdentifiersAndRelativeFolders) {
  Layout l;
  struct Case {
    std::string data, worktrees, id;
  };
  const Case cases[] = {
      {l.data, l.worktrees, ".."},
      {l.data, l.worktrees, "."},
      {l.data, l.worktrees, "a/b"},
      {l.data, l.worktrees, "a\\b"},
      {l.data, l.worktrees, ""},
      {l.data, l.worktrees, std::string("P\0x", 3)},
      {"data", l.worktrees, "P"},
      {l.data, "", "P"},
  };
  for (const auto& c : cases) {
    auto r = Remove(c.data, c.worktrees, c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_TRUE(r.error().is(ErrInvalidCacheProject));
    EXPECT_EQ(r.error().message(), "invalid_cache_project");
  }
  EXPECT_TRUE(there(l.tool_cache));
  EXPECT_TRUE(there(l.dot_cache));
}

TEST(Remove, ReadOnlyTreesAreDeleted) {
  Layout l;
  write_text(l.tool_cache / "deep" / "er" / "f", "x");
  stdfs::create_directories(l.tool_cache / "sealed");
  stdfs::permissions(l.tool_cache / "deep" / "er" / "f", stdfs::perms::owner_read);
  for (auto p : {l.tool_cache / "deep" / "er", l.tool_cache / "deep", l.tool_cache / "npm", l.tool_cache}) {
    stdfs::permissions(p, stdfs::perms::owner_read | stdfs::perms::owner_exec | stdfs::perms::group_read |
                              stdfs::perms::group_exec | stdfs::perms::others_read | stdfs::perms::others_exec);
  }
  stdfs::permissions(l.tool_cache / "sealed", stdfs::perms::none);
  stdfs::permissions(l.dot_cache, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  Result<void> r;
  ASSERT_TRUE(projects::testing::run_without_dac_override([&] { r = l.remove_all(); }));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(there(l.tool_cache));
  EXPECT_FALSE(there(l.dot_cache));
}

TEST(Remove, LinksAreRemovedAsLinks) {
  Layout l;
  // A link at the cache's own name, and links inside the cache to a folder and a file.
  stdfs::remove_all(l.tool_cache);
  stdfs::create_directory_symlink(l.outside / "precious", l.tool_cache);
  stdfs::create_directory_symlink(l.outside / "precious", l.dot_cache / "link-dir");
  stdfs::create_symlink(l.outside / "precious" / "file", l.dot_cache / "go" / "link-file");
  stdfs::permissions(l.outside / "precious", stdfs::perms::owner_read | stdfs::perms::owner_exec);
  ASSERT_TRUE(l.remove_all());
  EXPECT_FALSE(there(l.tool_cache));
  EXPECT_FALSE(there(l.dot_cache));
  EXPECT_TRUE(there(l.outside / "precious" / "file"));
  // The link target's mode was not touched either.
  EXPECT_EQ(stdfs::status(l.outside / "precious").permissions(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
}

TEST(Remove, LinkedProjectFolderIsRefusedButTheOtherCacheGoes) {
  Layout l;
  write_text(l.outside / "proj" / ".cache" / "f", "kept");
  stdfs::remove_all(l.worktrees / "P");
  stdfs::create_directory_symlink(l.outside / "proj", l.worktrees / "P");
  auto r = l.remove_all();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrSymlinkCacheProject));
  EXPECT_EQ(r.error().message(), "symlink_cache_project");
  EXPECT_FALSE(there(l.tool_cache));
  EXPECT_TRUE(there(l.outside / "proj" / ".cache" / "f"));
}

TEST(Remove, FailuresOfBothAreJoined) {
  Layout l;
  // Neither base is a folder: both deletions fail with their own error.
  TempDir tmp;
  write_text(tmp.path() / "data" / "tool-cache", "file, not folder");
  write_text(tmp.path() / "wt", "file, not folder");
  auto r = Remove((tmp.path() / "data").string(), (tmp.path() / "wt").string(), "P");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("tool-cache"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("\n"), std::string::npos) << r.error().message();
}

TEST(Remove, PlainFileAtTheCacheName) {
  Layout l;
  stdfs::remove_all(l.tool_cache);
  write_text(l.tool_cache, "a file");
  ASSERT_TRUE(l.remove_all());
  EXPECT_FALSE(there(l.tool_cache));
}

}  // namespace
}  // namespace morvalix::toolcache
