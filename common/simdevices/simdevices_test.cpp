#include "common/simdevices/simdevices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <vector>

namespace morvalix::simdevices {
namespace {

namespace fsys = std::filesystem;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/morvalix-simdevices-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fsys::remove_all(path); }
  fsys::path path;
};

constexpr const char* kA = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";
constexpr const char* kB = "11111111-2222-4333-8444-555555555555";

std::string entry(std::string_view udid, std::string_view rest) {
  return std::string("{\"udid\":\"") + std::string(udid) + "\"," + std::string(rest) + "}";
}

TEST(DeviceSetParse, KeepsFileOrderAndDefaultsAvailable) {
  auto set = parse(std::string("{\"devices\":[") +
                   entry(kB, R"("name":"Phone","width":1179,"height":2556,"scale":3)") + "," +
                   entry(kA, R"("name":"Old","width":1170,"height":2532,"scale":3,"available":false)") + "]}");
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->devices.size(), 2u);
  EXPECT_EQ(set->devices[0], (Device{kB, "Phone", 1179, 2556, 3, true}));
  EXPECT_EQ(set->devices[1], (Device{kA, "Old", 1170, 2532, 3, false}));
  EXPECT_TRUE(set->skipped.empty());
}

TEST(DeviceSetParse, BreakingEntriesArePassedOverWithTheirReason) {
  const std::string good = R"("name":"N","width":10,"height":10,"scale":1)";
  struct Case {
    const char* label;
    std::string entry;
  } cases[] = {
      {"width 0", entry(kB, R"("name":"N","width":0,"height":10,"scale":1)")},
      {"height over 4096", entry(kB, R"("name":"N","width":10,"height":4097,"scale":1)")},
      {"fractional width", entry(kB, R"("name":"N","width":10.5,"height":10,"scale":1)")},
      {"scale 4", entry(kB, R"("name":"N","width":10,"height":10,"scale":4)")},
      {"scale missing", entry(kB, R"("name":"N","width":10,"height":10)")},
      {"extra member", entry(kB, good + R"(,"colour":"red")")},
      {"lower-case udid", entry("11111111-2222-4333-8444-55555555555a", good)},
      {"not a uuid", entry("NOT-A-UUID", good)},
      {"empty name", entry(kB, R"("name":"","width":10,"height":10,"scale":1)")},
      {"65 character name", entry(kB, "\"name\":\"" + std::string(65, 'x') + R"(","width":10,"height":10,"scale":1)")},
      {"control in name", entry(kB, R"("name":"a\tb","width":10,"height":10,"scale":1)")},
      {"available not boolean", entry(kB, good + R"(,"available":1)")},
      {"repeated udid", entry(kA, good)},
      {"not an object", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto set = parse(std::string("{\"devices\":[") + entry(kA, good) + "," + c.entry + "]}");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->devices.size(), 1u);
    EXPECT_EQ(set->devices[0].udid, kA);
    ASSERT_EQ(set->skipped.size(), 1u);
    EXPECT_EQ(set->skipped[0].rfind("entry 2: ", 0), 0u) << set->skipped[0];
  }
}

TEST(DeviceSetParse, SixtyFourCharactersCountAsCharactersNotBytes) {
  std::string name;
  for (int i = 0; i < 64; ++i) name += "\xc3\xa9";  // é
  auto set = parse("{\"devices\":[" + entry(kA, "\"name\":\"" + name + R"(","width":1,"height":1,"scale":1)") + "]}");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->devices.size(), 1u);
}

TEST(DeviceSetParse, AFileOfAnotherShapeListsNothing) {
  for (const char* text : {"", "[]", "{}", R"({"devices":{}})", R"({"devices":[],"more":1})",
                           R"({"devices":[],"devices":[]})", "{\"devices\":[]} x"}) {
    SCOPED_TRACE(text);
    auto set = parse(text);
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().is(ErrDeviceSetInvalid));
  }
  auto empty = parse(R"({"devices":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->devices.empty());
}

