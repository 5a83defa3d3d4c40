/*
 * Checks the path test, the manifest reader, the program runner and the tree check behind the move
 * one at a time, on temporary folders and with no updater. Case tables drive most tests: each row
 * gives an input and the exact answer, with failures compared by their message text. The folder
 * tests change mounts instead of modes and skip when the read-only bind reports an error. The tree
 * tests build a small install folder, copy it with the real copy tool and then spoil one thing in
 * the copy.
 */
#include "apps/desktop/src/updater/location/location.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "apps/desktop/src/updater/location/test_support.h"
#include "tests/support/process.h"
#include "tests/support/standin.h"

namespace morvalix::desktop::updater::location {
namespace {

namespace fs = std::filesystem;

// Dots are resolved before the prefix is compared: "/media/../opt/app" is "/opt/app" and so not
// removable, while "/media" alone already counts.
TEST(Location, RemovableMediaIsAPathComponentPrefix) {
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/media/x/app", true},
      {"/run/media/u/x/app", true},
      {"/media", true},
      {"/media/../opt/app", false},
      {"/mediax/app", false},
      {"/run/mediax/app", false},
      {"/mnt/x/app", false},
      {"/home/u/media/app", false},
      {"/opt/morvalix", false},
  };
  for (const auto& c : cases) EXPECT_EQ(removable_media(c.path), c.want) << c.path;
}

class Folders : public ::testing::Test {
 protected:
  // Declared first because the two paths below are initialised from it, in this order. The folder
  // sits one level down so that its parent can be bound read-only too.
  testing::TempDir root_;
  fs::path top_ = fs::path(root_.path) / "top";
  fs::path folder_ = top_ / "app";
  void SetUp() override { fs::create_directories(folder_); }
};

TEST_F(Folders, AWritableFolderNeedsNoMove) { EXPECT_FALSE(needs_move(folder_)); }

TEST_F(Folders, AReadOnlyBindOfTheFolderNeedsAMove) {
  test::ReadOnlyBind bind(folder_);
  if (!bind.error().empty()) GTEST_SKIP() << bind.error();
  EXPECT_TRUE(needs_move(folder_));
}

// The folder itself writable, its parent not: the swap could not rename it.
TEST_F(Folders, AParentTheUserCannotWriteNeedsAMove) {
  test::ReadOnlyBind bind(top_);
  if (!bind.error().empty()) GTEST_SKIP() << bind.error();
  // The new mount takes over the read-only flag of the one it is made from, so binding the folder
  // onto itself changes nothing yet; it only gives the folder a mount of its own.
  ASSERT_EQ(::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  // A remount without MS_RDONLY clears the flag for this mount alone; top_ stays read-only.
  ASSERT_EQ(::mount(nullptr, folder_.c_str(), nullptr, MS_BIND | MS_REMOUNT, nullptr), 0) << std::strerror(errno);
  // Rules out the folder itself as the reason, so the answer below can come only from its parent.
  EXPECT_EQ(::access(folder_.c_str(), W_OK), 0);
  EXPECT_TRUE(needs_move(folder_));
  // This mount lies inside the one bind made, so it goes first, before bind leaves scope.
  ASSERT_EQ(::umount2(folder_.c_str(), MNT_DETACH), 0);
}

TEST_F(Folders, TheVersionIsTheManifestsSemanticVersion) {
  EXPECT_FALSE(version_at(folder_));
  const auto manifest = (folder_ / "app.json").string();
  const struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"version":"1.2.3-beta.1","plugins":{}})", "1.2.3-beta.1"},
      {R"({"version":"v1.2.3"})", std::nullopt},
      {R"({"version":3})", std::nullopt},
      {R"({})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::write_file(manifest, c.text);
    auto got = version_at(folder_);
    // The version is compared as text, so a lost pre-release would show; a "v" prefix and a number
    // in place of a string both count as no version.
    EXPECT_EQ(got ? std::optional(semver::to_string(*got)) : std::nullopt, c.want) << c.text;
  }
}

