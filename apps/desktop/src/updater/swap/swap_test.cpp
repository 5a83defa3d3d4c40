/*
 * Runs unpack() and exchange() on real archives against an install folder built in a temporary
 * place. good_tree() describes an archive that passes, write_archive() and open_archive() turn a
 * member list into the input of unpack(), and the tests alter one thing at a time. The fixture's
 * old tree has version 1.0.0 and content unlike the new one's, so a read shows which tree is in
 * place. Failures are judged by comparing listings taken before and after.
 */
#include "apps/desktop/src/updater/swap/swap.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace morvalix::desktop::updater::swap {
namespace {

namespace fsys = std::filesystem;

// One archive member: a file (mode), a folder, a link or a device.
struct Member {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;
  unsigned mode = 0644;
  // Target of a symbolic link or, when hard is set, of a hard link.
  std::string link;
  bool hard = false;
};

// Holds the three programs that SetUp() installs, since check_tree() demands each of them. The
// "./" member exercises the skipped root entry, and "../share/marker" climbs to the root without
// leaving it.
std::vector<Member> good_tree(const std::string& version = "9.9.9") {
  return {
      {.name = "./", .type = AE_IFDIR, .mode = 0755},
      {.name = "./morvalix-desktop", .content = "#!/bin/sh\n", .mode = 0755},
      {.name = "./morvalix-server", .content = "#!/bin/sh\n", .mode = 0755},
      {.name = "./morvalix-runner", .content = "#!/bin/sh\n", .mode = 0755},
      {.name = "./app.json", .content = R"({"version":")" + version + R"("})"},
      {.name = "./share", .type = AE_IFDIR, .mode = 0755},
      {.name = "./share/marker", .content = "new"},
      {.name = "./share/current", .type = AE_IFLNK, .link = "../share/marker"},
  };
}

// Writes members as a tar through filter ("gzip", "xz" or "zstd").
fsys::path write_archive(const fsys::path& file, const std::vector<Member>& members, const std::string& filter) {
  struct archive* a = archive_write_new();
  // Any name other than "xz" or "zstd" falls through to gzip.
  if (filter == "xz") archive_write_add_filter_xz(a);
  else if (filter == "zstd") archive_write_add_filter_zstd(a);
  else archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  EXPECT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.mode);
    // A hard link keeps the default type AE_IFREG, so the hard flag is tested first here, and
    // again below to leave out its size and data.
    if (m.hard) archive_entry_set_hardlink(e, m.link.c_str());
    else if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    // The tar header carries the size, so it must be set before the header is written; libarchive
    // drops data beyond it.
    if (m.type == AE_IFREG && !m.hard) archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name;
    if (m.type == AE_IFREG && !m.hard) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return file;
}

package::Archive open_archive(const fsys::path& file) {
  package::Archive a;
  a.file = fs::Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  a.size = fsys::file_size(file);
  return a;
}

// A file that cannot be opened reads as an empty string, so a comparison with "new" or "old" fails
// instead of throwing.
std::string read(const fsys::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted because directory order is unspecified. It compares names alone: a changed content or
// mode would not show.
std::vector<std::string> listing(const fsys::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fsys::recursive_directory_iterator(dir)) names.push_back(e.path().lexically_relative(dir));
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh opt/morvalix under root_. The install folder has a parent of its own,
// top_, where the unpack folder and the previous tree appear.
class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = fsys::path(root_.path) / "opt";
    install_ = top_ / "morvalix";
    fsys::create_directories(install_);
    for (const char* p : {"morvalix-desktop", "morvalix-server", "morvalix-runner"}) {
      std::ofstream(install_ / p) << "#!/bin/sh\n# old\n";
      // The owner's execute bit is what makes check_tree() demand these files from the archive.
      fsys::permissions(install_ / p, fsys::perms::owner_all | fsys::perms::group_read | fsys::perms::others_read);
    }
    std::ofstream(install_ / "app.json") << R"({"version":"1.0.0"})";
    // Not executable, so the archive may lack it. Its presence tells the old tree from the new
    // one.
    std::ofstream(install_ / "notes.txt") << "old";
  }

  testing::TempDir root_;
  // Apart from root_, whose listing the failures must leave as it was.
  testing::TempDir archives_;
  fsys::path top_;
  fsys::path install_;
};

TEST_F(Swap, EachCompressionUnpacksBesideTheFolderAndSwapsInOneRename) {
  for (const std::string filter : {"gzip", "xz", "zstd"}) {
    SCOPED_TRACE(filter);
    auto archive = open_archive(write_archive(fsys::path(root_.path) / ("a." + filter), good_tree(), filter));
    // Something else moved the shared offset: the unpack reads from 0 all the same.
    ASSERT_GT(::lseek(archive.file.get(), 7, SEEK_SET), 0);
    auto prepared = unpack(archive, install_, "9.9.9");
    ASSERT_TRUE(prepared) << prepared.error().message();
    // Compared with the canonical path because unpack() resolves links, and the temporary folder
    // may lie behind one.
    EXPECT_EQ(prepared->folder.parent_path(), fsys::canonical(top_));
    EXPECT_TRUE(prepared->folder.filename().string().starts_with(".morvalix.update-"));
    // Nothing of the running folder has changed yet.
    EXPECT_EQ(read(install_ / "notes.txt"), "old");

    ASSERT_TRUE(exchange(*prepared, install_));
    EXPECT_EQ(read(install_ / "share/marker"), "new");
    // Read through the link, which shows that its relative target still resolves after the folder
    // has moved.
    EXPECT_EQ(read(install_ / "share/current"), "new");
    EXPECT_FALSE(fsys::exists(install_ / "notes.txt"));
    EXPECT_TRUE(fsys::status(install_ / "morvalix-runner").permissions() != fsys::perms::none);
    EXPECT_EQ(read(previous(install_) / "notes.txt"), "old");
    // A leftover ".update-" name would mean that the old tree was not renamed to its previous
    // name.
    for (const auto& e : fsys::directory_iterator(top_)) {
      EXPECT_FALSE(e.path().filename().string().find(".update-") != std::string::npos) << e.path();
    }
    // The next round installs over this one; its stale previous goes first.
    fsys::remove_all(install_);
    // Puts the old tree back, so the next compression again starts with notes.txt present.
    fsys::rename(previous(install_), install_);
  }
}