TEST(DeviceSetLoad, SeedsTheFourDefaultsPrivatelyAndNeverRewrites) {
  TempDir d;
  auto set = load(d.path);
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->devices.size(), 4u);
  const Device want[] = {{"", "Compact Phone", 720, 1600, 2, true},
                         {"", "Phone", 1080, 2400, 3, true},
                         {"", "Large Phone", 1260, 2700, 3, true},
                         {"", "Tablet", 1600, 2560, 2, true}};
  std::set<std::string> udids;
  for (std::size_t i = 0; i < 4; ++i) {
    Device got = set->devices[i];
    udids.insert(got.udid);
    EXPECT_EQ(got.udid.size(), 36u);
    EXPECT_EQ(got.udid[14], '4');
    got.udid.clear();
    EXPECT_EQ(got, want[i]);
  }
  EXPECT_EQ(udids.size(), 4u);
  struct stat st{};
  ASSERT_EQ(::stat((folder(d.path) / "devices.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder(d.path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fsys::directory_iterator(folder(d.path)), fsys::directory_iterator()), 1);

  auto again = load(d.path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->devices, set->devices);

  // The user's own file, even an empty set, is read as it stands.
  { std::ofstream(folder(d.path) / "devices.json", std::ios::trunc) << R"({"devices":[]})"; }
  auto user = load(d.path);
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->devices.empty());
}

TEST(DeviceSetLoad, RefusesAFileOver64KiB) {
  TempDir d;
  fsys::create_directories(folder(d.path));
  std::string text = R"({"devices":[)" + std::string(70 * 1024, ' ') + "]}";
  { std::ofstream(folder(d.path) / "devices.json") << text; }
  auto set = load(d.path);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().is(ErrDeviceSetInvalid));
}

TEST(DeviceTools, LooksOnlyInAbsolutePathFolders) {
  TempDir d;
  auto make = [&](const char* name, mode_t mode) {
    const auto p = d.path / name;
    { std::ofstream(p) << "#!/bin/sh\n"; }
    ::chmod(p.c_str(), mode);
  };
  make("Xvfb", 0755);
  make("xclip", 0644);  // not executable
  auto missing = missing_tools(d.path.string());
  EXPECT_EQ(std::find(missing.begin(), missing.end(), "Xvfb"), missing.end());
  EXPECT_NE(std::find(missing.begin(), missing.end(), "dbus-daemon"), missing.end());
  EXPECT_NE(std::find(missing.begin(), missing.end(), "xclip"), missing.end());

  // A relative PATH entry never counts, even when the tool sits there.
  ::chdir(d.path.c_str());
  missing = missing_tools(".::");
  EXPECT_NE(std::find(missing.begin(), missing.end(), "Xvfb"), missing.end());
  ::chdir("/");
}

TEST(DeviceState, ReadsBackOnlyWhileTheRecordedProcessLives) {
  TempDir d;
  EXPECT_EQ(read_state(d.path, kA).state, "shutdown");

  const State live{"booted", 7, {{::getpid(), start_time(::getpid())}}};
  ASSERT_NE(live.processes[0].start_time, 0u);
  ASSERT_TRUE(write_state(d.path, kA, live));
  EXPECT_EQ(read_state(d.path, kA), live);

  // The same pid under another start time is a reused pid.
  State reused = live;
  reused.processes[0].start_time += 1;
  ASSERT_TRUE(write_state(d.path, kA, reused));
  EXPECT_EQ(read_state(d.path, kA).state, "shutdown");

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  const auto child_start = start_time(child);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(write_state(d.path, kA, State{"booted", 7, {{child, child_start}}}));
  EXPECT_EQ(read_state(d.path, kA).state, "shutdown");

  { std::ofstream(device_dir(d.path, kA) / "state.json", std::ios::trunc) << "{\"state\":"; }
  EXPECT_EQ(read_state(d.path, kA).state, "shutdown");
}

}  // namespace
}  // namespace morvalix::simdevices
