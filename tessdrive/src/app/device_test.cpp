// The device methods as the server meets them: the built helper over a
// devices.json in a temporary configuration folder, booting real X servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <png.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/simdevices/simdevices.h"
#include "common/simframe/port.h"
#include "tessdrive/testing/piped_child.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace morvalix::tessdrive::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::PipedChild;
namespace fsys = std::filesystem;

// Written in upper case, the form the answers are compared with. The destructor of DeviceHome goes
// through these same three, so a test that boots a device under another udid has to clean up after
// itself.
constexpr const char* kTall = "6C1D2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* kWide = "7D2E3B4C-5F60-4B7C-9D8E-0F1A2B3C4D5E";
constexpr const char* kGone = "8E3F4C5D-6071-4C8D-AE9F-1A2B3C4D5E6F";

// A configuration folder of its own per test, with the instance's devices.
struct DeviceHome {
  // The helper takes its environment from this process when it starts, so a DeviceHome has to be
  // made before the Helper that is to use it. The folder exists by then: members are built before
  // this body runs.
  DeviceHome() {
    // Left empty when the variable was not set, so that the destructor can tell "unset" from "set
    // to an empty string" and put back the same.
    if (const char* was = std::getenv("XDG_CONFIG_HOME")) before = was;
    ::setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
    ::unsetenv("MORVALIX_INSTANCE");
  }
  // This body runs before the member dir is destroyed, so the state records can still be read
  // here. A Helper declared after the DeviceHome is already gone by now.
  ~DeviceHome() {
    if (before) ::setenv("XDG_CONFIG_HOME", before->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    // Whatever a failed test left booted.
    for (const auto* udid : {kTall, kWide, kGone}) {
      auto s = simdevices::read_record(data(), udid);
      for (const auto& p : s.processes) {
        // A pid may have been given to another process since the record was written; the start
        // time tells the two apart. The negative pid signals the whole process group, and the
        // check for a pid above 0 matters because kill with 0 would hit the test's own group.
        if (p.pid > 0 && simdevices::start_time(p.pid) == p.start_time) ::kill(-p.pid, SIGKILL);
      }
    }
  }
  fsys::path data() const { return fsys::path(dir.path) / "morvalix"; }
  void write_devices(const std::string& text) const {
    fsys::create_directories(simdevices::folder(data()));
    // Replaces the whole file. The stream is a temporary that closes at the end of this statement,
    // so a helper that reads the file after the return finds all of it.
    std::ofstream(simdevices::folder(data()) / "devices.json", std::ios::trunc) << text;
  }
  void write_standard() const {
    // Three devices the tests rely on by place and size: at scale 3, Tall is 393 × 852 points and
    // Wide 390 × 844. Gone is marked unavailable, which is what makes its boot fail.
    write_devices(std::string(R"({"devices":[)") + R"({"udid":")" + kTall +
                  R"(","name":"Tall","width":1179,"height":2556,"scale":3},)" + R"({"udid":")" + kWide +
                  R"(","name":"Wide","width":1170,"height":2532,"scale":3},)" + R"({"udid":")" + kGone +
                  R"(","name":"Gone","width":800,"height":600,"scale":1,"available":false}]})");
  }
  std::optional<std::string> before;
  ::morvalix::testing::TempDir dir;
};

// The helper with its notifications kept apart from its answers.
struct Helper {
  // The child starts here with the environment of this moment. Whatever sets a variable for it
  // (DeviceHome, AppLog, SlowBus) must be constructed earlier in the test.
  Helper() : child(::morvalix::testing::programs::tessdrive()) {}

  // The answer to one request; the notifications before it in `seen`.
  json call(const std::string& method, const json& params = nullptr, std::chrono::milliseconds limit = 70s) {
    // Ids count up from 1 as numbers. A test that writes a request by itself beside this uses a
    // string id, such as "swipe", so the two cannot be mixed up.
    json req = {{"jsonrpc", "2.0"}, {"id", ++next}, {"method", method}};
    // A null leaves "params" out of the request altogether, which is a different request from one
    // with an empty object.
    if (!params.is_null()) req["params"] = params;
    EXPECT_TRUE(child.write(req.dump() + "\n"));
    // One deadline for the whole wait: each read gets what is left of it, so a steady run of
    // notifications cannot stretch the limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto line = child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!line) break;
      json msg = json::parse(*line);
      // The answer to another request does not end the wait; it is kept in `seen` with the
      // notifications, where the swipe test looks for it.
      if (msg.contains("id") && msg["id"] == next) return msg;
      seen.push_back(msg);
    }
    // The failure is recorded without leaving the test. On the empty object a lookup such as
    // ["result"]["state"] gives null, so the caller's comparison fails too instead of throwing.
    ADD_FAILURE() << "no answer to " << method;
    return json::object();
  }
  // The next notification, or nothing within `limit`.
  std::optional<json> notification(std::chrono::milliseconds limit) {
    // Messages set aside by call() came earlier than those still in the pipe, so they are handed
    // out first, oldest first. Clearing `seen` before an action is what makes the next
    // notification belong to that action.
    if (!seen.empty()) {
      json n = seen.front();
      seen.erase(seen.begin());
      return n;
    }
    auto line = child.read_line(limit);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }

  PipedChild child;
  int next = 0;
  std::vector<json> seen;
};

std::string error_of(const json& answer) {
  // An answer without an error reads as "", so comparing with an error's name fails when the call
  // unexpectedly succeeded.
  return answer.contains("error") ? answer["error"]["message"].get<std::string>() : "";
}

// The whole message, to be compared as one value: a notification with a field more or less is not
// equal to it.
json state_change(const char* udid, const char* state) {
  return {{"jsonrpc", "2.0"}, {"method", "deviceStateChanged"}, {"params", {{"udid", udid}, {"state", state}}}};
}

// A poll during the shutdown may catch it on the way.
void expect_shut_down(const std::vector<json>& seen, const char* udid) {
  ASSERT_FALSE(seen.empty());
  // The final state has to come last, with nothing but "shutting down" ahead of it: [shutting
  // down, shutdown] passes, [shutdown, shutting down] does not. The check for an empty list has to
  // be fatal, since back() needs an element.
  EXPECT_EQ(seen.back(), state_change(udid, "shutdown"));
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i], state_change(udid, "shutting down"));
}

TEST(TessdriveDevices, ListsTheSetInFileOrder) {
  DeviceHome home;
  home.write_standard();
  Helper h;
  json list = h.call("listDevices", json::object());
  ASSERT_TRUE(list.contains("result")) << list.dump();
  ASSERT_EQ(list["result"].size(), 3u);
  // The point size is the pixel size divided by the scale: 1179 / 3 = 393 and 2556 / 3 = 852.
  // Comparing the whole object also fails on a field too many.
  EXPECT_EQ(list["result"][0], (json{{"udid", kTall},
                                      {"name", "Tall"},
                                      {"state", "shutdown"},
                                      {"pixelSize", {{"width", 1179}, {"height", 2556}}},
                                      {"pointSize", {{"width", 393.0}, {"height", 852.0}}},
                                      {"scale", 3.0},
                                      {"orientation", "portrait"},
                                      {"attached", false}}));
  EXPECT_EQ(list["result"][1]["udid"], kWide);
  EXPECT_EQ(list["result"][2]["udid"], kGone);
  // Leaving the params out and sending an empty object give the same list.
  EXPECT_EQ(h.call("listDevices")["result"], list["result"]);

  EXPECT_EQ(error_of(h.call("listDevices", {{"udid", kTall}})), "invalid_params");

  // A udid is matched whatever its case, and the answer gives it back as the file spells it.
  std::string lower = kWide;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  json described = h.call("describeDevice", {{"udid", lower}});
  EXPECT_EQ(described["result"]["udid"], kWide);
  // A well-formed udid that is not in the set is device_not_found; a string that is no udid at all
  // is invalid_params, and so is a parameter the method does not know.
  EXPECT_EQ(error_of(h.call("describeDevice", {{"udid", "00000000-0000-4000-8000-000000000000"}})), "device_not_found");
  EXPECT_EQ(error_of(h.call("describeDevice", {{"udid", "nope"}})), "invalid_params");
  EXPECT_EQ(error_of(h.call("describeDevice", {{"udid", kWide}, {"extra", 1}})), "invalid_params");
  h.child.close_input();
  EXPECT_EQ(h.child.wait(10s), 0);
}

TEST(TessdriveDevices, SeedsTheDefaultsAndPassesOverBrokenEntries) {
  {
    DeviceHome home;
    Helper h;
    // Without a devices.json the helper writes one with its four defaults. The file can be
    // examined after this line because the answer lists what was seeded.
    json list = h.call("listDevices");
    ASSERT_EQ(list["result"].size(), 4u);
    EXPECT_EQ(list["result"][0]["name"], "Compact Phone");
    EXPECT_EQ(list["result"][3]["pixelSize"], (json{{"width", 1600}, {"height", 2560}}));
    struct stat st{};
    ASSERT_EQ(::stat((simdevices::folder(home.data()) / "devices.json").c_str(), &st), 0);
    // The mask keeps just the permission bits of the mode: readable and writable for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  {
    DeviceHome home;
    // A file with an empty list is taken at its word; the defaults are for a missing file.
    home.write_devices(R"({"devices":[]})");
    Helper h;
    EXPECT_EQ(h.call("listDevices")["result"], json::array());
  }
  {
    DeviceHome home;
    // Three of the four entries are to be left out: A has a width of 0, C repeats the udid of B,
    // and D carries the unknown key "x". B stays because the first of two entries with one udid
    // wins.
    home.write_devices(std::string(R"({"devices":[)") + R"({"udid":")" + kTall +
                       R"(","name":"A","width":0,"height":10,"scale":1},)" + R"({"udid":")" + kWide +
                       R"(","name":"B","width":10,"height":10,"scale":1},)" + R"({"udid":")" + kWide +
                       R"(","name":"C","width":10,"height":10,"scale":1},)" + R"({"udid":")" + kGone +
                       R"(","name":"D","width":10,"height":10,"scale":1,"x":1}]})");
    Helper h;
    json list = h.call("listDevices");
    ASSERT_EQ(list["result"].size(), 1u);
    EXPECT_EQ(list["result"][0]["name"], "B");
    // Standard error is read after the exit, when no further line can be added to it. The three
    // lines counted then are those of A, C and D, however many polls went by.
    h.child.close_input();
    EXPECT_EQ(h.child.wait(10s), 0);
    // One diagnostic line per left-out entry, once, not once per poll.
    const std::string err = h.child.stderr_text();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
  }
}