TEST_F(Swap, ABadArchiveLeavesEverythingAsItWas) {
  // The offered version stays "9.9.9" in each case, so "older version" differs only in the
  // app.json inside its archive.
  struct Case {
    std::string name;
    std::vector<Member> members;
    std::string version = "9.9.9";
  };
  // Names are matched exactly, with the leading "./" that good_tree() uses.
  auto without = [](const std::string& name) {
    auto m = good_tree();
    std::erase_if(m, [&](const Member& x) { return x.name == name; });
    return m;
  };
  auto with = [](Member extra) {
    auto m = good_tree();
    m.push_back(std::move(extra));
    return m;
  };
  const std::vector<Case> cases{
      {"no runner", without("./morvalix-runner")},
      {"runner not executable", [] {
         // Only the mode changes: 0644 lacks the owner's execute bit, so the file is there but is
         // no program.
         auto m = good_tree();
         for (auto& x : m)
           if (x.name == "./morvalix-runner") x.mode = 0644;
         return m;
       }()},
      {"no app.json", without("./app.json")},
      {"older version", good_tree("9.9.8")},
      {"dot dot", with({.name = "../x", .content = "out"})},
      {"dot dot inside", with({.name = "share/../../x", .content = "out"})},
      {"absolute name", with({.name = (fsys::path(std::string(::getenv("TMPDIR") ? ::getenv("TMPDIR") : "/tmp")) /
                                       "swap-absolute-x").string(),
                              .content = "out"})},
      {"absolute link", with({.name = "./share/etc", .type = AE_IFLNK, .link = "/etc"})},
      {"link out", with({.name = "./share/up", .type = AE_IFLNK, .link = "../../x"})},
      {"hard link", with({.name = "./share/hard", .link = "./share/marker", .hard = true})},
      {"device", with({.name = "./share/null", .type = AE_IFCHR, .mode = 0666})},
      {"folder link then write", [] {
         // The link to "." is itself accepted, as its depth stays at 1. The member after it is
         // refused for the ".." in its name, when part of the tree is already on disk and has to
         // be removed.
         auto m = good_tree();
         m.push_back({.name = "./share/esc", .type = AE_IFLNK, .link = "."});
         m.push_back({.name = "./share/esc/../../../x", .content = "out"});
         return m;
       }()},
  };
  // Taken once, before the first case: each failed unpack must bring the folders back to this same
  // state.
  const auto before_top = listing(top_);
  const auto parent_before = listing(root_.path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto archive = open_archive(write_archive(fsys::path(archives_.path) / "bad.tar.gz", c.members, "gzip"));
    auto prepared = unpack(archive, install_, c.version);
    ASSERT_FALSE(prepared);
    EXPECT_TRUE(prepared.error().message().starts_with("update install: ")) << prepared.error().message();
    EXPECT_EQ(listing(top_), before_top);
    // Covers the level above top_ too, so a member written outside the unpack folder but under
    // root_ would show.
    EXPECT_EQ(listing(root_.path), parent_before);
    EXPECT_FALSE(fsys::exists("/tmp/swap-absolute-x"));
  }
}

// A parent that cannot be written: nothing is unpacked, nothing changes.
TEST_F(Swap, AReadOnlyParentFailsTheUnpack) {
  // Written and opened before the mount, and outside top_, so only the unpack meets the read-only
  // folder.
  auto archive = open_archive(write_archive(fsys::path(root_.path) / "a.tar.gz", good_tree(), "gzip"));
  // The mount belongs to a namespace of this thread alone, kept from the
  // rest of the machine.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // Without the privilege for a mount namespace the test is skipped, not failed.
    GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  }
  // Binding the folder onto itself makes it a mount point, which the next call can turn read-only
  // alone. Linux ignores MS_RDONLY on the first bind, hence two calls. Unlike mode bits, a
  // read-only mount also stops root.
  ASSERT_EQ(::mount(top_.c_str(), top_.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, top_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  const auto before = listing(top_);
  auto prepared = unpack(archive, install_, "9.9.9");
  ASSERT_FALSE(prepared);
  // mkdtemp is the first write in unpack(), and errno_failure() puts the system's text for EROFS
  // into the message.
  EXPECT_NE(prepared.error().message().find(std::strerror(EROFS)), std::string::npos) << prepared.error().message();
  EXPECT_EQ(listing(top_), before);
  ASSERT_EQ(::umount2(top_.c_str(), MNT_DETACH), 0);
}

}  // namespace
}  // namespace morvalix::desktop::updater::swap
