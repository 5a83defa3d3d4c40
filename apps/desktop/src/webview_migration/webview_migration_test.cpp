/*
 * Checks prepare(), which carries the webview's data and cache folders from an instance's former
 * identifier to its current one and leaves a marker so that this happens once. The fixture points
 * the environment into a temporary folder, then asks the runtime for the instance and derives both
 * identifiers and the marker's path from it. Tests plant files under at(former_), call prepare()
 * with place() as the folder lookup, and compare targets, marker and leftovers. The last test
 * starts the desktop program instead, on the same home and configuration folders, so marker_ still
 * names the right file.
 */
#include "apps/desktop/src/webview_migration/webview_migration.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/runtime/instance.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/standin.h"
#include "tests/support/env.h"

namespace morvalix::desktop::webview_migration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A configuration folder of its own (the instance's data folder, where the
// marker lies) and the webview folders under data/ and cache/, one per
// identifier, as the shell lays them out.
class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the setenv calls, or TearDown would restore the test's own values.
    saved_.save({"HOME", "XDG_CONFIG_HOME", "MORVALIX_INSTANCE"});
    ::setenv("HOME", (root() / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
    ::unsetenv("MORVALIX_INSTANCE");
    auto instance = runtime::Instance::current();
    ASSERT_TRUE(instance);
    current_ = instance->identifier;
    former_ = former_identifier(current_);
    // An empty identifier would drop a path level in at(): data/""/webkit is data/webkit, shared
    // by no identifier.
    ASSERT_FALSE(former_.empty());
    marker_ = instance->data_dir / kMarker;
  }
  // Runs even when an ASSERT in SetUp ended it early, so the environment is put back then too.
  void TearDown() override {
    saved_.restore();
  }
  fs::path root() const { return dir_.path; }
  Locations at(std::string_view id) const {
    return {root() / "data" / id / "webkit", root() / "cache" / id / "webkit"};
  }
  // The lookup holds this, so it must not outlive the fixture.
  Place place() const {
    return [this](std::string_view id) -> Result<Locations> { return at(id); };
  }
  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Looks only at direct children of the identifier's folders, beside the webkit targets. A
  // missing folder sets ec and yields no entries, so it counts as having no leftovers.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& base : {root() / "data" / current_, root() / "cache" / current_}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(base, ec)) {
        if (e.path().filename().string().starts_with(kTempPrefix)) out.push_back(e.path().string());
      }
    }
    return out;
  }

  testing::TempDir dir_;
  morvalix::testing::SavedEnv saved_;
  std::string current_, former_;
  fs::path marker_;
};

TEST_F(Migration, CopiesEachFormerFolderOnceAndKeepsTheOriginals) {
  const auto old_data = at(former_).data;
  const auto old_cache = at(former_).cache;
  put(old_data / "LocalStorage" / "store.db", "stored");
  put(old_data / "cookies", "c=1");
  ::chmod((old_data / "cookies").c_str(), 0600);
  put(old_cache / "blob", "cached");
  // An empty target is no target: the copy replaces it.
  fs::create_directories(at(current_).data);

  ASSERT_TRUE(prepare(current_, place()));
  EXPECT_EQ(testing::read_file(at(current_).data / "LocalStorage" / "store.db"), "stored");
  EXPECT_EQ(testing::read_file(at(current_).data / "cookies"), "c=1");
  // The mask keeps the nine permission bits: 0600 must arrive as 0600, where a file newly made
  // under a umask of 022 would show 0644.
  EXPECT_EQ(fs::status(at(current_).data / "cookies").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testing::read_file(at(current_).cache / "blob"), "cached");
  EXPECT_EQ(testing::read_file(old_data / "cookies"), "c=1") << "the former folders stay";
  EXPECT_EQ(testing::read_file(marker_.string()), kMarkerText);
  EXPECT_TRUE(temporaries().empty());

  // Marked: nothing below is read or written again, not even a former
  // folder that now holds a link (which would fail a copy).
  fs::remove_all(at(current_).cache);
  fs::create_symlink("/etc", old_cache / "link");
  ASSERT_TRUE(prepare(current_, place()));
  EXPECT_FALSE(fs::exists(at(current_).cache));
}