// The byte \377 is never valid UTF-8 and comes back as U+FFFD, with the outer blanks and newlines
// trimmed. A silent failure gets a message made from the file name and the status, and $0 being
// "sh" shows that the program is not given its full path.
TEST(Location, RunAnswersTheToolsStandardErrorOrTheSystemsMessage) {
  const struct {
    std::vector<std::string> command;
    std::optional<std::string> error;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 0"}, std::nullopt},
      // Input is at its end at once, never the test's own.
      {{"/bin/sh", "-c", "if read x; then exit 1; fi"}, std::nullopt},
      {{"/bin/sh", "-c", "echo out; printf '  cp: bad \\377 name\\n\\n' >&2; exit 3"}, "cp: bad \xEF\xBF\xBD name"},
      {{"/bin/sh", "-c", "exit 4"}, "sh exited with status 4"},
      {{"/bin/sh", "-c", "echo \"$0\" >&2; exit 1"}, "sh"},
      {{"/nonexistent/tool"}, std::string("/nonexistent/tool: ") + std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    auto r = run(c.command);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().message()), c.error) << c.command.back();
  }
}

// A tree with the three programs, a manifest, a nested file and a link.
void make_tree(const fs::path& at) {
  fs::create_directories(at / "lib" / "deep");
  for (auto program : kPrograms) {
    testing::write_file((at / program).string(), "#!/bin/sh\n");
    ::chmod((at / program).c_str(), 0755);
  }
  testing::write_file((at / "app.json").string(), R"({"version":"1.0.0"})");
  testing::write_file((at / "lib" / "deep" / "data").string(), "0123456789");
  ::chmod((at / "lib" / "deep" / "data").c_str(), 0644);
  // The target is relative to lib, so the link resolves inside whichever tree holds it.
  fs::create_symlink("deep/data", at / "lib" / "current");
}

// The changed byte keeps the length at ten, so only the content can tell the two files apart.
TEST(Location, TheCheckRefusesACopyThatDiffersInAnyOneThing) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::optional<std::string> error;
  } cases[] = {
      {"identical", [](const fs::path&) {}, std::nullopt},
      {"one byte", [](const fs::path& c) { testing::write_file((c / "lib/deep/data").string(), "0123456788"); },
       "\"lib/deep/data\" has other content"},
      {"one mode", [](const fs::path& c) { ::chmod((c / "lib/deep/data").c_str(), 0640); },
       "\"lib/deep/data\" has mode 640, not 644"},
      {"the root's mode", [](const fs::path& c) { ::chmod(c.c_str(), 0700); }, "\".\" has mode 700, not 755"},
      {"one extra file", [](const fs::path& c) { testing::write_file((c / "lib/extra").string(), ""); },
       "\"lib/extra\" is extra"},
      {"one missing file", [](const fs::path& c) { fs::remove(c / "app.json"); }, "\"app.json\" is missing"},
      {"one link's target",
       [](const fs::path& c) {
         fs::remove(c / "lib/current");
         // This target does not exist, yet the expected error is about the link's own content: a
         // dangling link is compared like any other.
         fs::create_symlink("deep/dat", c / "lib/current");
       },
       "\"lib/current\" has other content"},
      {"a link become a file",
       [](const fs::path& c) {
         fs::remove(c / "lib/current");
         // Holds the same bytes the link led to, so a check that followed links would see no
         // difference.
         testing::write_file((c / "lib/current").string(), "0123456789");
       },
       "\"lib/current\" is of another kind"},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    const auto source = fs::path(root.path) / "source";
    const auto copy = fs::path(root.path) / "copy";
    fs::create_directory(source);
    ::chmod(source.c_str(), 0755);
    make_tree(source);
    // With -a, modes and links survive as they are, which the identical case relies on.
    ASSERT_TRUE(run({kCopyProgram, "-a", "--no-target-directory", "--", source.string(), copy.string()}));
    c.change(copy);
    auto r = check_copy(source, copy);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().message()), c.error) << c.name;
  }
}

// Equal trees whose program cannot be run are no usable copy.
TEST(Location, TheCheckRefusesACopyWhoseProgramIsNotExecutable) {
  testing::TempDir root;
  const auto source = fs::path(root.path) / "source";
  const auto copy = fs::path(root.path) / "copy";
  // Both trees get the same wrong mode, so comparing them finds nothing and only the separate look
  // at kPrograms can refuse the copy.
  for (const auto& at : {source, copy}) {
    fs::create_directory(at);
    make_tree(at);
    ::chmod((at / "morvalix-runner").c_str(), 0644);
  }
  auto r = check_copy(source, copy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "\"morvalix-runner\" is not an executable program");
}

}  // namespace
}  // namespace morvalix::desktop::updater::location
