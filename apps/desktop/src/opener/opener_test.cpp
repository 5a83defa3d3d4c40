/*
 * Checks the opener's two gates, web_address and allowed_file, by their answers alone. The address
 * test walks a table of literal strings. The file test runs on a fixture that builds a small data
 * folder on disk, with real files, links and a named pipe, and compares each answer with either
 * the resolved path or the error code.
 */
#include "apps/desktop/src/opener/opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace morvalix::desktop::opener {
namespace {

namespace fs = std::filesystem;

TEST(WebAddress, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* url;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {"https://example.test/a?b=1#c", "https://example.test/a?b=1#c"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"HTTPS://example.test/", "https://example.test/"},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"morvalix://localhost/", nullptr},
      {"mailto:someone@example.test", nullptr},
      {"ftp://example.test/", nullptr},
      {"https://", nullptr},
      {"https:example.test", nullptr},
      {"//example.test/a", nullptr},
      {"https://exa mple.test/", nullptr},
      {"https://example.test/\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = web_address(c.url);
    if (c.want) {
      // The streamed text is evaluated only when the assertion fails, so error() is not reached on
      // a result that holds a value.
      ASSERT_TRUE(got) << c.url << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.url << " -> " << *got;
      EXPECT_TRUE(got.error().is(ErrUrlNotAllowed)) << c.url;
    }
  }
}

class AllowedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. The removal matters because
    // create_symlink below throws when its name already exists.
    root_ = fs::temp_directory_path() / ("opener-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    data_ = root_ / "data";
    for (const char* d : {"attachments/sub/deep", "staff/notes", "attachments/folder", "backups"}) {
      fs::create_directories(data_ / d);
    }
    for (const char* f : {"attachments/a.png", "attachments/sub/deep/b", "staff/notes/r.md", "staff/x.xlsx",
                          "staff/a.log", "staff/t.txt", "staff/c.csv", "staff/j.json", "staff/run.sh",
                          "backups/x.txt", "secret.txt"}) {
      std::ofstream(data_ / f) << "x";
    }
    // A link's target is read from the folder the link lies in, so "out" leads to data/secret.txt
    // while "inner" stays within attachments. disguised.md has an allowed extension itself but its
    // target run.sh has not, and across.md leads from one allowed folder into the other.
    fs::create_symlink("../secret.txt", data_ / "attachments/out");
    fs::create_symlink("a.png", data_ / "attachments/inner");
    fs::create_symlink("run.sh", data_ / "staff/disguised.md");
    fs::create_symlink("../attachments/a.png", data_ / "staff/across.md");
    ASSERT_EQ(::mkfifo((data_ / "attachments/pipe").c_str(), 0600), 0);
    // A data folder whose attachments folder is a link elsewhere.
    fs::create_directories(root_ / "elsewhere");
    std::ofstream(root_ / "elsewhere" / "e.txt") << "x";
    fs::create_directories(root_ / "linked");
    fs::create_symlink(root_ / "elsewhere", root_ / "linked" / "attachments");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  fs::path data_;
};

TEST_F(AllowedFile, AttachmentsAndStaffDocumentsOnly) {
  struct Case {
    std::string path;
    std::string want;  // the real file, or the code
  };
  // The expected paths use the temporary folder's name as given, while the answers have their
  // links followed; the two agree only where that name contains no link.
  const std::string d = data_.string();
  const Case cases[] = {
      {d + "/attachments/a.png", d + "/attachments/a.png"},
      {d + "/attachments/sub/deep/b", d + "/attachments/sub/deep/b"},
      {d + "/attachments/./sub/../a.png", d + "/attachments/a.png"},
      {d + "/attachments/inner", d + "/attachments/a.png"},
      {d + "/staff/notes/r.md", d + "/staff/notes/r.md"},
      {d + "/staff/x.xlsx", d + "/staff/x.xlsx"},
      {d + "/staff/a.log", d + "/staff/a.log"},
      {d + "/staff/t.txt", d + "/staff/t.txt"},
      {d + "/staff/c.csv", d + "/staff/c.csv"},
      {d + "/staff/j.json", d + "/staff/j.json"},
      {d + "/staff/run.sh", "path_not_allowed"},
      {d + "/staff/disguised.md", "path_not_allowed"},
      {d + "/staff/across.md", "path_not_allowed"},
      {d + "/attachments/out", "path_not_allowed"},
      {d + "/attachments/../secret.txt", "path_not_allowed"},
      {d + "/secret.txt", "path_not_allowed"},
      {d + "/backups/x.txt", "path_not_allowed"},
      {d + "/attachments", "path_not_allowed"},
      {d + "/attachments/folder", "path_not_allowed"},
      {d + "/attachments/pipe", "path_not_allowed"},
      {d, "path_not_allowed"},
      {"attachments/a.png", "path_not_allowed"},
      {"/etc/passwd", "path_not_allowed"},
      {"", "path_not_allowed"},
      {d + "/attachments/none.txt", "file_not_found"},
      {d + "/staff/none.md", "file_not_found"},
  };
  for (const auto& c : cases) {
    auto got = allowed_file(data_, c.path);
    // An expected path is absolute and starts with a slash, which no error code does; that tells
    // the two kinds of row apart.
    if (c.want.starts_with("/")) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(got->string(), c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path << " -> " << got->string();
      EXPECT_EQ(got.error().message(), c.want) << c.path;
    }
  }
  // The folder itself may not be a link out of the data folder.
  auto linked = allowed_file(root_ / "linked", (root_ / "linked" / "attachments" / "e.txt").string());
  // Once links are followed, e.txt does lie inside the folder that attachments leads to, so
  // comparing only those two would let it through.
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().is(ErrPathNotAllowed));
}

}  // namespace
}  // namespace morvalix::desktop::opener
