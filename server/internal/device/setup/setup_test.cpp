/*
 * Runs the setup code against temporary data folders and the real PATH of the test machine. One
 * test feeds texts to the two parsers, one lets an empty folder be seeded and expects four passed
 * checks, and one makes all four fail and reads the reasons. The passing case needs the boot tools
 * installed, and so does the case of the unreadable set, because missing tools are reported before
 * the set is read.
 */
#include "server/internal/device/setup/setup.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace morvalix::device::setup {
namespace {

namespace fsys = std::filesystem;

struct Folder {
  fsys::path path;
  Folder() {
    // mkdtemp writes the unique suffix over the X characters in place, so it needs a writable
    // string and not a literal.
    std::string t = (fsys::temp_directory_path() / "device-setup-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Folder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fsys::remove_all(path, ec);
  }
};

std::string system_path() {
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

void write_set(const fsys::path& data, const std::string& text) {
  fsys::create_directories(simdevices::folder(data));
  // The temporary stream is closed at the end of this statement, so the text is on file when the
  // function returns.
  std::ofstream(simdevices::folder(data) / "devices.json") << text;
}

TEST(DeviceSetup, PrettyNameAndStates) {
  const std::pair<const char*, const char*> names[] = {
      {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Arch Linux'", "Arch Linux"},
      {"PRETTY_NAME=Plain\n", "Plain"},
      {"PRETTY_NAME=\"say \\\"hi\\\"\"", "say \"hi\""},
      {"NAME=only\n", ""},
      {"PRETTY_NAME=\"\"", ""},
  };
  for (const auto& [text, want] : names) EXPECT_EQ(pretty_name(text), want) << text;

  const std::pair<const char*, const char*> states[] = {
      {"Booted", "booted"},         {"shutting down", "shutting_down"}, {"Shutting Down", "shutting_down"},
      {"ShuttingDown", "shutting_down"}, {"booting", "booting"},       {"Creating", "shutdown"},
      {"", "shutdown"},             {"shut down", "shutdown"},
  };
  for (const auto& [raw, want] : states) EXPECT_EQ(state(raw), want) << raw;
}

TEST(DeviceSetup, FreshMachineSeedsTheSetAndPassesEveryCheck) {
  Folder f;
  Folder os;
  std::ofstream(os.path / "os-release") << "PRETTY_NAME=\"Test OS 1\"\n";
  // The data folder is empty here; the set is seeded by the Load inside Check, which is why
  // devices.json can be examined afterwards.
  const Devices machine(f.path, system_path());
  ASSERT_TRUE(machine.Missing().empty()) << "the test machine lacks a boot tool";
  Checker c{&machine, [] { return Result<std::string>("/opt/tessdrive"); }, os.path / "os-release"};
  auto report = c.Check(Context::Background());
  ASSERT_EQ(report.IOS.Checks.size(), 4u);
  const char* keys[] = {"platform", "x_server", "device_set", "helper"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(report.IOS.Checks[i].Key, keys[i]);
    EXPECT_TRUE(report.IOS.Checks[i].OK) << keys[i];
  }
  EXPECT_TRUE(report.IOS.Ready);
  EXPECT_EQ(report.IOS.Checks[0].Detail, "Test OS 1");
  EXPECT_EQ(fsys::path(report.IOS.Checks[1].Detail).filename(), "Xvfb");
  EXPECT_EQ(report.IOS.Checks[2].Detail, "Compact Phone");
  EXPECT_EQ(report.IOS.Checks[3].Detail, "/opt/tessdrive");
  struct stat st{};
  ASSERT_EQ(::stat((simdevices::folder(f.path) / "devices.json").c_str(), &st), 0);
  // The seeded file may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto inventory = machine.Inventory(Context::Background());
  ASSERT_TRUE(inventory) << inventory.error().message();
  ASSERT_EQ(inventory->size(), 4u);
  for (std::size_t i = 0; i < inventory->size(); ++i) {
    const auto& d = (*inventory)[i];
    EXPECT_EQ(d.Runtime, "X11");
    EXPECT_EQ(d.State, "shutdown");
    EXPECT_EQ(d.Orientation, "portrait");
    EXPECT_EQ(d.Scale, 0);
    EXPECT_FALSE(d.Attached);
    // Strictly rising udids show both the sort and that no udid occurs twice.
    if (i > 0) {
      EXPECT_LT((*inventory)[i - 1].UDID, d.UDID);
    }
  }
}

TEST(DeviceSetup, FailedChecksSayWhy) {
  Folder f;
  // The first entry has a malformed udid and is skipped, the second is well formed but not
  // available. No device is left, so the report quotes the problem of the first.
  write_set(f.path, R"({"devices":[{"udid":"nope","name":"x","width":1,"height":1,"scale":1},)"
                    R"({"udid":"6C1D2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D","name":"Off","width":10,"height":10,)"
                    R"("scale":1,"available":false}]})");
  // An empty PATH makes the tool check list all the boot programs as missing.
  const Devices bare(f.path, "");
  Checker c{&bare, [] { return Result<std::string>(fail(model::make_error(model::kHelperMissing))); },
            f.path / "no-os-release"};
  auto report = c.Check(Context::Background());
  ASSERT_EQ(report.IOS.Checks.size(), 4u);
  EXPECT_FALSE(report.IOS.Ready);
  for (const auto& check : report.IOS.Checks) EXPECT_FALSE(check.OK) << check.Key;
  EXPECT_EQ(report.IOS.Checks[0].Detail, "");
  EXPECT_EQ(report.IOS.Checks[1].Detail, "missing: Xvfb, dbus-daemon, xclip");
  EXPECT_EQ(report.IOS.Checks[2].Detail, "entry 1: udid is not an upper-case UUID");
  EXPECT_EQ(report.IOS.Checks[3].Detail, "");
  // An empty detail is left out of the JSON instead of being written as "".
  EXPECT_EQ(model::to_json(report.IOS.Checks[3]), R"({"key":"helper","ok":false})");

  // The same set would load, but the missing tools are answered first.
  auto none = bare.Inventory(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(model::code_of(none.error()), model::kXcodeMissing);

  write_set(f.path, "not json");
  // With the real PATH the tool check passes, so the unreadable set decides the error code.
  const Devices machine(f.path, system_path());
  auto broken = machine.Inventory(Context::Background());
  ASSERT_FALSE(broken);
  EXPECT_EQ(model::code_of(broken.error()), model::kFailed);
  // Without a FindHelper the report is still built, and the broken set fails its own check.
  const Checker broken_set{&machine, {}};
  EXPECT_FALSE(broken_set.Check(Context::Background()).IOS.Checks[2].OK);
}

}  // namespace
}  // namespace morvalix::device::setup
