#include "apps/desktop/src/lifecycle/process/logs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/lifecycle/process/child.h"

namespace morvalix::desktop::lifecycle::process::logs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Logs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("logs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

TEST_F(Logs, AppendCreatesAPrivateFileAndRotatesBeforeTheLimit) {
  const auto path = dir_ / "server.log";
  ASSERT_TRUE(append(path, "first\n", kLimit));
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(slurp(path), "first\n");

  // 5,242,000 bytes plus a 1,000-byte chunk passes 5 MiB: the old file
  // becomes the rotated copy and the chunk starts a new file.
  fs::resize_file(path, 5'242'000);
  const std::string chunk(1000, 'x');
  ASSERT_TRUE(append(path, chunk, kLimit));
  EXPECT_EQ(fs::file_size(dir_ / "server.log.1"), 5'242'000u);
  EXPECT_EQ(slurp(path), chunk);

  // Exactly at the limit stays in the file.
  fs::resize_file(path, kLimit - 10);
  ASSERT_TRUE(append(path, std::string(10, 'y'), kLimit));
  EXPECT_EQ(fs::file_size(path), kLimit);
  EXPECT_EQ(fs::file_size(dir_ / "server.log.1"), 5'242'000u);
}

TEST_F(Logs, AppendToAnUnwritablePlaceFails) { EXPECT_FALSE(append(dir_ / "missing" / "x.log", "a", kLimit)); }

TEST_F(Logs, CaptureStoresBothStreamsOfAService) {
  const auto path = dir_ / "runner.log";
  auto c = Child::spawn("/bin/sh", {"sh", "-c", "echo to-out; echo to-err >&2; head -c 100000 /dev/zero"},
                        {{"PATH", "/usr/bin:/bin"}}, Stream::pipe, Stream::pipe);
  ASSERT_TRUE(c);
  capture(c->take_out(), c->take_err(), path);
  c->wait();
  // The writer ends by itself once both pipes close.
  std::string got;
  for (int i = 0; i < 100; ++i) {
    got = slurp(path);
    if (got.size() >= 100000 + 14) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(got.find("to-out\n"), std::string::npos);
  EXPECT_NE(got.find("to-err\n"), std::string::npos);
  EXPECT_EQ(got.size(), 100000u + 14u);
  EXPECT_EQ(mode(path), 0600u);
}

}  // namespace
}  // namespace morvalix::desktop::lifecycle::process::logs
