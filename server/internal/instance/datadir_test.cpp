/*
 * Pins how CheckDataDir and PrepareTempDir treat real folders, files and symbolic links on disk:
 * what is accepted, which mode is left behind, and which error and message a refusal carries. Each
 * test works under a Scratch folder that goes away with its scope, and mode_of reads the resulting
 * bits back from the file system. Refusals are checked for their side effects too, since a refused
 * folder or link target must keep its mode.
 */
#include "server/internal/instance/datadir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace morvalix::instance {
namespace {

namespace fsys = std::filesystem;

struct Scratch {
  std::string path;
  Scratch() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/morvalix-datadir-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    // With an error_code, remove_all reports file system errors instead of throwing, which inside
    // a destructor would end the process.
    std::error_code ec;
    fsys::remove_all(path, ec);
  }
};

mode_t mode_of(const std::string& p) {
  // stat follows symbolic links, so for a link this would give the target's mode.
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type but keeps the sticky bit, so 01777 can be compared whole.
  return st.st_mode & 07777;
}

TEST(CheckDataDir, ModesOfAnOwnFolder) {
  struct Case {
    mode_t mode;
    bool ok;
    mode_t after;
  };
  // Read and search bits for others are narrowed away, while a write bit for group or others is
  // refused and left alone. 0755 & 022 is 0, so it ends as 0700; 0702 & 022 is 02, so it stays
  // 0702.
  const Case cases[] = {
      {0700, true, 0700}, {0750, true, 0700}, {0755, true, 0700}, {0711, true, 0700},
      {0770, false, 0770}, {0702, false, 0702}, {0777, false, 0777}, {01777, false, 01777},
  };
  for (const auto& c : cases) {
    Scratch s;
    const std::string dir = s.path + "/morvalix";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // mkdir's mode is filtered by the umask (0777 under 022 gives 0755), so the exact mode needs
    // chmod.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto r = CheckDataDir(dir);
    EXPECT_EQ(r.has_value(), c.ok) << std::oct << c.mode;
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrDataDirShared));
      EXPECT_NE(r.error().message().find("\"" + dir + "\""), std::string::npos) << r.error().message();
      EXPECT_NE(r.error().message().find("writable by other users"), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(mode_of(dir), c.after) << std::oct << c.mode;
  }
}

TEST(CheckDataDir, MissingPassesAndNonFoldersAreRefused) {
  Scratch s;
  EXPECT_TRUE(CheckDataDir(s.path + "/absent"));
  const std::string file = s.path + "/file";
  std::ofstream(file) << "x";
  auto r = CheckDataDir(file);
  ASSERT_FALSE(r);
  // A plain file shares its sentinel with a writable folder; only the message tells them apart.
  EXPECT_TRUE(r.error().is(ErrDataDirShared));
  EXPECT_NE(r.error().message().find("is not a folder"), std::string::npos) << r.error().message();

  // A link is refused even when it and its target are this user's, and the
  // target's mode stays as it was.
  const std::string real = s.path + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  // A folder checked directly would go from 0755 to 0700, so an unchanged mode shows that the link
  // was not followed.
  ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
  const std::string link = s.path + "/link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  auto l = CheckDataDir(link);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(ErrDataDirInvalid));
  EXPECT_NE(l.error().message().find("data_folder_invalid: data folder \"" + link + "\" is a symbolic link"),
            std::string::npos)
      << l.error().message();
  EXPECT_EQ(mode_of(real), 0755u);
  // A dangling link is refused too, not taken for a missing folder.
  const std::string dangling = s.path + "/dangling";
  ASSERT_EQ(::symlink((s.path + "/nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(CheckDataDir(dangling));
}

TEST(CheckDataDir, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  Scratch s;
  const std::string dir = s.path + "/morvalix";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The mode stays 0700, so ownership is the only ground for refusal.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto r = CheckDataDir(dir);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDataDirShared));
  EXPECT_NE(r.error().message().find("\"" + dir + "\" belongs to another user (uid 65534"), std::string::npos)
      << r.error().message();

  // A link another user planted is refused whatever it points at.
  const std::string mine = s.path + "/mine";
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  const std::string planted = s.path + "/planted";
  ASSERT_EQ(::symlink(mine.c_str(), planted.c_str()), 0);
  // lchown changes the link itself; chown would follow it and give away the target.
  ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
  auto p = CheckDataDir(planted);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(ErrDataDirInvalid)) << p.error().message();
}

// The temporary folder is made private, an existing one narrowed; a link in
// its place (even a dangling one, or one to this user's own folder) or a
// file is refused and the folder it names is left as it was.
TEST(PrepareTempDir, MadePrivateAndNeverALink) {
  Scratch s;
  auto made = PrepareTempDir(s.path);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, s.path + "/tmp");
  EXPECT_EQ(mode_of(*made), 0700u);
  // 0777 is repaired here, whereas CheckDataDir refuses it.
  ASSERT_EQ(::chmod(made->c_str(), 0777), 0);
  ASSERT_TRUE(PrepareTempDir(s.path));
  EXPECT_EQ(mode_of(*made), 0700u);

  struct Case {
    std::string name;
    std::function<void(const std::string& tmp)> plant;
    std::string why;
  };
  const std::string real = s.path + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
  // A failed ASSERT inside one of these lambdas returns from the lambda only, so the loop still
  // goes on to call PrepareTempDir.
  const Case cases[] = {
      {"link", [&](const std::string& tmp) { ASSERT_EQ(::symlink(real.c_str(), tmp.c_str()), 0); },
       "is a symbolic link"},
      {"dangling", [&](const std::string& tmp) { ASSERT_EQ(::symlink((real + "/nowhere").c_str(), tmp.c_str()), 0); },
       "is a symbolic link"},
      {"file", [](const std::string& tmp) { std::ofstream(tmp) << "x"; }, "is not a folder"},
  };
  for (const auto& c : cases) {
    const std::string data = s.path + "/" + c.name;
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    c.plant(data + "/tmp");
    auto r = PrepareTempDir(data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrDataDirInvalid)) << c.name;
    EXPECT_NE(r.error().message().find("temporary folder \"" + data + "/tmp\" " + c.why), std::string::npos)
        << r.error().message();
  }
  EXPECT_EQ(mode_of(real), 0755u);
  // Nothing may have been created through the dangling link.
  EXPECT_FALSE(fsys::exists(real + "/nowhere"));
}

}  // namespace
}  // namespace morvalix::instance