// With XAUTHORITY unset and HOME pointing nowhere, libxcb finds no authority file, so it connects
// without a cookie and a display that asks for one turns it away.
bool client_without_cookie_refused(int display) {
  const std::string name = ":" + std::to_string(display);
  ::unsetenv("XAUTHORITY");
  // Copied into a string at once, since the setenv that follows may overwrite what getenv points
  // to.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/nonexistent", 1);
  xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
  // xcb_connect does not return null when it fails; it returns a connection in an error state,
  // which has to be asked for its error and still be disconnected.
  const bool refused = xcb_connection_has_error(c) != 0;
  xcb_disconnect(c);
  ::setenv("HOME", home.c_str(), 1);
  return refused;
}

TEST(TessdriveDevices, BootsAndShutsDownARealDisplay) {
  DeviceHome home;
  home.write_standard();
  Helper h;
  json booted = h.call("boot", {{"udid", kTall}});
  ASSERT_TRUE(booted.contains("result")) << booted.dump() << h.child.stderr_text();
  EXPECT_EQ(booted["result"]["state"], "booted");
  // The change is announced before the answer.
  ASSERT_FALSE(h.seen.empty());
  // The last one is compared, not the first, because a poll during the boot may have announced
  // "booting" ahead of it.
  EXPECT_EQ(h.seen.back(), state_change(kTall, "booted"));
  h.seen.clear();

  // Kept from before the shutdown: it holds the display number tried without a cookie and the
  // processes that must be gone at the end.
  auto record = simdevices::read_state(home.data(), kTall);
  ASSERT_EQ(record.state, "booted");
  ASSERT_GE(record.display, 0);
  EXPECT_TRUE(client_without_cookie_refused(record.display));
  struct stat st{};
  ASSERT_EQ(::stat((simdevices::device_dir(home.data(), kTall) / "cookie").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Again: nothing changes, nothing is announced.
  EXPECT_EQ(h.call("boot", {{"udid", kTall}})["result"]["state"], "booted");
  EXPECT_TRUE(h.seen.empty());
  // Gone is in the set but marked unavailable, so it is found and the boot itself fails;
  // device_not_found would be the answer for a udid outside the set.
  EXPECT_EQ(error_of(h.call("boot", {{"udid", kGone}})), "operation_failed");

  // A second helper boots the other device; the first sees it at its next poll.
  {
    // A helper of its own over the same configuration folder. It ends before the first one is
    // asked, so what the first reports can only come from the state on disk.
    Helper other;
    EXPECT_EQ(other.call("boot", {{"udid", kWide}})["result"]["state"], "booted");
    other.child.close_input();
    EXPECT_EQ(other.child.wait(10s), 0);
  }
  bool reported = false;
  // Up to three messages are read because "booting" may be reported before "booted". Each read
  // waits 1.5 s at most, 4.5 s in all.
  for (int i = 0; i < 3 && !reported; ++i) {
    auto n = h.notification(1500ms);
    reported = n && *n == state_change(kWide, "booted");
  }
  EXPECT_TRUE(reported);

  json down = h.call("shutdown", {{"udid", kTall}}, 20s);
  EXPECT_EQ(down["result"]["state"], "shutdown");
  expect_shut_down(h.seen, kTall);
  // The start time is compared, not the mere existence of the pid: a new process may already have
  // been given the same number.
  for (const auto& p : record.processes) EXPECT_NE(simdevices::start_time(p.pid), p.start_time) << p.pid;
  // Wide was booted by the other helper; any helper over the same folder can shut a device down.
  EXPECT_EQ(h.call("shutdown", {{"udid", kWide}}, 20s)["result"]["state"], "shutdown");
  h.child.close_input();
  EXPECT_EQ(h.child.wait(20s), 0);
}

TEST(TessdriveDevices, AKilledDisplayReadsAsShutdown) {
  DeviceHome home;
  home.write_standard();
  Helper h;
  ASSERT_EQ(h.call("boot", {{"udid", kTall}})["result"]["state"], "booted");
  h.seen.clear();
  auto record = simdevices::read_state(home.data(), kTall);
  // Fatal on purpose: the next line takes front(), which an empty list does not have. The kill
  // there goes to the process group, behind the helper's back.
  ASSERT_FALSE(record.processes.empty());
  ::kill(-record.processes.front().pid, SIGKILL);
  bool reported = false;
  // No request is made meanwhile, so the notification has to come from the helper's own poll of
  // the states.
  for (int i = 0; i < 3 && !reported; ++i) {
    auto n = h.notification(1500ms);
    reported = n && *n == state_change(kTall, "shutdown");
  }
  EXPECT_TRUE(reported);
  // Shutting down a device whose display is already dead succeeds as well. It also clears away
  // what was left, so the check of the processes has to come after it.
  EXPECT_EQ(h.call("shutdown", {{"udid", kTall}}, 20s)["result"]["state"], "shutdown");
  // The bus and the launcher went with it.
  for (const auto& p : record.processes) EXPECT_NE(simdevices::start_time(p.pid), p.start_time) << p.pid;
  h.child.close_input();
  EXPECT_EQ(h.child.wait(20s), 0);
}

TEST(TessdriveDevices, BootedDevicesOutliveTheHelper) {
  DeviceHome home;
  home.write_standard();
  {
    // The scope ends this helper before the next one starts. What the second knows of the device
    // it can have only from disk, not from memory.
    Helper h;
    ASSERT_EQ(h.call("boot", {{"udid", kTall}})["result"]["state"], "booted");
    h.child.close_input();
    EXPECT_EQ(h.child.wait(10s), 0);
  }
  Helper next;
  EXPECT_EQ(next.call("describeDevice", {{"udid", kTall}})["result"]["state"], "booted");
  EXPECT_EQ(next.call("shutdown", {{"udid", kTall}}, 20s)["result"]["state"], "shutdown");
}

// Paints the device's root window through its own cookie.
void probe(const DeviceHome& home, const char* udid, const std::string& args) {
  // The display number is known only from the state record, so the device has to be booted before
  // this is called. The variables are set for this one command alone and do not reach the test or
  // its helper.
  const auto record = simdevices::read_state(home.data(), udid);
  const std::string cmd = "DISPLAY=:" + std::to_string(record.display) +
                          " XAUTHORITY=" + (simdevices::device_dir(home.data(), udid) / "cookie").string() + " " +
                          ::morvalix::testing::programs::xprobe() + " " + args;
  // system() waits for xprobe to end, so whatever the test does next comes after the change was
  // sent. As an assertion inside a helper function, a failure returns from here and the calling
  // test goes on.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The environment a client of the device's display runs with, as a shell prefix.
std::string client_env(const DeviceHome& home, const char* udid) {
  const auto record = simdevices::read_state(home.data(), udid);
  // The trailing space is part of the result: callers append their command straight to it, or put
  // "exec env " in front, as KeyWatch does.
  return "DISPLAY=:" + std::to_string(record.display) +
         " XAUTHORITY=" + (simdevices::device_dir(home.data(), udid) / "cookie").string() + " ";
}

// The key events reaching the device's root window, read by xprobe.
struct KeyWatch {
  // The exec replaces the shell with xprobe, so the child this object holds is the watcher itself
  // and no shell is left between them.
  KeyWatch(const DeviceHome& home, const char* udid)
      : child("/bin/sh", {"-c", "exec env " + client_env(home, udid) + ::morvalix::testing::programs::xprobe() +
                                    " watch"}) {
    // Waits until xprobe says it is listening. A key sent before that line could be missed, so a
    // KeyWatch has to be complete before the first key request.
    auto ready = child.read_line(5s);
    EXPECT_EQ(ready.value_or(""), R"({"ready":true})");
  }
  // The next `n` key events as "+38" (press) and "-38" (release), and their server times.
  std::vector<std::string> keys(std::size_t n, std::vector<std::uint32_t>* times = nullptr) {
    std::vector<std::string> out;
    // Events are taken from the pipe in order and stay taken, so each call goes on where the last
    // one stopped, and a stray key turns up at the head of the next batch. After 3 s without a
    // line the short list is returned, and the comparison fails instead of hanging. Other event
    // types are passed over and not counted.
    while (out.size() < n) {
      auto line = child.read_line(3s);
      if (!line) break;
      json e = json::parse(*line);
      const std::string type = e["type"];
      if (type != "key_press" && type != "key_release") continue;
      out.push_back((type == "key_press" ? "+" : "-") + std::to_string(e["detail"].get<int>()));
      if (times) times->push_back(e["time"].get<std::uint32_t>());
    }
    return out;
  }
  PipedChild child;
};

// Standard output as it came, with any final newline kept, which is why the orientation is
// compared with "4\n". A command that could not be started gives an empty string.
std::string shell_output(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

TEST(TessdriveDevices, TypesKeysTextPastesAndButtonsIntoTheDisplay) {
  DeviceHome home;
  home.write_standard();
  Helper h;
  ASSERT_EQ(h.call("boot", {{"udid", kTall}})["result"]["state"], "booted");
  // Settings need no session; they go beside the device's state, never into devices.json.
  EXPECT_EQ(error_of(h.call("setHardwareKeyboard", {{"udid", kTall}, {"enabled", 1}})), "invalid_params");
  EXPECT_EQ(h.call("setHardwareKeyboard", {{"udid", kTall}, {"enabled", true}})["result"], (json{{"ok", true}}));
  std::ifstream settings(simdevices::device_dir(home.data(), kTall) / "settings.json");
  // Parsing without exceptions turns a missing or broken file into a discarded value, which is
  // unequal to the expected object, so the test fails with a comparison and not with a throw.
  EXPECT_EQ(json::parse(settings, nullptr, false), (json{{"hardwareKeyboard", true}}));
  // Before the attach these show the order of the checks: an unsupported character is refused even
  // without a session, while an empty but valid text gets as far as needing one.
  EXPECT_EQ(error_of(h.call("text", {{"udid", kTall}, {"text", ""}})), "not_attached");
  EXPECT_EQ(error_of(h.call("text", {{"udid", kTall}, {"text", "\xc3\xa9"}})), "unsupported_text");
  EXPECT_EQ(error_of(h.call("button", {{"udid", kTall}, {"button", "side"}})), "not_attached");
  ASSERT_EQ(h.call("attach", {{"udid", kTall}})["result"]["attached"], true);

  // Made after the boot, since it reads the display number from the record, and before the first
  // key is sent.
  KeyWatch watch(home, kTall);
  const json ok = {{"ok", true}};
  // X keycodes under the evdev keymap: Control_L 37, Shift_L 50, a 38, h 43,
  // i 31, v 55, XF86HomePage 180, XF86AudioRaiseVolume 123.
  EXPECT_EQ(h.call("key", {{"udid", kTall}, {"keycode", 4}, {"modifiers", {"command", "shift"}}})["result"], ok);
  EXPECT_EQ(watch.keys(6), (std::vector<std::string>{"+37", "+50", "+38", "-38", "-50", "-37"}));
  EXPECT_EQ(h.call("key", {{"udid", kTall}, {"keycode", 4}, {"modifiers", json::array()}})["result"], ok);
  EXPECT_EQ(watch.keys(2), (std::vector<std::string>{"+38", "-38"}));
  // The capital needs Shift, the small letter does not: +50 +43 -43 -50 for "H", then +31 -31 for
  // "i".
  EXPECT_EQ(h.call("text", {{"udid", kTall}, {"text", "Hi"}})["result"], ok);
  EXPECT_EQ(watch.keys(6), (std::vector<std::string>{"+50", "+43", "-43", "-50", "+31", "-31"}));
  // With a session an empty text succeeds and sends nothing. A key sent here by mistake would show
  // up at the front of the home button's batch below.
  EXPECT_EQ(h.call("text", {{"udid", kTall}, {"text", ""}})["result"], ok);

  std::vector<std::uint32_t> times;
  EXPECT_EQ(h.call("button", {{"udid", kTall}, {"button", "home"}})["result"], ok);
  EXPECT_EQ(watch.keys(2, &times), (std::vector<std::string>{"+180", "-180"}));
  ASSERT_EQ(times.size(), 2u);
  // Measured between the server's own timestamps in milliseconds, so delays in the pipe or the
  // test do not count. The unsigned difference stays right even if the server's clock wraps
  // between the two.
  EXPECT_GE(times[1] - times[0], 20u);
  EXPECT_EQ(h.call("button", {{"udid", kTall}, {"button", "volume_up"}})["result"], ok);
  EXPECT_EQ(watch.keys(2), (std::vector<std::string>{"+123", "-123"}));
  EXPECT_EQ(error_of(h.call("button", {{"udid", kTall}, {"button", "Home"}})), "invalid_params");

  const std::string words = "na\xc3\xafve caf\xc3\xa9";
  // A paste puts the text on the clipboard and then presses Control with v, +37 +55 -55 -37. That
  // is how letters get through which the text method above refuses as unsupported.
  EXPECT_EQ(h.call("paste", {{"udid", kTall}, {"text", words}})["result"], ok);
  EXPECT_EQ(watch.keys(4), (std::vector<std::string>{"+37", "+55", "-55", "-37"}));
  // xclip prints the clipboard without adding a newline, so the bytes can be compared exactly.
  EXPECT_EQ(shell_output(client_env(home, kTall) + "xclip -selection clipboard -o"), words);
  EXPECT_EQ(error_of(h.call("paste", {{"udid", kTall}, {"text", std::string(1'000'001, 'x')}})), "invalid_params");

  h.seen.clear();
  // Turning swaps the point size, 393 × 852 to 852 × 393, while the pixel size stays that of the
  // screen in its native position.
  json turned = h.call("rotate", {{"udid", kTall}, {"orientation", "landscape_left"}});
  EXPECT_EQ(turned["result"]["orientation"], "landscape_left");
  EXPECT_EQ(turned["result"]["pointSize"], (json{{"width", 852.0}, {"height", 393.0}}));
  EXPECT_EQ(turned["result"]["pixelSize"], (json{{"width", 1179}, {"height", 2556}}));
  bool announced = false;
  // Searched for, not expected at a fixed place, since other notifications may have arrived in the
  // same call.
  for (const auto& n : h.seen) {
    announced = announced || (n["method"] == "surfaceChanged" && n["params"]["orientation"] == "landscape_left");
  }
  EXPECT_TRUE(announced) << json(h.seen).dump();
  // Reads the orientation back from the display itself, to show that the rotation reached it and
  // was not just noted by the helper. 4 is landscape_left, as in the cases of the next test.
  EXPECT_EQ(shell_output(client_env(home, kTall) + ::morvalix::testing::programs::xprobe() + " orientation"), "4\n");

  EXPECT_EQ(h.call("shutdown", {{"udid", kTall}}, 20s)["result"]["state"], "shutdown");
  h.child.close_input();
  EXPECT_EQ(h.child.wait(20s), 0);
}

TEST(TessdriveDevices, ReadsTheOrientationTheScreenReports) {
  DeviceHome home;
  home.write_standard();
  Helper h;
  ASSERT_EQ(h.call("boot", {{"udid", kTall}})["result"]["state"], "booted");
  EXPECT_EQ(h.call("describeDevice", {{"udid", kTall}})["result"]["orientation"], "portrait");
  struct Case {
    const char* value;
    const char* name;
    json points;
  } cases[] = {
      {"2", "portrait_upside_down", {{"width", 393.0}, {"height", 852.0}}},
      {"3", "landscape_right", {{"width", 852.0}, {"height", 393.0}}},
      {"4", "landscape_left", {{"width", 852.0}, {"height", 393.0}}},
      {"5", "portrait", {{"width", 393.0}, {"height", 852.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The display is changed behind the helper's back. With no session attached, describeDevice
    // reads the orientation from the screen anew each time.
    probe(home, kTall, std::string("orient ") + c.value);
    json d = h.call("describeDevice", {{"udid", kTall}})["result"];
    EXPECT_EQ(d["orientation"], c.name);
    EXPECT_EQ(d["pointSize"], c.points);
    EXPECT_EQ(d["pixelSize"], (json{{"width", 1179}, {"height", 2556}}));
  }
  EXPECT_EQ(h.call("shutdown", {{"udid", kTall}}, 20s)["result"]["state"], "shutdown");
}

TEST(TessdriveDevices, ADeviceAddedToTheFileIsAnnouncedOnlyAtItsNextChange) {
  DeviceHome home;
  home.write_devices(std::string(R"({"devices":[{"udid":")") + kTall +
                     R"(","name":"Tall","width":1179,"height":2556,"scale":3}]})");
  Helper h;
  // This listing comes before the file grows, so Tall alone is on record when Wide and Gone turn
  // up.
  EXPECT_EQ(h.call("listDevices")["result"].size(), 1u);
  home.write_standard();
  // A device seen for the first time only seeds the record, so the two new ones must bring no
  // message. The seeding is needed all the same: the boot below is announced as a change from it.
  EXPECT_FALSE(h.notification(1200ms));
  EXPECT_EQ(h.call("boot", {{"udid", kWide}})["result"]["state"], "booted");
  ASSERT_FALSE(h.seen.empty());
  EXPECT_EQ(h.seen.back(), state_change(kWide, "booted"));
  // A poll during the boot may catch it on the way; nothing came before.
  for (std::size_t i = 0; i + 1 < h.seen.size(); ++i) EXPECT_EQ(h.seen[i], state_change(kWide, "booting"));
  EXPECT_EQ(h.call("shutdown", {{"udid", kWide}}, 20s)["result"]["state"], "shutdown");
}

// Four bytes a pixel, rows from the top with no padding, so the pixel at (x, y) starts at (y *
// width + x) * 4.
struct Picture {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

std::optional<Picture> read_png(const std::string& path) {
  png_image image{};
  // libpng refuses a png_image whose version is not set, so this has to come before the first
  // call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // The first call filled in width and height; choosing the format now makes the second call
  // convert to it. PNG_IMAGE_SIZE depends on all three, so the buffer may be sized only after this
  // line.
  image.format = PNG_FORMAT_RGBA;
  Picture p{image.width, image.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 means rows packed without gaps, which is what the size of the buffer
  // assumes. No background is needed because the alpha channel is kept.
  if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr)) return std::nullopt;
  return p;
}

TEST(TessdriveDevices, AttachesAndPhotographsTheScreen) {
  DeviceHome home;
  home.write_standard();
  Helper h;
  // The two refusals differ: a device that is not running cannot be attached, and one that is
  // running but not attached cannot be photographed.
  EXPECT_EQ(error_of(h.call("attach", {{"udid", kTall}})), "device_not_booted");
  EXPECT_EQ(h.call("describeDevice", {{"udid", kTall}})["result"]["attached"], false);
  ASSERT_EQ(h.call("boot", {{"udid", kTall}})["result"]["state"], "booted");
  EXPECT_EQ(error_of(h.call("screenshot", {{"udid", kTall}, {"path", "/tmp/x.png"}})), "not_attached");

  h.seen.clear();
  json attached = h.call("attach", {{"udid", kTall}});
  ASSERT_TRUE(attached.contains("result")) << attached.dump() << h.child.stderr_text();
  EXPECT_EQ(attached["result"]["attached"], true);
  // The first surface is announced before the answer.
  ASSERT_EQ(h.seen.size(), 1u) << json(h.seen).dump();
  EXPECT_EQ(h.seen[0]["method"], "surfaceChanged");
  json changed = h.seen[0]["params"];
  // The id of the surface cannot be known beforehand, so its type is checked and it is taken out;
  // everything else is then compared exactly.
  EXPECT_TRUE(changed["surfaceID"].is_number_unsigned());
  changed.erase("surfaceID");
  EXPECT_EQ(changed, (json{{"udid", kTall}, {"sequence", 1}, {"width", 1179}, {"height", 2556}, {"orientation", "portrait"}}));
  // Attaching again gives the same answer as the first time and is not an error.
  EXPECT_EQ(h.call("attach", {{"udid", kTall}})["result"], attached["result"]);

  probe(home, kTall, "paint FF8000");
  ::morvalix::testing::TempDir shots;
  const std::string path = shots.path + "/screen.png";
  EXPECT_EQ(h.call("screenshot", {{"udid", kTall}, {"path", path}})["result"], (json{{"path", path}}));
  auto picture = read_png(path);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1179u);
  EXPECT_EQ(picture->height, 2556u);
  // Pixel (10, 10): (10 * 1179 + 10) * 4 = 47200. The paint colour FF8000 must be found there as
  // ff 80 00, fully opaque.
  const std::size_t at = (10 * 1179 + 10) * 4;
  EXPECT_EQ(std::vector<unsigned char>(picture->rgba.begin() + at, picture->rgba.begin() + at + 4),
            (std::vector<unsigned char>{0xff, 0x80, 0x00, 0xff}));
  // Exactly one entry in the folder: no temporary file was left beside the picture.
  EXPECT_EQ(std::distance(fsys::directory_iterator(shots.path), fsys::directory_iterator()), 1);
  // The path has to be absolute, and a parameter the method does not know is refused even when the
  // rest is right.
  EXPECT_EQ(error_of(h.call("screenshot", {{"udid", kTall}, {"path", "screen.png"}})), "invalid_params");
  EXPECT_EQ(error_of(h.call("screenshot", {{"udid", kTall}, {"path", path}, {"scale", 2}})), "invalid_params");

  EXPECT_EQ(h.call("detach", {{"udid", kTall}})["result"], (json{{"ok", true}}));
  // Detaching is repeatable: it answers ok for a device already detached and, further down, for
  // one that was never attached.
  EXPECT_EQ(h.call("detach", {{"udid", kTall}})["result"], (json{{"ok", true}}));
  EXPECT_EQ(h.call("describeDevice", {{"udid", kTall}})["result"]["attached"], false);
  EXPECT_EQ(h.call("detach", {{"udid", kWide}})["result"], (json{{"ok", true}}));

  // A display killed under the session: shut down, still attached until detached.
  ASSERT_EQ(h.call("attach", {{"udid", kTall}})["result"]["attached"], true);
  h.seen.clear();
  // Here just the first process of the record is killed, not its group, while a session still
  // holds the screen.
  const auto record = simdevices::read_state(home.data(), kTall);
  ::kill(record.processes.front().pid, SIGKILL);
  bool reported = false;
  bool lost = false;
  const json surface_lost = {{"jsonrpc", "2.0"},
                             {"method", "helperError"},
                             {"params", {{"udid", kTall}, {"code", "surface_unavailable"}}}};
  // The state change comes from the poll and the loss of the screen from the session, so either
  // may be first. Both are looked for in up to four messages of 1.5 s each, and others are
  // skipped.
  for (int i = 0; i < 4 && !(reported && lost); ++i) {
    auto n = h.notification(1500ms);
    reported = reported || (n && *n == state_change(kTall, "shutdown"));
    lost = lost || (n && *n == surface_lost);
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(lost) << "the screen's loss is told";
  json gone = h.call("describeDevice", {{"udid", kTall}});
  EXPECT_EQ(gone["result"]["state"], "shutdown");
  // State and session are separate facts: the device is shut down, but the session is on record
  // until somebody detaches it.
  EXPECT_EQ(gone["result"]["attached"], true);
  EXPECT_EQ(h.call("detach", {{"udid", kTall}})["result"], (json{{"ok", true}}));
  EXPECT_EQ(h.call("describeDevice", {{"udid", kTall}})["result"]["attached"], false);

  // The lost session and the dead display must not stand in the way of a new boot and attach.
  ASSERT_EQ(h.call("boot", {{"udid", kTall}})["result"]["state"], "booted");
  ASSERT_EQ(h.call("attach", {{"udid", kTall}})["result"]["attached"], true);
  h.seen.clear();
  json down = h.call("shutdown", {{"udid", kTall}}, 20s);
  EXPECT_EQ(down["result"]["state"], "shutdown");
  // An orderly shutdown ends the session by itself, unlike the killed display above, which left it
  // to a detach.
  EXPECT_EQ(down["result"]["attached"], false);
  expect_shut_down(h.seen, kTall);
  h.child.close_input();
  EXPECT_EQ(h.child.wait(20s), 0);
}

// The demo app's log, read as events.
struct AppLog {
  // The path is built from dir, which works because dir is declared before it and so constructed
  // first. The variable has to be set before the Helper starts, as the app gets its environment
  // from there.
  AppLog() : path(dir.path + "/simapp.log") { ::setenv("SIMAPP_LOG", path.c_str(), 1); }
  ~AppLog() { ::unsetenv("SIMAPP_LOG"); }
  std::vector<json> events() const {
    std::vector<json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      // The app may be writing while this reads, so a last line that is cut short does not parse
      // and is left out. Nothing is lost by that: each call reads the file from the start and
      // finds the line complete later.
      if (auto e = json::parse(line, nullptr, false); !e.is_discarded()) out.push_back(std::move(e));
    }
    return out;
  }
  // The events of `type` once `done` holds for them, within about 5 s.
  std::vector<json> wait(const std::string& type, const std::function<bool(const std::vector<json>&)>& done) const {
    std::vector<json> of;
    // 100 rounds with 50 ms between them. If `done` never holds, the events of the last round are
    // returned all the same, so the caller has to check them itself.
    for (int i = 0; i < 100; ++i) {
      // The list is built anew each round from the whole log; without the clear every event would
      // be in it several times.
      of.clear();
      for (auto& e : events()) {
        if (e["type"] == type) of.push_back(e);
      }
      if (done(of)) break;
      std::this_thread::sleep_for(50ms);
    }
    return of;
  }
  // What the email field holds, once it holds `want` (else what it held last).
  std::string email(const std::string& want) const {
    // Typing logs one event for each change, "H" and then "Hi", so the last event is the one
    // compared.
    auto changes = wait("email", [&](const std::vector<json>& e) { return !e.empty() && e.back()["text"] == want; });
    return changes.empty() ? "" : changes.back()["text"].get<std::string>();
  }
  // The key events of the app since `from`, as "+Control_L" and "-a".
  std::vector<std::string> keys(std::size_t from, std::size_t n) const {
    std::vector<std::string> out;
    for (int i = 0; i < 100 && out.size() < n; ++i) {
      out.clear();
      auto all = events();
      // `from` is an index into the events of every type, taken as events().size() before the
      // action. The list may come out longer than `n`, so comparing the whole of it also fails on
      // keys too many.
      for (std::size_t k = from; k < all.size(); ++k) {
        const auto& e = all[k];
        if (e["type"] == "key_press" || e["type"] == "key_release") {
          out.push_back((e["type"] == "key_press" ? "+" : "-") + e["key"].get<std::string>());
        }
      }
      if (out.size() < n) std::this_thread::sleep_for(50ms);
    }
    return out;
  }
  ::morvalix::testing::TempDir dir;
  std::string path;
};

TEST(TessdriveDevices, InstallsLaunchesTypesIntoAndTerminatesTheDemoApp) {
  DeviceHome home;
  home.write_standard();
  AppLog log;
  Helper h;
  const std::string bundle = ::morvalix::testing::programs::simapp_bundle();
  // A well-formed udid that is not in devices.json, to tell the check of the path from the lookup
  // of the device.
  const char* unknown = "9F404D6E-7182-4D9E-BFA0-2B3C4D5E6F70";
  // A malformed path is refused before the udid is looked up.
  EXPECT_EQ(error_of(h.call("install", {{"udid", unknown}, {"path", "Demo.app"}})), "invalid_params");
  EXPECT_EQ(error_of(h.call("install", {{"udid", unknown}, {"path", "/nonexistent/Demo.app"}})), "invalid_params");
  // The same udid with a good path gets as far as the lookup, and a known device as far as its
  // state: path, then udid, then booted is the order of the checks.
  EXPECT_EQ(error_of(h.call("install", {{"udid", unknown}, {"path", bundle}})), "device_not_found");
  EXPECT_EQ(error_of(h.call("install", {{"udid", kTall}, {"path", bundle}})), "device_not_booted");
  EXPECT_EQ(error_of(h.call("launch", {{"udid", kTall}, {"bundleId", ""}})), "invalid_params");
  ASSERT_EQ(h.call("boot", {{"udid", kTall}})["result"]["state"], "booted");

  ::morvalix::testing::TempDir empty;
  // The folder exists, so the path is valid, but there is no desktop entry in it, so the install
  // itself fails: operation_failed and not invalid_params.
  std::ofstream(empty.path + "/readme.txt") << "no entry here\n";
  EXPECT_EQ(error_of(h.call("install", {{"udid", kTall}, {"path", empty.path}})), "operation_failed");
  const json ok = {{"ok", true}};
  ASSERT_EQ(h.call("install", {{"udid", kTall}, {"path", bundle}})["result"], ok) << h.child.stderr_text();
  ASSERT_EQ(h.call("attach", {{"udid", kTall}})["result"]["attached"], true);

  ASSERT_EQ(h.call("launch", {{"udid", kTall}, {"bundleId", "org.morvalix.Demo"}})["result"], ok)
      << h.child.stderr_text();
  auto started = log.wait("started", [](const std::vector<json>& e) { return !e.empty(); });
  ASSERT_EQ(started.size(), 1u);
  // Its window fills the screen: a corner shows the app's colour.
  ::morvalix::testing::TempDir shots;
  const std::string shot = shots.path + "/screen.png";
  std::vector<unsigned char> corner;
  // The app may have started well before its window is painted, so pictures are taken until the
  // colour shows, 100 at most. A fresh file replaces the last at the same path.
  for (int i = 0; i < 100 && corner != std::vector<unsigned char>{0x33, 0x66, 0xcc, 0xff}; ++i) {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(h.call("screenshot", {{"udid", kTall}, {"path", shot}})["result"], (json{{"path", shot}}));
    auto picture = read_png(shot);
    ASSERT_TRUE(picture);
    // Pixel (1170, 2550), 9 columns and 6 rows short of the far corner: (2550 * 1179 + 1170) * 4 =
    // 12030480. A window smaller than the screen would leave this spot uncovered.
    const std::size_t at = (2550 * 1179 + 1170) * 4;
    corner.assign(picture->rgba.begin() + at, picture->rgba.begin() + at + 4);
  }
  EXPECT_EQ(corner, (std::vector<unsigned char>{0x33, 0x66, 0xcc, 0xff}));
  // Launching an app that already runs succeeds without starting it again.
  EXPECT_EQ(h.call("launch", {{"udid", kTall}, {"bundleId", "org.morvalix.Demo"}})["result"], ok)
      << h.child.stderr_text();
  // Leaves a second copy time to log its start. The predicate in the next line accepts at once, so
  // without this pause the count would be taken too early to mean anything.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.wait("started", [](const std::vector<json>&) { return true; }).size(), 1u) << "launched twice";

  EXPECT_EQ(h.call("text", {{"udid", kTall}, {"text", "Hi"}})["result"], ok);
  EXPECT_EQ(log.email("Hi"), "Hi");
  std::size_t from = log.events().size();
  EXPECT_EQ(h.call("key", {{"udid", kTall}, {"keycode", 4}, {"modifiers", {"command", "shift"}}})["result"], ok);
  // The app reports key names after the keymap was applied, so the letter under Shift is "A",
  // where the display's own watcher sees keycode 38 either way.
  EXPECT_EQ(log.keys(from, 6),
            (std::vector<std::string>{"+Control_L", "+Shift_L", "+A", "-A", "-Shift_L", "-Control_L"}));
  from = log.events().size();
  // "modifiers" may be left out, which means none.
  EXPECT_EQ(h.call("key", {{"udid", kTall}, {"keycode", 42}})["result"], ok);  // backspace, twice
  EXPECT_EQ(h.call("key", {{"udid", kTall}, {"keycode", 42}})["result"], ok);
  // "Hi" is in the log already, so the empty string here is the text of a later change and not the
  // result of an empty list.
  EXPECT_EQ(log.email(""), "");
  const std::string words = "na\xc3\xafve caf\xc3\xa9";
  from = log.events().size();
  EXPECT_EQ(h.call("paste", {{"udid", kTall}, {"text", words}})["result"], ok);
  EXPECT_EQ(log.email(words), words);
  EXPECT_EQ(log.keys(from, 4), (std::vector<std::string>{"+Control_L", "+v", "-v", "-Control_L"}));
  from = log.events().size();
  // An empty text is still pasted: the keys are pressed just as for any other.
  EXPECT_EQ(h.call("paste", {{"udid", kTall}, {"text", ""}})["result"], ok);
  EXPECT_EQ(log.keys(from, 4), (std::vector<std::string>{"+Control_L", "+v", "-v", "-Control_L"}));

  from = log.events().size();
  EXPECT_EQ(h.call("button", {{"udid", kTall}, {"button", "home"}})["result"], ok);
  // GDK names XF86HomePage "HomePage".
  EXPECT_EQ(log.keys(from, 2), (std::vector<std::string>{"+HomePage", "-HomePage"}));
  // The display's times of the two: the app's own clock reads when it got
  // round to each, and a press it took late sits closer to the release.
  std::vector<std::uint32_t> times;
  auto all = log.events();
  // Starts at the mark taken before the button, so an earlier key cannot be counted. Each must
  // carry serverTime, the display's timestamp for the event.
  for (std::size_t k = from; k < all.size(); ++k) {
    if (all[k]["key"] == "HomePage") times.push_back(all[k]["serverTime"].get<std::uint32_t>());
  }
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], 20u);

  // Words that are no URL are refused as parameters; a proper URL whose scheme no app handles is
  // accepted and then fails as an operation.
  EXPECT_EQ(error_of(h.call("openURL", {{"udid", kTall}, {"url", "plain words"}})), "invalid_params");
  EXPECT_EQ(h.call("openURL", {{"udid", kTall}, {"url", "demo://login"}})["result"], ok) << h.child.stderr_text();
  auto urls = log.wait("url", [](const std::vector<json>& e) { return !e.empty(); });
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0]["url"], "demo://login");
  EXPECT_EQ(error_of(h.call("openURL", {{"udid", kTall}, {"url", "nohandler://x"}})), "operation_failed");

  // The pid the app logged for itself, so the check below looks at the real process and not at the
  // helper's word for it.
  const pid_t pid = started[0]["pid"].get<pid_t>();
  EXPECT_EQ(error_of(h.call("terminate", {{"udid", kTall}, {"bundleId", "org.morvalix.Demo"}, {"force", true}})),
            "invalid_params");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(h.call("terminate", {{"udid", kTall}, {"bundleId", "org.morvalix.Demo"}})["result"], ok);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // Gone, or a zombie its adopter has yet to reap.
  const std::string stat = shell_output("cat /proc/" + std::to_string(pid) + "/stat 2>/dev/null");
  // After the command name in parentheses the stat line gives the process state, so ") Z " marks a
  // zombie. An empty string means the process is gone from /proc, the error of cat being sent to
  // /dev/null.
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  // An app that no longer runs cannot be terminated a second time.
  EXPECT_EQ(error_of(h.call("terminate", {{"udid", kTall}, {"bundleId", "org.morvalix.Demo"}})), "operation_failed");

  EXPECT_EQ(h.call("shutdown", {{"udid", kTall}}, 20s)["result"]["state"], "shutdown");
  h.child.close_input();
  EXPECT_EQ(h.child.wait(20s), 0);
}

