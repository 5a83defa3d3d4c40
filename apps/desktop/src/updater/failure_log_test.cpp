/*
 * Checks the line format against fixed times, then lets record() write under a temporary
 * configuration home and reads the file back. Since record() resolves the instance at each call,
 * environment guards alone steer where the next line goes, and their order within a test matters.
 * The time of a real record varies, so after_time() verifies and strips it and the rest is
 * compared exactly.
 */
#include "apps/desktop/src/updater/failure_log.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/updater/test_support.h"
#include "common/fs/fs.h"

namespace morvalix::desktop::updater::failure_log {
namespace {

namespace fs = std::filesystem;

// Keeps the permission bits and drops the file type. When stat fails, the zeroed struct gives 0,
// which matches none of the expected modes.
unsigned mode(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// An unreadable file gives no lines, so the caller's size check fails. getline also accepts a last
// line without "\n", so the final newline needs a check of its own.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(morvalix::fs::read_file(p).value_or(""));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "<RFC 3339 time ending +00:00> <rest>": the rest, or "" when the time is not one.
std::string after_time(const std::string& l) {
  // The time itself holds no space, so the first one ends it; later spaces belong to the text.
  const auto space = l.find(' ');
  if (space == std::string::npos) return "";
  const std::string time = l.substr(0, space);
  if (!time.ends_with("+00:00") || !timefmt::parse_rfc3339(time)) return "";
  return l.substr(space + 1);
}

TEST(FailureLog, LinesCarryTheTimeTheKindAndTheTextAsGiven) {
  using std::chrono::nanoseconds;
  // A whole second is printed without a fraction; the time 250 ms later gets ".250". A newline
  // inside the text is not escaped, so one record may span several lines.
  const timefmt::Time whole{nanoseconds(1765950000000000000LL)};
  EXPECT_EQ(line(whole, "download", "signature mismatch"), "2025-12-17T05:40:00+00:00 download: signature mismatch\n");
  const timefmt::Time milli{nanoseconds(1765950000250000000LL)};
  EXPECT_EQ(line(milli, "install", "first\nsecond"), "2025-12-17T05:40:00.250+00:00 install: first\nsecond\n");
}

TEST(FailureLog, RecordsAppendToTheInstancesLogsFolder) {
  test::ConfigHome home;
  const fs::path logs = home.data_dir() / "logs";
  // Shows that record() makes the data folder itself and not just "logs" beneath it.
  ASSERT_FALSE(fs::exists(home.data_dir()));
  record("download", "first failure");
  record("relocate", "line one\nline two");
  EXPECT_EQ(mode(home.data_dir()), 0700u);
  EXPECT_EQ(mode(logs), 0700u);
  EXPECT_EQ(mode(logs / kFileName), 0600u);
  const auto got = lines_of(logs / kFileName);
  // Two records give three lines, as the second text contains a newline; its continuation carries
  // no time.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(after_time(got[0]), "download: first failure") << got[0];
  EXPECT_EQ(after_time(got[1]), "relocate: line one") << got[1];
  EXPECT_EQ(got[2], "line two");
  EXPECT_TRUE(morvalix::fs::read_file(logs / kFileName)->ends_with("line two\n"));

  // Existing lines stay; the dev instance has a log of its own.
  test::EnvGuard dev("MORVALIX_INSTANCE", "dev");
  record("install", "dev failure");
  EXPECT_EQ(lines_of(logs / kFileName).size(), 3u);
  const auto dev_lines = lines_of(home.data_dir("dev") / "logs" / kFileName);
  ASSERT_EQ(dev_lines.size(), 1u);
  EXPECT_EQ(after_time(dev_lines[0]), "install: dev failure");
}

TEST(FailureLog, AnInstanceThatDoesNotResolveTouchesNothing) {
  test::ConfigHome home("bad");
  record("download", "x");
  EXPECT_FALSE(fs::exists(home.config));

  // No configuration folder at all.
  test::EnvGuard no_xdg("XDG_CONFIG_HOME", std::nullopt);
  test::EnvGuard no_home("HOME", std::nullopt);
  // Unsets the unusable "bad", so the next record fails for want of a configuration folder and not
  // for the instance's name.
  test::EnvGuard stable("MORVALIX_INSTANCE", std::nullopt);
  record("download", "x");
  EXPECT_FALSE(fs::exists(home.config));

  // A log that cannot be opened is passed over.
  test::EnvGuard xdg("XDG_CONFIG_HOME", home.config.string());
  // A directory in the log's place makes the open for writing fail; record() then returns without
  // a word and leaves it there.
  fs::create_directories(home.data_dir() / "logs" / kFileName);
  record("download", "x");
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "logs" / kFileName));
}

TEST(FailureLog, ConcurrentRecordsStayWholeLines) {
  test::ConfigHome home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) record("download", "thread " + std::to_string(t) + " record " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  const auto got = lines_of(home.data_dir() / "logs" / kFileName);
  ASSERT_EQ(got.size(), 800u);
  // The line count alone would miss one record lost and another doubled; 8 threads times 100
  // records must also give 800 different texts.
  std::set<std::string> seen;
  for (const auto& l : got) {
    const auto rest = after_time(l);
    ASSERT_TRUE(rest.starts_with("download: thread ")) << l;
    seen.insert(rest);
  }
  EXPECT_EQ(seen.size(), 800u);
}

}  // namespace
}  // namespace morvalix::desktop::updater::failure_log
