/*
 * Checks the folder view against a real directory tree on disk, since links, pipes and
 * modification times are what it has to get right. Each test builds its own Fixture, whose files
 * carry fixed times and whose traps include hidden names, a file too deep, links leading outside
 * and a named pipe. The same traps are then tried through List, visible, Read and OpenImage, which
 * refuse them at different stages.
 */
#include "server/internal/staff/folder/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace morvalix::staff::folder {
namespace {

namespace stdfs = std::filesystem;
using morvalix::testing::TempDir;

// Creates missing parent directories first. An mtime of 0 leaves the current time in place; any
// other value is set in whole seconds for both access and modification, which makes the order of a
// listing predictable.
void write(const std::string& path, const std::string& data, std::time_t mtime = 0) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  if (mtime != 0) {
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
}

// The agent folder of the listing and reading tests, with a file outside
// it that links point at.
struct Fixture {
  TempDir tmp;
  // Uses tmp.path, so tmp must stay declared above it: members are initialised in the order of
  // declaration.
  std::string dir = tmp.path + "/agent";
  std::string outside = tmp.path + "/secret.txt";
  Fixture() {
    write(outside, "outside");
    write(tmp.path + "/outside.png", "png outside");
    write(dir + "/.hidden", "h", 1000);
    write(dir + "/notes.md", "# Notes", 3000);
    write(dir + "/sub/data.xlsx", "PK", 2000);
    write(dir + "/sub/.cache", "c", 2500);
    // This file and .git/config are the newest of all, so a fault in the depth or hidden-name rule
    // would put them at the head of the listing.
    write(dir + "/a/b/c.txt", "deep", 4000);
    write(dir + "/.git/config", "x", 4000);
    // Three times the text limit, so that reading it has to cut.
    write(dir + "/app.log", std::string(3u << 20, 'l'), 1500);
    write(dir + "/chart.PNG", "\x89PNG bytes", 1200);
    write(dir + "/chart.gif", "GIF89a", 1100);
    stdfs::create_symlink(outside, dir + "/link.txt");
    stdfs::create_symlink(tmp.path + "/outside.png", dir + "/link.png");
    // Points at the parent of the agent folder, so up/secret.txt does exist when the link is
    // followed; only the refusal to follow it hides the file.
    stdfs::create_directory_symlink(tmp.path, dir + "/up");
    ::mkfifo((dir + "/pipe.txt").c_str(), 0600);
  }
};

// Fails when called, so a test of a text file also shows that the preview is left alone.
Result<std::vector<Sheet>> no_preview(int, int) { return fail(Error("no preview expected")); }

TEST(StaffFolder, KindsComeFromTheExtensionInAnyCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.md", "markdown"}, {"a.MD", "markdown"},  {"a.csv", "text"},     {"a.log", "text"}, {"a.TXT", "text"},
      {"a.json", "json"},   {"sub/a.xlsx", "sheet"}, {"a.xls", "other"},  {"a.pdf", "other"}, {"README", "other"},
      {".md", "other"},     {"a.tar.md", "markdown"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(KindOf(name), kind) << name;
}

TEST(StaffFolder, ListsVisibleFilesOneLevelDownNewestFirst) {
  Fixture f;
  auto got = List(f.dir);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> names;
  for (const auto& file : *got) names.push_back(file.Name);
  // The times run 3000, 2000, 1500, 1200 and 1100. The links and the pipe are absent although
  // their names are not hidden.
  EXPECT_EQ(names, (std::vector<std::string>{"notes.md", "sub/data.xlsx", "app.log", "chart.PNG", "chart.gif"}));
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[0].Kind, "markdown");
  EXPECT_EQ((*got)[0].Size, 7);
  EXPECT_EQ((*got)[0].Modified, timefmt::Time(std::chrono::seconds(3000)));
  EXPECT_EQ((*got)[1].Kind, "sheet");
  EXPECT_EQ((*got)[2].Size, 3 << 20);

  // A missing folder holds nothing; a folder that is a link is not read.
  auto missing = List(f.tmp.path + "/nosuch");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->empty());
  stdfs::create_directory_symlink(f.dir, f.tmp.path + "/linked");
  // A link in place of the folder is an error, not an empty listing, even though its target is a
  // readable folder.
  EXPECT_FALSE(List(f.tmp.path + "/linked"));
}