// The first node of the tree (depth first) that `match` accepts; null if none.
json find_node(const json& nodes, const std::function<bool(const json&)>& match) {
  for (const auto& n : nodes) {
    if (match(n)) return n;
    // The node is tried before its children, and the children before its next sibling. Every node
    // must have "children": looking up a missing key in a const json is undefined.
    if (auto below = find_node(n["children"], match); !below.is_null()) return below;
  }
  return nullptr;
}

json node_with_id(const json& nodes, const std::string& id) {
  return find_node(nodes, [&](const json& n) { return n["id"] == id; });
}

// The tree once `done` holds for it, within about 5 s; the last answer.
json tree_when(Helper& h, const char* udid, const std::function<bool(const json&)>& done) {
  // An error such as not_ready counts as "not yet" and is asked again. The last answer is returned
  // even if `done` never held, so callers check it and print it on failure.
  json answer;
  for (int i = 0; i < 100; ++i) {
    answer = h.call("accessibilityTree", {{"udid", udid}});
    if (answer.contains("result") && done(answer["result"]["nodes"])) break;
    std::this_thread::sleep_for(50ms);
  }
  return answer;
}

// The app's pointer events since `from`, once `n` presses and releases are
// among them (5 s at most).
std::vector<json> pointer_events(const AppLog& log, std::size_t from, std::size_t n) {
  std::vector<json> out;
  // Motions are collected but not counted, since how many arrive is up to the toolkit; presses and
  // releases decide when the wait is over. Both list and count start afresh each round because the
  // log is reread whole.
  std::size_t buttons = 0;
  for (int i = 0; i < 100 && buttons < n; ++i) {
    out.clear();
    buttons = 0;
    auto all = log.events();
    for (std::size_t k = from; k < all.size(); ++k) {
      const auto& type = all[k]["type"];
      if (type == "button_press" || type == "button_release") ++buttons;
      if (type == "button_press" || type == "button_release" || type == "motion") out.push_back(all[k]);
    }
    if (buttons < n) std::this_thread::sleep_for(50ms);
  }
  return out;
}

