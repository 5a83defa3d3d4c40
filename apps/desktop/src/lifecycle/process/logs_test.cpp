#include "apps/desktop/src/lifecycle/process/logs.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/lifecycle/process/child.h"
#include "tests/support/process.h"
#include "tests/support/standin.h"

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
  EXPECT_EQ(testing::read_file(path), "first\n");

  // 5,242,000 bytes plus a 1,000-byte chunk passes 5 MiB: the old file
  // becomes the rotated copy and the chunk starts a new file.
  fs::resize_file(path, 5'242'000);
  const std::string chunk(1000, 'x');
  ASSERT_TRUE(append(path, chunk, kLimit));
  EXPECT_EQ(fs::file_size(dir_ / "server.log.1"), 5'242'000u);
  EXPECT_EQ(testing::read_file(path), chunk);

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
  auto logs = Capture::start(c->take_out(), c->take_err(), path);
  ASSERT_TRUE(logs) << logs.error().message();
  c->wait();
  // The writer ends by itself once both pipes close.
  std::string got;
  for (int i = 0; i < 100; ++i) {
    got = testing::read_file(path);
    if (got.size() >= 100000 + 14) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(got.find("to-out\n"), std::string::npos);
  EXPECT_NE(got.find("to-err\n"), std::string::npos);
  EXPECT_EQ(got.size(), 100000u + 14u);
  EXPECT_EQ(mode(path), 0600u);
}

// A process that left the service's group keeps both pipes open after the
// service ended: the capture still finishes, with what the service wrote.
TEST_F(Logs, FinishEndsTheCaptureWhileAProcessOutsideTheGroupHoldsThePipes) {
  const auto path = dir_ / "server.log";
  const auto pid_file = dir_ / "outside.pid";
  auto c = Child::spawn("/bin/sh",
                        {"sh", "-c", "echo before; setsid sleep 30 & echo $! > \"$0\"; echo after >&2",
                         pid_file.string()},
                        {{"PATH", "/usr/bin:/bin"}}, Stream::pipe, Stream::pipe);
  ASSERT_TRUE(c);
  auto logs = Capture::start(c->take_out(), c->take_err(), path);
  ASSERT_TRUE(logs) << logs.error().message();
  c->wait();
  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(pid_file.string()).ends_with("\n"); }, 10s));
  const pid_t outside = std::stoi(testing::read_file(pid_file.string()));
  ASSERT_FALSE(testing::process_ended(outside));
  // The log holds both lines before the finish: nothing waits for the end
  // of the output.
  EXPECT_TRUE(testing::eventually([&] {
    const auto got = testing::read_file(path.string());
    return got.find("before\n") != std::string::npos && got.find("after\n") != std::string::npos;
  }, 10s));

  const auto start = std::chrono::steady_clock::now();
  (*logs)->finish();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  (*logs)->finish();
  logs->reset();
  ::kill(outside, SIGKILL);
  EXPECT_EQ(testing::read_file(path.string()).size(), std::string("before\nafter\n").size());
}

}  // namespace
}  // namespace morvalix::desktop::lifecycle::process::logs