TEST(StaffFolder, OnlyCleanNamesOfAtMostOneSubFolderAreVisible) {
  Fixture f;
  const int dir = ::open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // visible() judges the form of a name, so nosuch.md passes. notes.md/x fails because its first
  // part is a file, and up/secret.txt because its first part is a link.
  const std::pair<std::string, bool> cases[] = {
      {"notes.md", true},       {"sub/data.xlsx", true},  {"nosuch.md", true},     {"a/b/c.txt", false},
      {".hidden", false},       {"sub/.cache", false},    {"../secret.txt", false}, {"sub/../notes.md", false},
      {"./notes.md", false},    {"sub//data.xlsx", false}, {"sub/", false},        {"/notes.md", false},
      {"", false},              {"notes.md/x", false},    {"up/secret.txt", false}, {"..", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(visible(dir, name), want) << name;
  ::close(dir);
}

TEST(StaffFolder, ReadsTextCutAtOneMebibyteAndSheetsThroughThePreview) {
  Fixture f;
  auto md = Read(f.dir, "notes.md", no_preview);
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ(md->File, (File{.Name = "notes.md", .Size = 7, .Modified = timefmt::Time(std::chrono::seconds(3000)),
                             .Kind = "markdown"}));
  EXPECT_EQ(md->Text, "# Notes");
  EXPECT_FALSE(md->Truncated);

  auto log = Read(f.dir, "app.log", no_preview);
  ASSERT_TRUE(log) << log.error().message();
  // The bytes are plain ASCII, so making the text valid does not change its length.
  EXPECT_EQ(log->Text.size(), kMaxText);
  EXPECT_TRUE(log->Truncated);

  // Exactly the limit is whole; invalid bytes read as U+FFFD.
  write(f.dir + "/full.txt", std::string(kMaxText, 'x'));
  auto full = Read(f.dir, "full.txt", no_preview);
  ASSERT_TRUE(full);
  // Read asks for one byte more than the limit and gets only kMaxText here, which is how it knows
  // the file is complete.
  EXPECT_FALSE(full->Truncated);
  write(f.dir + "/bad.json", "{\"a\":\"\xff\xfe\"}\xC3");
  auto bad = Read(f.dir, "bad.json", no_preview);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->File.Kind, "json");
  // Two marks for three bad bytes: \xff\xfe is one run, and the lone \xC3 at the end, a lead byte
  // with nothing after it, is another.
  EXPECT_EQ(bad->Text, "{\"a\":\"\xEF\xBF\xBD\"}\xEF\xBF\xBD");

  write(f.dir + "/report.pdf", "%PDF");
  auto pdf = Read(f.dir, "report.pdf", no_preview);
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->File.Kind, "other");
  EXPECT_TRUE(pdf->Text.empty());

  int asked = 0;
  // The preview gets the open descriptor rather than a path, so it reads the file that passed the
  // checks. The first two bytes prove it is the right one.
  auto sheet = Read(f.dir, "sub/data.xlsx", [&](int fd, int limit) -> Result<std::vector<Sheet>> {
    ++asked;
    EXPECT_EQ(limit, 200);
    char head[2];
    EXPECT_EQ(::pread(fd, head, 2, 0), 2);
    EXPECT_EQ(std::string(head, 2), "PK");
    return std::vector<Sheet>{{.Name = "Sheet1", .Rows = {{"kw"}}, .Total = 9}};
  });
  ASSERT_TRUE(sheet) << sheet.error().message();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(sheet->Sheets, (std::vector<Sheet>{{.Name = "Sheet1", .Rows = {{"kw"}}, .Total = 9}}));
  auto broken = Read(f.dir, "sub/data.xlsx", [](int, int) -> Result<std::vector<Sheet>> {
    return fail(Error("sheet: not a workbook"));
  });
  ASSERT_FALSE(broken);
  // The preview's error arrives unchanged, without a prefix or ErrNotFound, so a damaged workbook
  // can be told from a missing one.
  EXPECT_EQ(broken.error().message(), "sheet: not a workbook");

  // The names fail at different gates but answer alike. visible() stops a/b/c.txt and
  // up/secret.txt, opening stops link.txt and nosuch.md, and the regular-file check stops pipe.txt
  // and the directory sub.
  for (const std::string name : {"a/b/c.txt", ".hidden", "link.txt", "up/secret.txt", "sub/../notes.md",
                                 "sub/./data.xlsx", "/etc/passwd", "sub", "pipe.txt", "nosuch.md"}) {
    auto refused = Read(f.dir, name, no_preview);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().is(ErrNotFound)) << name << ": " << refused.error().message();
  }
  auto no_folder = Read(f.tmp.path + "/nosuch", "notes.md", no_preview);
  ASSERT_FALSE(no_folder);
  // Reading from a missing folder is ErrNotFound, whereas listing it succeeds with no files.
  EXPECT_TRUE(no_folder.error().is(ErrNotFound));
}

TEST(StaffFolder, ImagesAreRegularFilesWithAnImageExtension) {
  Fixture f;
  auto png = OpenImage(f.dir, "chart.PNG");
  ASSERT_TRUE(png) << png.error().message();
  char buf[16] = {};
  const auto n = ::read(png->fd.get(), buf, sizeof buf);
  // read returns -1 on failure, which would become a huge length when cast; the guard gives an
  // empty string and a plain mismatch instead.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "\x89PNG bytes");
  // One byte for \x89, three for PNG, one space and five for "bytes" make 10.
  EXPECT_EQ(png->info.st_size, 10);

  write(f.dir + "/sub/photo.webp", "RIFF");
  // The content is just "RIFF", yet the file is accepted: the extension decides, and the bytes are
  // not examined.
  EXPECT_TRUE(OpenImage(f.dir, "sub/photo.webp"));
  // chart.gif and notes.md fail on the extension. The others end in .png and fail later: .x.png is
  // hidden, link.png is a link, up/outside.png lies behind one, and nosuch.png does not exist.
  for (const std::string name : {"chart.gif", "notes.md", "link.png", "up/outside.png", ".x.png", "nosuch.png"}) {
    auto refused = OpenImage(f.dir, name);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().is(ErrNotFound)) << name;
  }
}

}  // namespace
}  // namespace morvalix::staff::folder