std::vector<std::string> presses(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e["type"] == "motion") continue;
    const char* sign = e["type"] == "button_press" ? "+" : "-";
    // A press at (100, 200) becomes "+100,200" and its release "-100,200"; get<int> drops any
    // fraction of a coordinate.
    out.push_back(fmt::format("{}{},{}", sign, e["x"].get<int>(), e["y"].get<int>()));
  }
  return out;
}

// The wide device is 1170 × 2532 pixels at scale 3: 390 × 844 points, the
// app's own units under GDK_SCALE 3.
TEST(TessdriveDevices, TouchesAndReadsTheDemoApp) {
  DeviceHome home;
  home.write_standard();
  AppLog log;
  Helper h;
  const std::string bundle = ::morvalix::testing::programs::simapp_bundle();
  const json ok = {{"ok", true}};
  EXPECT_EQ(error_of(h.call("accessibilityTree", {{"udid", kWide}})), "device_not_booted");
  ASSERT_EQ(h.call("boot", {{"udid", kWide}})["result"]["state"], "booted");
  ASSERT_EQ(h.call("install", {{"udid", kWide}, {"path", bundle}})["result"], ok) << h.child.stderr_text();
  // Installing is not launching: the device is up, but there is no app window to read, which is
  // not_ready and not device_not_booted.
  EXPECT_EQ(error_of(h.call("accessibilityTree", {{"udid", kWide}})), "not_ready");
  ASSERT_EQ(h.call("attach", {{"udid", kWide}})["result"]["attached"], true);
  ASSERT_EQ(h.call("launch", {{"udid", kWide}, {"bundleId", "org.morvalix.Demo"}})["result"], ok)
      << h.child.stderr_text();
  ASSERT_EQ(log.wait("started", [](const std::vector<json>& e) { return !e.empty(); }).size(), 1u);

  // The login screen.
  json tree = tree_when(h, kWide, [](const json& nodes) { return !node_with_id(nodes, "login").is_null(); });
  ASSERT_TRUE(tree.contains("result")) << tree.dump() << h.child.stderr_text();
  const json nodes = tree["result"]["nodes"];
  // One root, the application, so every lookup below starts from it.
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["type"], "application");
  EXPECT_EQ(node_with_id(nodes, "email")["type"], "text_field");
  EXPECT_EQ(node_with_id(nodes, "password")["type"], "secure_text_field");
  const json login = node_with_id(nodes, "login");
  EXPECT_EQ(login["type"], "button");
  EXPECT_EQ(login["text"], "Login");
  EXPECT_EQ(login["enabled"], true);
  EXPECT_EQ(login["visible"], true);
  const json& f = login["frame"];
  ASSERT_GT(f["width"].get<double>(), 0);
  // The window fills the screen, so a frame in points lies within it.
  EXPECT_LE(f["x"].get<double>() + f["width"].get<double>(), 390);
  EXPECT_LE(f["y"].get<double>() + f["height"].get<double>(), 844);
  // Rounded down to whole points so that the tap's position can be compared exactly: a centre of
  // 195.5 is sent as 195, and 195 is what the app must report.
  const double cx = std::floor(f["x"].get<double>() + f["width"].get<double>() / 2);
  const double cy = std::floor(f["y"].get<double>() + f["height"].get<double>() / 2);

  // Only the chain down to the button under its centre.
  auto under = h.call("accessibilityTree", {{"udid", kWide}, {"point", {{"x", cx}, {"y", cy}}}});
  ASSERT_TRUE(under.contains("result")) << under.dump();
  json level = under["result"]["nodes"];
  std::string leaf;
  // Each level holds a single node, the one under the point, and the last one reached is the leaf.
  // The bound of 64 ends the walk if the levels never run out.
  for (int depth = 0; depth < 64 && !level.empty(); ++depth) {
    ASSERT_EQ(level.size(), 1u) << under.dump();
    leaf = level[0]["id"].get<std::string>();
    level = level[0]["children"];
  }
  EXPECT_EQ(leaf, "login");
  // Coordinates start at 0 and end before the size: on a screen 390 points wide, 389 is inside and
  // 390 is not.
  EXPECT_EQ(error_of(h.call("accessibilityTree", {{"udid", kWide}, {"point", {{"x", 390}, {"y", 1}}}})),
            "invalid_params");
  EXPECT_EQ(error_of(h.call("accessibilityTree", {{"udid", kWide}, {"extra", 1}})), "invalid_params");

  // A tap on it: press and release there, held 20 ms by the display's clock.
  std::size_t from = log.events().size();
  EXPECT_EQ(h.call("tap", {{"udid", kWide}, {"x", cx}, {"y", cy}})["result"], ok);
  auto tapped = pointer_events(log, from, 2);
  const std::string at = fmt::format("{},{}", static_cast<int>(cx), static_cast<int>(cy));
  EXPECT_EQ(presses(tapped), (std::vector<std::string>{"+" + at, "-" + at}));
  std::vector<std::uint32_t> times;
  for (const auto& e : tapped) {
    if (e["type"] != "motion") times.push_back(e["serverTime"].get<std::uint32_t>());
  }
  ASSERT_EQ(times.size(), 2u);
  // No duration was given, so the default hold applies. The upper bound tells a tap from a long
  // press.
  EXPECT_GE(times[1] - times[0], 20u);
  EXPECT_LT(times[1] - times[0], 1000u);
  // Shows that the tap did what a user's would: the text appears after Login was pressed, which
  // the pointer events alone do not prove.
  auto welcome = [](const json& n) { return find_node(n, [](const json& e) { return e["text"] == "Welcome"; }); };
  auto after = tree_when(h, kWide, [&](const json& n) { return !welcome(n).is_null(); });
  EXPECT_EQ(welcome(after["result"]["nodes"])["id"], "message") << after.dump();

  // Taps out of bounds or held too long or not at all.
  EXPECT_EQ(h.call("tap", {{"udid", kWide}, {"x", 0}, {"y", 0}})["result"], ok);
  EXPECT_EQ(error_of(h.call("tap", {{"udid", kWide}, {"x", 390}, {"y", 1}})), "invalid_params");
  EXPECT_EQ(error_of(h.call("tap", {{"udid", kWide}, {"x", 1}, {"y", -1}})), "invalid_params");
  // A duration has to be above 0, and 5 is accepted where 5.5 is not. The hold of 5 s is timed
  // from outside, so it also shows that the answer waits for the release.
  EXPECT_EQ(error_of(h.call("tap", {{"udid", kWide}, {"x", 1}, {"y", 1}, {"duration", 0}})), "invalid_params");
  EXPECT_EQ(error_of(h.call("tap", {{"udid", kWide}, {"x", 1}, {"y", 1}, {"duration", 5.5}})), "invalid_params");
  const auto hold = std::chrono::steady_clock::now();
  EXPECT_EQ(h.call("tap", {{"udid", kWide}, {"x", 1}, {"y", 1}, {"duration", 5}})["result"], ok);
  EXPECT_GE(std::chrono::steady_clock::now() - hold, 5s);

  // A held touch, step by step.
  auto touch = [&](double x, double y, const char* phase) {
    return h.call("touch", {{"udid", kWide}, {"x", x}, {"y", y}, {"phase", phase}});
  };
  // With no finger down there is nothing to move or lift, and phase names are matched with their
  // case.
  EXPECT_EQ(error_of(touch(5, 5, "move")), "invalid_params");
  EXPECT_EQ(error_of(touch(5, 5, "up")), "invalid_params");
  EXPECT_EQ(error_of(touch(5, 5, "Down")), "invalid_params");
  // Marked after the refused calls, so anything they had sent in spite of the refusal would lie
  // before this point.
  from = log.events().size();
  EXPECT_EQ(touch(100, 200, "down")["result"], ok);
  // The device has one finger: while it is down a second "down" is refused, and so is a tap, which
  // would need a finger of its own.
  EXPECT_EQ(error_of(touch(100, 200, "down")), "invalid_params");
  EXPECT_EQ(error_of(h.call("tap", {{"udid", kWide}, {"x", 1}, {"y", 1}})), "invalid_params");
  EXPECT_EQ(touch(110, 210, "move")["result"], ok);
  EXPECT_EQ(touch(120, 220, "move")["result"], ok);
  EXPECT_EQ(touch(130, 230, "up")["result"], ok);
  auto held = pointer_events(log, from, 4);
  EXPECT_EQ(presses(held), (std::vector<std::string>{"+100,200", "-130,230"}));
  // GTK merges motions queued back to back, so only the last before the
  // release is sure to arrive; every one that does is a point of the moves.
  std::vector<std::string> moves;
  bool pressed = false;
  for (const auto& e : held) {
    if (e["type"] == "button_press") pressed = true;
    // Motions before the press are the pointer travelling to the starting point and are no part of
    // the drag.
    if (e["type"] == "motion" && pressed) moves.push_back(fmt::format("{},{}", e["x"].get<int>(), e["y"].get<int>()));
    if (e["type"] == "button_release") break;
  }
  ASSERT_FALSE(moves.empty());
  // "up" came with a position of its own, so the finger has to be moved to 130,230 before it is
  // lifted there.
  EXPECT_EQ(moves.back(), "130,230");
  for (const auto& m : moves) EXPECT_TRUE(m == "110,210" || m == "120,220" || m == "130,230") << m;

  // A swipe of 5 s holds up only its own lane.
  from = log.events().size();
  const json swipe = {{"jsonrpc", "2.0"}, {"id", "swipe"}, {"method", "swipe"},
                      {"params", {{"udid", kWide}, {"from", {{"x", 10}, {"y", 400}}}, {"to", {{"x", 300}, {"y", 400}}},
                                  {"duration", 5}}}};
  const auto t0 = std::chrono::steady_clock::now();
  // Written directly, because call() would wait for the swipe's answer and nothing could be asked
  // meanwhile.
  ASSERT_TRUE(h.child.write(swipe.dump() + "\n"));
  EXPECT_TRUE(h.call("hello").contains("result"));
  // Well short of the 5 s the swipe takes, so hello cannot have waited behind it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  bool answered = false;
  // Messages without an id give null here, which does not equal "swipe". An answer that came
  // before that of hello would have been put into `seen` by call().
  for (const auto& m : h.seen) answered = answered || m.value("id", json()) == "swipe";
  EXPECT_FALSE(answered) << "the swipe ended before hello";
  auto stroke = pointer_events(log, from, 2);
  ASSERT_FALSE(stroke.empty());
  // The release may still be outstanding when the wait runs out, as the stroke itself lasts 5 s,
  // so only the press is looked at here.
  EXPECT_EQ(presses(stroke).front(), "+10,400");
  // Its answer comes once the stroke is done.
  EXPECT_EQ(h.call("touchPath", {{"udid", kWide}, {"points", {{{"x", 5}, {"y", 5}}, {{"x", 6}, {"y", 6}}}},
                                 {"duration", 0.01}}, 20s)["result"], ok);
  // The path itself takes 0.01 s, so the rest of the time was spent waiting for the swipe: touches
  // on one device run one after the other.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
  answered = false;
  // The swipe's answer arrived while call() waited for touchPath, so it is found in `seen`.
  for (const auto& m : h.seen) answered = answered || (m.value("id", json()) == "swipe" && m["result"] == ok);
  EXPECT_TRUE(answered);
  auto stroked = pointer_events(log, from, 4);
  const auto marks = presses(stroked);
  // Press and release of the swipe come before those of the path, so the two strokes did not mix.
  EXPECT_EQ(marks, (std::vector<std::string>{"+10,400", "-300,400", "+5,5", "-6,6"}));

  // Turned landscape left, a screen point reaches the app in its native frame.
  ASSERT_EQ(h.call("rotate", {{"udid", kWide}, {"orientation", "landscape_left"}})["result"]["orientation"],
            "landscape_left");
  // In landscape left, x runs against the native height and y along the native width: the point
  // (10, 20) becomes (20, 844 - 10) = (20, 834).
  from = log.events().size();
  EXPECT_EQ(touch(10, 20, "down")["result"], ok);
  EXPECT_EQ(touch(10, 20, "up")["result"], ok);
  EXPECT_EQ(presses(pointer_events(log, from, 2)), (std::vector<std::string>{"+20,834", "-20,834"}));
  // Turned back so that the rest of the test has native and screen coordinates the same again.
  ASSERT_EQ(h.call("rotate", {{"udid", kWide}, {"orientation", "portrait"}})["result"]["orientation"], "portrait");

  // An app that takes 2 s to show up is not ready, then is.
  ASSERT_EQ(h.call("terminate", {{"udid", kWide}, {"bundleId", "org.morvalix.Demo"}})["result"], ok);
  ::morvalix::testing::TempDir slow;
  {
    std::ifstream entry(bundle + "/org.morvalix.Demo.desktop");
    std::string line, exec;
    while (std::getline(entry, line)) {
      // Takes the program without its arguments: in "Exec=/a/b --x" the space is at 9, so 9 - 5 =
      // 4 characters from position 5 give "/a/b". With no space the count becomes huge and substr
      // takes the rest of the line.
      if (line.starts_with("Exec=")) exec = line.substr(5, line.find(' ') - 5);
    }
    ASSERT_FALSE(exec.empty());
    // A second entry under its own id runs the same program with a delay, so no second app has to
    // be built. The stream is closed by the end of the statement, before the install reads the
    // folder.
    std::ofstream(slow.path + "/org.morvalix.SlowDemo.desktop")
        << "[Desktop Entry]\nType=Application\nName=Slow\nExec=" << exec << " --delay-ms 2000\n";
  }
  ASSERT_EQ(h.call("install", {{"udid", kWide}, {"path", slow.path}})["result"], ok) << h.child.stderr_text();
  // The launch waits for the window; the read is asked while it waits.
  const json launch = {{"jsonrpc", "2.0"}, {"id", "slow"}, {"method", "launch"},
                       {"params", {{"udid", kWide}, {"bundleId", "org.morvalix.SlowDemo"}}}};
  // Written directly, since the launch does not answer until the window is there and the read has
  // to happen before that.
  ASSERT_TRUE(h.child.write(launch.dump() + "\n"));
  const auto launched = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(h.call("accessibilityTree", {{"udid", kWide}})), "not_ready");
  // Within the 2 s delay, so the read was refused at once and did not wait for the launch to
  // finish.
  EXPECT_LT(std::chrono::steady_clock::now() - launched, 2s);
  auto later = tree_when(h, kWide, [](const json& n) { return !node_with_id(n, "login").is_null(); });
  EXPECT_FALSE(node_with_id(later["result"]["nodes"], "login").is_null()) << later.dump();
  // The delay of 2 s plus the roughly 5 s that tree_when allows.
  EXPECT_LT(std::chrono::steady_clock::now() - launched, 7s);

  EXPECT_EQ(h.call("shutdown", {{"udid", kWide}}, 20s)["result"]["state"], "shutdown");
  EXPECT_EQ(error_of(h.call("accessibilityTree", {{"udid", kWide}})), "device_not_booted");
  h.child.close_input();
  EXPECT_EQ(h.child.wait(20s), 0);
}