// Data and cache are decided separately: a filled data target is left unmerged while the missing
// cache target is still copied.
TEST_F(Migration, APopulatedTargetIsLeftAndAbsentFormerFoldersMakeNothing) {
  put(at(current_).data / "mine", "new");
  put(at(former_).data / "theirs", "old");
  put(at(former_).cache / "blob", "cached");
  ASSERT_TRUE(prepare(current_, place()));
  EXPECT_TRUE(fs::exists(at(current_).data / "mine"));
  EXPECT_FALSE(fs::exists(at(current_).data / "theirs"));
  EXPECT_EQ(testing::read_file(at(current_).cache / "blob"), "cached");
  EXPECT_TRUE(fs::exists(marker_));

  // With the marker in place the second prepare() would return early and prove nothing about
  // absent folders.
  fs::remove(marker_);
  fs::remove_all(root() / "data");
  fs::remove_all(root() / "cache");
  fs::create_directories(at(former_).cache);  // empty
  ASSERT_TRUE(prepare(current_, place()));
  EXPECT_FALSE(fs::exists(at(current_).data));
  EXPECT_FALSE(fs::exists(at(current_).cache));
  // Finding nothing to copy still counts as done, so the marker is written.
  EXPECT_TRUE(fs::exists(marker_));
}

TEST_F(Migration, RefusalsAndFailures) {
  EXPECT_EQ(prepare(current_ + ".other", place()).error().message(), "instance_mismatch");
  // The lookup's own error, no_cache_dir, is not passed on; the caller sees no_home_dir.
  auto no_home = prepare(current_, [](std::string_view) -> Result<Locations> { return fail(std::string("no_cache_dir")); });
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().message(), "no_home_dir");

  // A link deep inside the former data: the copy fails, the data finished
  // before it stays, no temporary folder and no marker are left.
  put(at(former_).data / "a" / "b" / "file", "x");
  fs::create_symlink("/etc/hostname", at(former_).data / "a" / "b" / "link");
  auto failed = prepare(current_, place());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "webview_migration_failed");
  EXPECT_FALSE(fs::exists(at(current_).data));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_FALSE(fs::exists(marker_));

  // A link where a target should be is no folder either.
  fs::remove(at(former_).data / "a" / "b" / "link");
  fs::create_directories(at(current_).data.parent_path());
  // The link dangles, so a check that follows it would take the target for absent. With the link
  // in the former data gone, only this one can cause the failure, and a copy written through it
  // would create "elsewhere".
  fs::create_symlink(root() / "elsewhere", at(current_).data);
  EXPECT_EQ(prepare(current_, place()).error().message(), "webview_migration_failed");
  EXPECT_FALSE(fs::exists(root() / "elsewhere"));
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(Migration, TheProgramPrintsTheCodeAloneAndEndsBeforeAnyWindow) {
  const auto data = root() / "xdg-data";
  const auto cache = root() / "xdg-cache";
  put(data / former_ / "webkit" / "store", "x");
  fs::create_symlink("/etc/hostname", data / former_ / "webkit" / "link");
  testing::Process desktop(testing::programs::desktop(),
                           {{"HOME", (root() / "home").string()},
                            {"XDG_CONFIG_HOME", (root() / "config").string()},
                            {"XDG_DATA_HOME", data.string()},
                            {"XDG_CACHE_HOME", cache.string()}});
  EXPECT_EQ(desktop.wait(30s), 1);
  // Compares the whole stream, so one extra line, such as a toolkit warning, fails the test.
  EXPECT_EQ(desktop.stderr_text(), "webview_migration_failed\n");
  EXPECT_FALSE(fs::exists(marker_));
  std::error_code ec;
  // A missing folder and an empty one both pass; the loop body runs only for something left
  // behind, be it a target or a temporary.
  for (const auto& e : fs::directory_iterator(data / current_, ec)) ADD_FAILURE() << "left: " << e.path();
}

}  // namespace
}  // namespace morvalix::desktop::webview_migration
