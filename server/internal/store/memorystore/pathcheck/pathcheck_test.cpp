/*
 * Checks path fingerprints against a real project tree that the fixture builds in a temporary
 * folder before a test and deletes afterwards. The tree holds files at and just over the size
 * limit, links that lead out of the project and a named pipe. One table drives the direct call,
 * while the other tests cover a missing folder, the cache of a Reader and a folder that turns into
 * a file while its descriptor stays open.
 */
#include "server/internal/store/memorystore/pathcheck/pathcheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace morvalix::store::memorystore::pathcheck {
namespace {

namespace fsys = std::filesystem;

// Expected for the six bytes of "hello" and a newline, so the newline written by SetUp counts.
constexpr std::string_view kHelloDigest = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
constexpr std::string_view kMiBZeroDigest = "30e14955ebf1352266dc2ff8067e68104607e750abb9d3b36582b8af909fcb58";

class PathcheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pathcheck-XXXXXX";
    // mkdtemp writes the final name into its argument, which is why the template is a local array
    // and not a string literal.
    base_ = ::mkdtemp(tmpl);
    project_ = base_ / "project";
    fsys::create_directories(project_ / "src" / "deep");
    write(project_ / "src" / "hello.txt", "hello\n");
    // This pair pins the limit as inclusive: 1048576 bytes are hashed, 1048577 are "unverified".
    write(project_ / "exact.bin", std::string(kMaxHashedBytes, '\0'));
    write(project_ / "over.bin", std::string(kMaxHashedBytes + 1, '\0'));
    write(base_ / "secret.txt", "outside\n");
    fsys::create_symlink(base_ / "secret.txt", project_ / "link.txt");
    fsys::create_directory_symlink(base_, project_ / "up");
    // A blocking open of a pipe for reading waits for a writer, so code that opened it that way
    // would hang here.
    ASSERT_EQ(::mkfifo((project_ / "pipe").c_str(), 0600), 0);
  }
  // remove_all deletes a link itself and not its target, so the link "up" back to base_ does no
  // harm.
  void TearDown() override { fsys::remove_all(base_); }

  static void write(const fsys::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  fs::Fd open_project() const { return fs::Fd(::open(project_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

  fsys::path base_, project_;
};

TEST_F(PathcheckTest, Fingerprint) {
  const Result missing{"", "missing"}, unverified{"", "unverified"}, scope{"scope", ""};
  struct Case {
    std::string path;
    Result want;
  };
  const Case cases[] = {
      {"src/hello.txt", {std::string(kHelloDigest), ""}},
      {"./src/deep/../hello.txt", {std::string(kHelloDigest), ""}},
      {"exact.bin", {std::string(kMiBZeroDigest), ""}},
      {"over.bin", unverified},
      {"src", scope},
      {"src/deep", scope},
      {".", scope},
      {"src/*.ts", scope},
      {"src/deep/**/x.go", scope},
      {"*.md", scope},
      {"lib/*.ts", missing},
      {"src/nothing.txt", missing},
      {"", missing},
      {"/etc/passwd", missing},
      {"../secret.txt", missing},
      {"src/../../secret.txt", missing},
      {"link.txt", unverified},  // a link is not a regular file: never followed
      {"up/secret.txt", missing},  // a linked folder is never entered
      {"up/*.txt", missing},
      {"pipe", unverified},
  };
  fs::Fd folder = open_project();
  // An empty descriptor would make every path "missing", and those rows would pass for the wrong
  // reason.
  ASSERT_TRUE(folder);
  for (const auto& c : cases) EXPECT_EQ(Fingerprint(folder, c.path), c.want) << c.path;
}

TEST_F(PathcheckTest, NoFolderIsMissing) {
  EXPECT_EQ(Fingerprint(fs::Fd(), "src/hello.txt"), (Result{"", "missing"}));
}

TEST_F(PathcheckTest, ReaderCachesPerFolderAndPath) {
  Reader r;
  EXPECT_EQ(r.Read(project_.string(), "src/hello.txt").Digest, kHelloDigest);
  // The same pair is answered from the cache, even after the file changed.
  write(project_ / "src" / "hello.txt", "changed\n");
  EXPECT_EQ(r.Read(project_.string(), "src/hello.txt").Digest, kHelloDigest);
  // Another pair of the same folder sees the current files.
  EXPECT_EQ(r.Read(project_.string(), "src/../src/hello.txt").State, "");
  // The same file spelled differently is another cache key.
  EXPECT_NE(r.Read(project_.string(), "src/../src/hello.txt").Digest, kHelloDigest);
  EXPECT_EQ(r.Read("", "src/hello.txt"), (Result{"", "missing"}));
  EXPECT_EQ(r.Read((base_ / "gone").string(), "src"), (Result{"", "missing"}));
  r.Close();
  EXPECT_NE(r.Read(project_.string(), "src/hello.txt").Digest, kHelloDigest);
}

TEST_F(PathcheckTest, DirectoryReplacedByFileGetsADigest) {
  fs::Fd folder = open_project();
  EXPECT_EQ(Fingerprint(folder, "src/deep").Digest, "scope");
  fsys::remove_all(project_ / "src" / "deep");
  write(project_ / "src" / "deep", "hello\n");
  // The descriptor predates the change, yet the look-up below it sees the new file.
  EXPECT_EQ(Fingerprint(folder, "src/deep").Digest, kHelloDigest);
}

}  // namespace
}  // namespace morvalix::store::memorystore::pathcheck