TEST(TessdriveDevices, AStoppedDisplayCostsOnlyItsOwnRequests) {
  DeviceHome home;
  home.write_standard();
  Helper h;
  ASSERT_EQ(h.call("boot", {{"udid", kTall}})["result"]["state"], "booted");
  // Read while the display still runs, since the pid to stop comes from it. A stopped process
  // still exists and keeps its sockets but answers nothing, so a client that waits for it hangs.
  const auto record = simdevices::read_state(home.data(), kTall);
  ::kill(record.processes.front().pid, SIGSTOP);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.child.write(json{{"jsonrpc", "2.0"}, {"id", "a"}, {"method", "attach"}, {"params", {{"udid", kTall}}}}.dump() + "\n"));
  // Gives the attach time to be stuck on the display, so that hello really meets a helper with one
  // request hanging.
  std::this_thread::sleep_for(50ms);
  const auto asked = std::chrono::steady_clock::now();
  json hello = h.call("hello");
  EXPECT_TRUE(hello.contains("result"));
  // A main loop that waited for the display itself would miss this by far.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);
  std::optional<json> answer;
  for (int i = 0; i < 20 && !answer; ++i) {
    auto line = h.child.read_line(1s);
    // Messages without an id read as "" and are passed over; a second without any message just
    // uses up one of the 20 rounds.
    if (line && json::parse(*line).value("id", "") == "a") answer = json::parse(*line);
  }
  ASSERT_TRUE(answer);
  // The attach gives up on its own while the display is still stopped, and in bounded time.
  EXPECT_EQ(error_of(*answer), "hid_unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ::kill(record.processes.front().pid, SIGCONT);
  // The display runs again from here on, which the shutdown below needs to be ordinary. The failed
  // attach must have left no session behind.
  EXPECT_EQ(h.call("describeDevice", {{"udid", kTall}})["result"]["attached"], false);
  EXPECT_EQ(h.call("shutdown", {{"udid", kTall}}, 20s)["result"]["state"], "shutdown");
}

