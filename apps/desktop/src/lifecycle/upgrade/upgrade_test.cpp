#include "apps/desktop/src/lifecycle/upgrade/upgrade.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/lifecycle/process/child.h"

namespace morvalix::desktop::lifecycle::upgrade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy of sleep under a service's name, leading its own group.
class OldService : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("upgrade-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::copy_file("/bin/sleep", dir_ / "morvalix-server", fs::copy_options::overwrite_existing);
  }
  void TearDown() override { fs::remove_all(dir_); }
  process::Child start(const fs::path& program) {
    auto c = process::Child::spawn(program.string(), {program.string(), "60"}, {}, process::Stream::discard,
                                   process::Stream::discard);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  fs::path dir_;
};

TEST_F(OldService, RefusesWhatNoDesktopStartedOrAnotherProgram) {
  auto c = start(dir_ / "morvalix-server");
  struct Case {
    bool managed;
    pid_t pid;
    const char* name;
  };
  const Case cases[] = {{false, c.pid(), "server"}, {true, 1, "server"}, {true, c.pid(), "runner"}};
  for (const auto& k : cases) {
    auto r = stop_old(k.pid, k.managed, k.name, true, 500ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrPreviousVersionUnmanaged));
  }
  auto done = c.exited();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);  // no signal reached it
  process::stop(c, 0ms);
}

TEST_F(OldService, StopsTheGroupOfTheServiceProgram) {
  auto c = start(dir_ / "morvalix-server");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(program_of(c.pid()), (dir_ / "morvalix-server").string());
  const pid_t pid = c.pid();
  // Its parent reaps it, as the old desktop (or init) would.
  std::thread reaper([&] { c.wait(); });
  auto r = stop_old(pid, true, "server", false, 5s);
  reaper.join();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(c.status());
  EXPECT_TRUE(WIFSIGNALED(*c.status()));
  EXPECT_EQ(WTERMSIG(*c.status()), SIGTERM);
  // Gone already: success, nothing to check.
  EXPECT_TRUE(stop_old(pid, true, "server", false, 5s));
}

}  // namespace
}  // namespace morvalix::desktop::lifecycle::upgrade