TEST(TessdriveDevices, TheEndOfInputWhileAttachedLeavesTheDeviceBooted) {
  DeviceHome home;
  home.write_standard();
  {
    Helper h;
    ASSERT_EQ(h.call("boot", {{"udid", kTall}})["result"]["state"], "booted");
    ASSERT_EQ(h.call("attach", {{"udid", kTall}})["result"]["attached"], true);
    // The end of input comes with the session open, so the helper has to close it on its own way
    // out and still exit with 0.
    h.child.close_input();
    EXPECT_EQ(h.child.wait(10s), 0);
  }
  Helper next;
  json d = next.call("describeDevice", {{"udid", kTall}});
  // The boot belongs to the device and lasts; the attachment belonged to the helper that ended, so
  // the new one knows of none.
  EXPECT_EQ(d["result"]["state"], "booted");
  EXPECT_EQ(d["result"]["attached"], false);
  EXPECT_EQ(next.call("shutdown", {{"udid", kTall}}, 20s)["result"]["state"], "shutdown");
}

// The helper's descriptors that are sockets: a share holds one to the view.
int sockets_of(pid_t pid) {
  int n = 0;
  for (const auto& e : fsys::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    // The links under /proc read "socket:[...]" for sockets. A descriptor closed between the
    // listing and this read sets the error code and gives an empty path, which is not counted,
    // instead of throwing.
    if (fsys::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// The desktop view's end: a checked-in name whose frames are taken from the
// helper only.
struct View {
  explicit View(std::string n) : name(std::move(n)) {
    // The name must be checked in before the helper is told to share with it, or the share is
    // refused as surface_unavailable.
    EXPECT_EQ(simframe::sim_checkin(name.c_str(), &port), simframe::KERN_SUCCESS) << name;
  }
  ~View() {
    // The port starts at 0, which stands for none, so a check-in that set no port leaves nothing
    // to destroy.
    if (port != 0) simframe::sim_destroy_port(port);
  }
  // The next frame within about `tries` seconds; its surface when it has one.
  std::optional<simframe::sim_frame> next(pid_t from, std::shared_ptr<simframe::Surface>* surface = nullptr,
                                          int tries = 5) {
    for (int i = 0; i < tries; ++i) {
      simframe::sim_frame f;
      simframe::kern_return_t status = 0;
      auto s = simframe::sim_receive(port, from, &f, &status);
      // Any failed receive, a wait that ran out included, uses up one try. With `tries` at 1 the
      // result can therefore serve as proof that nothing came.
      if (status != simframe::KERN_SUCCESS) continue;
      if (surface) *surface = std::move(s);
      return f;
    }
    return std::nullopt;
  }
  std::string name;
  std::uint32_t port = 0;
};

// The pixel at (x, y) of an XRGB8888 surface as red, green, blue.
std::vector<unsigned char> rgb_at(const simframe::Surface& s, unsigned x, unsigned y) {
  // Rows are stride() bytes apart, which may be more than width * 4. In memory an XRGB8888 pixel
  // lies as blue, green, red, unused on a little-endian machine, hence 2, 1, 0. The cast keeps the
  // product from being worked out in 32 bits.
  const auto px = s.pixels().subspan(static_cast<std::size_t>(y) * s.stride() + x * 4, 4);
  return {px[2], px[1], px[0]};
}

// The pixel once the copy under way, if any, has landed in the surface.
std::vector<unsigned char> settled_rgb_at(const simframe::Surface& s, unsigned x, unsigned y,
                                          const std::vector<unsigned char>& want) {
  // Looks every 10 ms for about 1 s at most. The pixel is then read once more and returned
  // whatever it is, so a wrong colour shows up in the caller's comparison.
  for (int i = 0; i < 100 && rgb_at(s, x, y) != want; ++i) std::this_thread::sleep_for(10ms);
  return rgb_at(s, x, y);
}

TEST(TessdriveDevices, SharesTheScreenWithACheckedInView) {
  DeviceHome home;
  home.write_standard();
  Helper h;
  // Frames are accepted from this pid alone, so it has to be the helper itself; the answer to
  // hello confirms that it is.
  const pid_t pid = h.child.pid();
  const json hello = h.call("hello");
  ASSERT_EQ(hello["result"]["pid"], pid);
  // Both pids are in the name, so test runs side by side do not compete for it.
  const std::string name = fmt::format("com.morvalix.test.{}.{}", ::getpid(), pid);
  View view(name);
  ASSERT_EQ(h.call("boot", {{"udid", kTall}})["result"]["state"], "booted");
  EXPECT_EQ(error_of(h.call("startSurfaceShare", {{"udid", kTall}, {"serviceName", name}})), "not_attached");
  EXPECT_EQ(error_of(h.call("stopSurfaceShare", {{"udid", kTall}})), "not_attached");
  ASSERT_EQ(h.call("attach", {{"udid", kTall}})["result"]["attached"], true);
  EXPECT_EQ(h.call("stopSurfaceShare", {{"udid", kTall}})["result"], (json{{"ok", true}})) << "not sharing";

  // Too long by one, a slash, a space, nothing at all, and a letter outside ASCII: each has to be
  // refused as a parameter, before any view is looked for.
  for (const std::string& bad : {std::string(128, 'a'), std::string("a/b"), std::string("a b"), std::string(""),
                                std::string("caf\xc3\xa9")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of(h.call("startSurfaceShare", {{"udid", kTall}, {"serviceName", bad}})), "invalid_params");
  }
  EXPECT_EQ(error_of(h.call("startSurfaceShare", {{"udid", kTall}, {"serviceName", name}, {"x", 1}})),
            "invalid_params");
  // A proper name that nobody has checked in: the parameters are fine, but there is no one to send
  // the screen to.
  EXPECT_EQ(error_of(h.call("startSurfaceShare", {{"udid", kTall}, {"serviceName", "com.morvalix.nobody"}})),
            "surface_unavailable");
  {
    // The longest name there is, this process's own so that a run beside
    // this one cannot hold it.
    std::string longest_name = fmt::format("com.morvalix.test.{}.", ::getpid());
    // Cut or padded to exactly 127 characters. Together with the 128 refused above this pins the
    // limit from both sides.
    longest_name.resize(127, 'b');
    View longest(longest_name);
    EXPECT_EQ(h.call("startSurfaceShare", {{"udid", kTall}, {"serviceName", longest.name}})["result"],
              (json{{"pid", pid}}));
    ASSERT_TRUE(longest.next(pid));
    EXPECT_EQ(h.call("stopSurfaceShare", {{"udid", kTall}})["result"], (json{{"ok", true}}));
  }

  // Counted while attached but with no share running, so the only difference a share makes is its
  // own link.
  const int before = sockets_of(pid);
  probe(home, kTall, "paint FF8000");
  EXPECT_EQ(h.call("startSurfaceShare", {{"udid", kTall}, {"serviceName", name}})["result"], (json{{"pid", pid}}));
  std::shared_ptr<simframe::Surface> surface;
  auto first = view.next(pid, &surface);
  ASSERT_TRUE(first);
  ASSERT_TRUE(surface);
  // The first frame of a share brings the surface along. The view keeps it, because later frames
  // refer to it by id alone.
  EXPECT_EQ(first->has_surface, 1u);
  EXPECT_EQ(surface->width(), 1179u);
  EXPECT_EQ(surface->height(), 2556u);
  EXPECT_EQ(first->width, 1179u);
  // 1 stands for portrait, the orientation the device was booted in.
  EXPECT_EQ(first->orientation, 1u);
  EXPECT_EQ(settled_rgb_at(*surface, 10, 10, {0xff, 0x80, 0x00}), (std::vector<unsigned char>{0xff, 0x80, 0x00}));

  // Later paintings come as plain frames over the same shared surface.
  std::uint64_t last = first->sequence;
  for (const char* colour : {"0040C0", "20A020"}) {
    SCOPED_TRACE(colour);
    probe(home, kTall, std::string("paint ") + colour);
    auto f = view.next(pid);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->has_surface, 0u);
    EXPECT_EQ(f->surface_id, surface->id());
    // Sequence numbers have to grow but not by exactly one, since one painting may take more than
    // one frame.
    EXPECT_GT(f->sequence, last);
    last = f->sequence;
  }
  // Read through the surface that came with the first frame: the helper goes on writing to the
  // same memory, so the last colour, 20A020, appears in it without a new surface.
  EXPECT_EQ(settled_rgb_at(*surface, 10, 10, {0x20, 0xa0, 0x20}), (std::vector<unsigned char>{0x20, 0xa0, 0x20}));
  // A painting may be sent as more than one frame; what was sent before the
  // stop is taken here, so the one read after it can only be a new one.
  for (int i = 0; i < 10 && view.next(pid, nullptr, 1); ++i) {
  }

  EXPECT_EQ(h.call("stopSurfaceShare", {{"udid", kTall}})["result"], (json{{"ok", true}}));
  // Back to the count from before the share, so stopping closed the link and did not just fall
  // silent.
  EXPECT_EQ(sockets_of(pid), before) << "the link to the view is closed";
  probe(home, kTall, "paint 000000");
  // The screen was painted after the stop, so a share still running would have had something to
  // send.
  EXPECT_FALSE(view.next(pid, nullptr, 1));
  EXPECT_EQ(h.call("shutdown", {{"udid", kTall}}, 20s)["result"]["state"], "shutdown");
  h.child.close_input();
  EXPECT_EQ(h.child.wait(20s), 0);
}

// Waits for the booting helper to have a display on record.
simdevices::State booting_record(const DeviceHome& home, const char* udid) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    auto r = simdevices::read_record(home.data(), udid);
    // Both are required: the record may say "booting" before a display number is in it, and the
    // callers need a display that was started. If 20 s pass, the default State comes back, which
    // the callers' check for "booting" catches.
    if (r.state == "booting" && r.display >= 0) return r;
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

// A session bus that takes `seconds` to start, ahead on the helper's PATH:
// a boot then stays "booting" with its display on record that long, where
// the real bus left a few milliseconds to be seen in, which a busy machine
// let a test miss.
struct SlowBus {
  explicit SlowBus(int seconds) {
    if (const char* was = std::getenv("PATH")) before = was;
    const std::string script = dir.path + "/dbus-daemon";
    // The script sets PATH back to the old value before the exec; with its own folder still in
    // front it would find itself again and never reach the real bus. "$@" hands on the arguments
    // unchanged.
    std::ofstream(script) << "#!/bin/sh\nsleep " << seconds << "\nPATH='" << before << "' exec dbus-daemon \"$@\"\n";
    ::chmod(script.c_str(), 0700);
    ::setenv("PATH", (dir.path + ":" + before).c_str(), 1);
  }
  // Runs before the folder with the script is removed, so PATH does not name a folder that is
  // gone.
  ~SlowBus() { ::setenv("PATH", before.c_str(), 1); }
  ::morvalix::testing::TempDir dir;
  std::string before;
};

TEST(TessdriveDevices, AHelperKilledWhileBootingLeavesNoDeviceBootingForGood) {
  DeviceHome home;
  home.write_standard();
  // Made before the helpers, whose boots look the bus up on PATH. The 2 s are the time in which
  // the test has to see "booting" and kill the helper.
  SlowBus bus(2);
  {
    Helper h;
    // Written directly, because the helper is killed before it can answer and call() would report
    // that as a failure.
    ASSERT_TRUE(h.child.write(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "boot"}, {"params", {{"udid", kTall}}}}.dump() + "\n"));
    auto r = booting_record(home, kTall);
    ASSERT_EQ(r.state, "booting");
    ::kill(h.child.pid(), SIGKILL);
    // Reaps the killed helper, so the next one starts when no other is at work on the device.
    h.child.wait(10s);
  }
  {
    Helper next;
    // The display still answers: booted.
    EXPECT_EQ(next.call("describeDevice", {{"udid", kTall}})["result"]["state"], "booted");
    EXPECT_EQ(next.call("shutdown", {{"udid", kTall}}, 20s)["result"]["state"], "shutdown");
  }
  {
    // The second half uses the other device and kills its display as well, so here "booting" has
    // to be resolved to "shutdown" and not to "booted".
    Helper h;
    ASSERT_TRUE(h.child.write(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "boot"}, {"params", {{"udid", kWide}}}}.dump() + "\n"));
    auto r = booting_record(home, kWide);
    ASSERT_EQ(r.state, "booting");
    ::kill(h.child.pid(), SIGKILL);
    h.child.wait(10s);
    ::kill(-r.processes.front().pid, SIGKILL);
    // Waits up to 2 s for the killed process to be gone. Were it still there, the next helper
    // might look while the display is ending and find something in between.
    for (int i = 0; i < 200 && simdevices::start_time(r.processes.front().pid) != 0; ++i) std::this_thread::sleep_for(10ms);
  }
  Helper next;
  EXPECT_EQ(next.call("describeDevice", {{"udid", kWide}})["result"]["state"], "shutdown");
  // Shutting down a device that never finished booting and has no display left still succeeds.
  EXPECT_EQ(next.call("shutdown", {{"udid", kWide}}, 20s)["result"]["state"], "shutdown");
}

TEST(TessdriveDevices, WithoutXvfbItStopsWithXcodeMissing) {
  DeviceHome home;
  ::morvalix::testing::TempDir empty;
  // Copied before PATH is changed, as the pointer from getenv need not survive the setenv. The
  // helper starts while PATH holds an empty folder, where no Xvfb can be found, and the old value
  // is put back as soon as the child has its own copy.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", empty.path.c_str(), 1);
  PipedChild child(::morvalix::testing::programs::tessdrive());
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(child.started());
  // The whole output is compared: one notification and nothing else, with no request having been
  // sent.
  EXPECT_EQ(child.read_lines(10s),
            std::vector<std::string>{R"({"jsonrpc":"2.0","method":"helperError","params":{"code":"xcode_missing"}})"});
  EXPECT_EQ(child.wait(10s), 1);
  const std::string err = child.stderr_text();
  // The newline in front requires at least one line of explanation before the bare code, and the
  // code has to be the last line.
  EXPECT_TRUE(err.ends_with("\nxcode_missing\n")) << err;
}

}  // namespace
}  // namespace morvalix::tessdrive::app
