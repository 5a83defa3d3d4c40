// The device routes through the real server and the real simulator helper
// beside it: a user's device set of two available phones and an
// unavailable one, booted as real X servers, driven and watched through
// tests/support/xprobe with each device's own display and cookie. The
// helper's stand-in plays the faults the real one makes only by accident.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/simdevices/simdevices.h"
#include "common/simframe/port.h"
#include "common/simframe/surface.h"
#include "tessdrive/testing/piped_child.h"
#include "tests/e2e/helpers.h"
#include "tests/support/patience.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace sfs = std::filesystem;

constexpr const char* kPhone = "6C1D2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* kOther = "0B1D2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* kOff = "FF1D2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// Parsing runs with exceptions off, so a body that is not JSON gives a discarded value instead of
// ending the test here.
json body(const testing::Response& r) { return json::parse(r.body, nullptr, false); }
// An object without "error" gives an empty string. value() needs an object, so a body of another
// shape throws and the test fails there.
std::string error_of(const testing::Response& r) { return body(r).value("error", ""); }

// The children of `parent` whose command name is `comm`.
std::vector<pid_t> children(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  // Parentage is read from /proc/<pid>/stat, whose start is "pid (comm) state ppid". Entries whose
  // name does not begin with a digit are not processes.
  for (const auto& e : sfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // A line read through the stream, which turns a process gone meanwhile
    // (ESRCH) into an empty line where a buffer iterator would throw.
    std::ifstream f(e.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    // The command name may itself hold brackets, so it runs from the first "(" to the last ")".
    // For "41 (a) b) S 7" that gives the name "a) b", and the text from close + 2 gives state S
    // and parent 7.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // A zombie has ended but keeps its entry until its parent reaps it. Counting it would make a
    // killed helper look alive.
    if (ppid == parent && state != "Z" && stat.substr(open + 1, close - open - 1) == comm) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (*testing::programs::tessdrive() == '\0' || *testing::programs::xprobe() == '\0') {
      GTEST_SKIP() << "no simulator helper in this build";
    }
    runtime = dir.path + "/runtime";
    home = dir.path + "/home";
    sfs::create_directories(runtime);
    sfs::create_directories(home);
    ::chmod(runtime.c_str(), 0700);
    // The view's end of a surface share lives in the same private folder.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime = old;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The cases read the device set, records and cookies under this path themselves, so it has to
    // be the folder the server keeps its data in.
    data = dir.path + "/morvalix";
  }
  void TearDown() override {
    if (saved_runtime) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    // No server is there when the case was skipped or failed before start(). The answers are
    // ignored, since many cases never booted these devices.
    if (s.proc) {
      for (const char* udid : {kPhone, kOther}) s.call("POST", std::string("/v1/devices/") + udid + "/shutdown");
    }
    // Whatever a failed case left booted: the device's processes outlive
    // any helper, each in a session of its own.
    for (const char* udid : {kPhone, kOther}) {
      for (const auto& p : simdevices::read_record(data, udid).processes) {
        // The start time guards against a pid that now belongs to some other process. The negative
        // pid signals the whole process group, and a pid of 0 must be kept out because kill(0)
        // would hit the test's own group.
        if (p.pid > 0 && simdevices::start_time(p.pid) == p.start_time) ::kill(-p.pid, SIGKILL);
      }
    }
  }

  // Takes raw text, not JSON, so that a case can also store a set that does not parse.
  void write_set(const std::string& text) {
    sfs::create_directories(simdevices::folder(data));
    std::ofstream(simdevices::folder(data) / "devices.json") << text;
  }
  // At scale 3 the 1179x2556 pixels are 393x852 points, which the size and touch checks rely on.
  // The third name holds "/" and ":" to try the naming of picture files.
  void write_fixture() {
    write_set(std::string(R"({"devices":[)") + R"({"udid":")" + kPhone +
              R"(","name":"Phone","width":1179,"height":2556,"scale":3},)" + R"({"udid":")" + kOff +
              R"(","name":"Off","width":1179,"height":2556,"scale":3,"available":false},)" + R"({"udid":")" +
              kOther + R"(","name":"a/b:c","width":1179,"height":2556,"scale":3}]})");
  }
  void start(testing::Env extra = {}) {
    testing::Env env{{"XDG_RUNTIME_DIR", runtime},
                     {"HOME", home},
                     {"MORVALIX_TESSDRIVE", testing::programs::tessdrive()}};
    // Entries of `extra` replace the defaults of the same name, which is how a case swaps in
    // another helper. A second start() uses the same folder, so what the first server stored is
    // still there.
    for (auto& [k, v] : extra) env[k] = v;
    s = testing::start_server(MORVALIX_SERVER_BIN, dir, env);
  }
  testing::Response post(const std::string& udid, const std::string& action, const std::string& b = "") {
    return s.call("POST", "/v1/devices/" + udid + "/" + action, b);
  }
  std::vector<pid_t> helpers(const std::string& comm = "tessdrive") { return children(s.proc->pid(), comm); }
  // The device's display and cookie, as a shell prefix for a client of it.
  std::string client_env(const char* udid) {
    // The state is read afresh on every call, because the display number is known only from the
    // record of a booted device.
    const auto record = simdevices::read_state(data, udid);
    return "DISPLAY=:" + std::to_string(record.display) +
           " XAUTHORITY=" + (simdevices::device_dir(data, udid) / "cookie").string() + " ";
  }
  int probe(const char* udid, const std::string& args) {
    // The result is the raw status of std::system, so 0 means that the shell ran and the probe
    // exited with 0. The probe's output is dropped.
    return std::system((client_env(udid) + testing::programs::xprobe() + " " + args + " >/dev/null").c_str());
  }

  testing::TempDir dir;
  std::string runtime, home, data;
  // Empty means the variable was not set, which TearDown must tell from one set to an empty
  // string: the first is unset again, the second restored.
  std::optional<std::string> saved_runtime;
  testing::StartedServer s;
};

// The root window's pointer and key events, as xprobe prints them.
struct Watch {
  // The shell and env both replace themselves by exec, so the child held here is xprobe itself and
  // not a shell around it.
  explicit Watch(const std::string& env)
      : child("/bin/sh", {"-c", "exec env " + env + testing::programs::xprobe() + " watch"}) {
    // Waiting for the ready line keeps input posted right after construction from being missed. A
    // constructor cannot use ASSERT, so a failure is recorded and the case goes on.
    EXPECT_EQ(child.read_line(10s).value_or(""), R"({"ready":true})");
  }
  // The next `n` events of the given types, as "<type> <detail>", with
  // " <x>,<y>" for the pointer's.
  std::vector<std::string> next(std::size_t n, const std::set<std::string>& types) {
    // Events of other types met on the way are consumed and lost to later calls. If no line comes
    // within 5 s the list is returned short, and the caller's comparison shows what is missing.
    std::vector<std::string> out;
    while (out.size() < n) {
      auto line = child.read_line(5s);
      if (!line) break;
      json e = json::parse(*line, nullptr, false);
      const std::string type = e.value("type", "");
      if (!types.contains(type)) continue;
      std::string seen = type + " " + std::to_string(e.value("detail", 0));
      if (!type.starts_with("key")) seen += " " + std::to_string(e.value("x", 0)) + "," + std::to_string(e.value("y", 0));
      out.push_back(seen);
    }
    return out;
  }
  tessdrive::testing::PipedChild child;
};

// The "device.changed" envelopes the stream has carried so far.
std::vector<json> device_events(Stream& stream, std::size_t at_least) {
  std::vector<json> out;
  const auto deadline = std::chrono::steady_clock::now() + testing::patient(20s);
  while (std::chrono::steady_clock::now() < deadline) {
    // The stream's text is gathered from its start and parsed again each round, so the list is
    // emptied first or events would be counted twice.
    out.clear();
    // JSON text holds this byte only in escaped form, so the search is not meant to succeed: it
    // just lets the stream gather input for 200 ms.
    const std::string text = stream.until("\x01", 200ms);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("data: ")) continue;
      // The six characters of "data: " are cut off. A line that has arrived only in part parses to
      // a discarded value, fails is_object() and is taken whole in a later round.
      json e = json::parse(line.substr(6), nullptr, false);
      if (e.is_object() && e.value("type", "") == "device.changed") out.push_back(e);
    }
    if (out.size() >= at_least) break;
  }
  return out;
}

TEST_F(Devices, AFreshMachineSeedsTheSetAndStartsNoHelperForTheReport) {
  start();
  auto setup = s.call("GET", "/v1/devices/setup");
  ASSERT_EQ(setup.status, 200) << setup.body;
  json report = body(setup)["ios"];
  EXPECT_EQ(report["ready"], true) << setup.body;
  std::vector<std::string> keys;
  for (const auto& c : report["checks"]) keys.push_back(c["key"]);
  // The order is part of what is checked: this case and the next one pick single checks by index,
  // 1 for the X server, 2 for the set and 3 for the helper.
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "x_server", "device_set", "helper"}));
  EXPECT_EQ(report["checks"][2]["detail"], "Compact Phone");
  EXPECT_EQ(report["checks"][3]["detail"], testing::programs::tessdrive());
  // This stands between the report and the device list, so it speaks for the report alone.
  EXPECT_TRUE(helpers().empty());

  auto list = s.call("GET", "/v1/devices");
  ASSERT_EQ(list.status, 200) << list.body;
  json devices = body(list)["devices"];
  ASSERT_EQ(devices.size(), 4u) << list.body;
  for (const auto& d : devices) {
    EXPECT_EQ(d["runtime"], "X11");
    EXPECT_EQ(d["state"], "shutdown");
  }
  struct stat st{};
  ASSERT_EQ(::stat((simdevices::folder(data) / "devices.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Devices, AMissingHelperToolOrSetIsReported) {
  write_fixture();
  start({{"MORVALIX_TESSDRIVE", dir.path + "/no-such-helper"}});
  json report = body(s.call("GET", "/v1/devices/setup"))["ios"];
  EXPECT_EQ(report["ready"], false);
  // The comparison is of the whole object, so a "detail" member beside the failed check would fail
  // it too.
  EXPECT_EQ(report["checks"][3], (json{{"key", "helper"}, {"ok", false}}));
  auto alone = s.call("GET", "/v1/devices");
  ASSERT_EQ(alone.status, 200) << alone.body;
  json devices = body(alone)["devices"];
  // The set has three devices; the unavailable one is left out even though no helper can be
  // started.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["udid"], kOther);
  EXPECT_EQ(devices[1]["udid"], kPhone);
  // The running server keeps the environment it was started with, so it has to end before another
  // one can be tried with a different PATH.
  s.proc->signal(SIGTERM);
  s.proc->wait(30s);

  // A PATH with every boot tool but the X server.
  const std::string bin = dir.path + "/bin";
  sfs::create_directories(bin);
  for (const char* tool : {"dbus-daemon", "xclip"}) {
    for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      if (sfs::exists(sfs::path(folder) / tool)) {
        sfs::create_symlink(sfs::path(folder) / tool, sfs::path(bin) / tool);
        // The first folder that has the tool is enough, and a second link of the same name would
        // throw.
        break;
      }
    }
  }
  start({{"PATH", bin}});
  report = body(s.call("GET", "/v1/devices/setup"))["ios"];
  // Only Xvfb is named, which shows that the two linked tools were found through the same PATH.
  EXPECT_EQ(report["checks"][1], (json{{"key", "x_server"}, {"ok", false}, {"detail", "missing: Xvfb"}}));
  auto none = s.call("GET", "/v1/devices");
  EXPECT_EQ(none.status, 409);
  // The error code is "xcode_missing" here too, although the tool that is missing is the X server.
  EXPECT_EQ(none.body, "{\"error\":\"xcode_missing\"}\n");
  EXPECT_TRUE(helpers().empty());
  s.proc->signal(SIGTERM);
  s.proc->wait(30s);

  // A set that does not parse is reported in two ways: listing the devices fails with 500, while
  // the setup report still answers and marks its third check as not ok.
  write_set("{not json");
  start();
  auto broken = s.call("GET", "/v1/devices");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(error_of(broken), "device_failed");
  EXPECT_EQ(body(s.call("GET", "/v1/devices/setup"))["ios"]["checks"][2]["ok"], false);
}

TEST_F(Devices, BootsRotatesPhotographsAndShutsDown) {
  write_fixture();
  start();
  // Opened before the first boot, so that all the changes counted at the end of the case pass
  // through it.
  Stream events(s);
  auto list = s.call("GET", "/v1/devices");
  ASSERT_EQ(list.status, 200) << list.body;
  json devices = body(list)["devices"];
  ASSERT_EQ(devices.size(), 2u) << list.body;
  EXPECT_EQ(devices[0]["udid"], kPhone);
  EXPECT_EQ(devices[1]["udid"], kOther);
  // An unavailable device answers as if it did not exist, with 404, while an id of the wrong form
  // is refused with 400.
  EXPECT_EQ(post(kOff, "detach").status, 404);
  EXPECT_EQ(post(kOff, "detach").body, "{\"error\":\"device_not_found\"}\n");
  EXPECT_EQ(post("not-a-uuid", "boot").body, "{\"error\":\"device_invalid\"}\n");
  EXPECT_EQ(post("not-a-uuid", "boot").status, 400);

  auto boot = post(kPhone, "boot");
  ASSERT_EQ(boot.status, 200) << boot.body;
  json d = body(boot);
  EXPECT_EQ(d["state"], "booted");
  EXPECT_EQ(d["runtime"], "X11");
  EXPECT_EQ(d["pixel_size"], (json{{"width", 1179}, {"height", 2556}}));
  EXPECT_EQ(d["point_size"], (json{{"width", 393}, {"height", 852}}));
  // The probe connects to the display directly, so a server that merely claims "booted" would not
  // pass.
  EXPECT_EQ(probe(kPhone, "orientation"), 0) << "the device's X server is not up";

  // Turning and pictures take the helper's session on the device.
  std::uint32_t port = 0;
  // The receiver must be checked in before the attach, which is refused with 409 when nobody holds
  // the service name.
  ASSERT_EQ(simframe::sim_checkin("morvalix.turn-view", &port), simframe::KERN_SUCCESS);
  ASSERT_EQ(post(kPhone, "attach", R"({"service_name":"morvalix.turn-view"})").status, 200);
  auto rotated = post(kPhone, "rotate", R"({"orientation":"landscape_left"})");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  // Turning swaps the size in points from 393x852 to 852x393, while the size in pixels stays that
  // of the upright panel.
  EXPECT_EQ(body(rotated)["point_size"], (json{{"width", 852}, {"height", 393}}));
  EXPECT_EQ(body(rotated)["pixel_size"], (json{{"width", 1179}, {"height", 2556}}));
  EXPECT_EQ(post(kPhone, "rotate", R"({"orientation":"sideways"})").status, 400);
  // Turned back so that the pictures are taken upright. The refused "sideways" turn is not among
  // the changes counted at the end, these two good ones are.
  ASSERT_EQ(post(kPhone, "rotate", R"({"orientation":"portrait"})").status, 200);

  auto png = s.call("GET", std::string("/v1/devices/") + kPhone + "/screenshot.png");
  ASSERT_EQ(png.status, 200) << png.body;
  EXPECT_EQ(png.header("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(png.header("Content-Type").value_or(""), "image/png");
  ASSERT_GT(png.body.size(), 24u);
  EXPECT_EQ(png.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // A PNG has its width at byte 16 and its height at byte 20, after the 8-byte signature and the
  // length and type of the first chunk. Both are big-endian: 00 00 04 9B is 4 * 256 + 155 = 1179.
  auto be32 = [&](std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(png.body.data() + at);
    return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  };
  EXPECT_EQ(be32(16), 1179);
  EXPECT_EQ(be32(20), 2556);

  auto first = post(kPhone, "screenshot");
  auto second = post(kPhone, "screenshot");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  const sfs::path a = body(first)["path"].get<std::string>(), b = body(second)["path"].get<std::string>();
  EXPECT_EQ(a.parent_path(), sfs::path(home) / "Desktop");
  const std::regex stamp(R"(Phone \d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2}( 2)?\.png)");
  EXPECT_TRUE(std::regex_match(a.filename().string(), stamp)) << a;
  EXPECT_TRUE(std::regex_match(b.filename().string(), stamp)) << b;
  // Within one second the second takes " 2"; across a second boundary both are plain.
  if (a.stem().string().substr(0, 25) == b.stem().string().substr(0, 25)) {
    // The 25 characters compared are "Phone " (6), the date (10), a space and the time (8), so
    // equal prefixes mean the same second.
    EXPECT_EQ(b.filename().string(), a.stem().string() + " 2.png");
  }
  EXPECT_EQ(read_file(a).substr(0, 8), "\x89PNG\r\n\x1a\n");
  struct stat st{};
  ASSERT_EQ(::stat((sfs::path(home) / "Desktop").c_str(), &st), 0);
  // SetUp made the home folder empty, so Desktop was created by the screenshot call, and its mode
  // is the server's doing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(post(kPhone, "detach").status, 200);

  // The unsafe name is kept inside the folder.
  ASSERT_EQ(post(kOther, "boot").status, 200);
  ASSERT_EQ(post(kOther, "attach", R"({"service_name":"morvalix.turn-view"})").status, 200);
  auto odd = post(kOther, "screenshot");
  ASSERT_EQ(odd.status, 200) << odd.body;
  const sfs::path o = body(odd)["path"].get<std::string>();
  EXPECT_EQ(o.parent_path(), sfs::path(home) / "Desktop");
  // Both "/" and ":" become "_". Left as it was, the "/" would have put the picture in a subfolder
  // "a".
  EXPECT_TRUE(o.filename().string().starts_with("a_b_c ")) << o;

  simframe::sim_destroy_port(port);
  auto down = post(kPhone, "shutdown");
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(body(down)["state"], "shutdown");

  // boot, attach, two rotations, detach and shutdown of one device, boot and attach of the other.
  auto changes = device_events(events, 8);
  ASSERT_GE(changes.size(), 8u);
  std::set<std::string> ids;
  for (const auto& e : changes) {
    ids.insert(e["event_id"].get<std::string>());
    EXPECT_TRUE(e["event_id"].get<std::string>().starts_with("device:"));
    EXPECT_TRUE(e["payload"] == (json{{"udid", kPhone}}) || e["payload"] == (json{{"udid", kOther}})) << e.dump();
  }
  // A set drops duplicates, so equal sizes mean that no event id was used twice.
  EXPECT_EQ(ids.size(), changes.size());
}

TEST_F(Devices, AttachesDrivesAndOutlivesItsHelper) {
  write_fixture();
  start();
  ASSERT_EQ(post(kPhone, "boot").status, 200);
  // The pid is kept because the attach answer must name it, the surface must come from it, and it
  // is the process killed further down.
  const std::vector<pid_t> helper = helpers();
  ASSERT_EQ(helper.size(), 1u);

  const std::string name = "morvalix.test-view";
  std::uint32_t port = 0;
  ASSERT_EQ(simframe::sim_checkin(name.c_str(), &port), simframe::KERN_SUCCESS);
  auto attached = post(kPhone, "attach", json{{"service_name", name}}.dump());
  ASSERT_EQ(attached.status, 200) << attached.body;
  EXPECT_EQ(body(attached)["device"]["attached"], true);
  EXPECT_EQ(body(attached)["helper_pid"], helper[0]);
  // The first message that arrives carries the surface.
  std::shared_ptr<simframe::Surface> surface;
  simframe::kern_return_t status = simframe::MACH_RCV_TIMED_OUT;
  // Only a timeout is tried again, at most ten times. Success or another error ends the loop, and
  // the assertion below then shows which it was.
  for (int i = 0; i < 10 && status == simframe::MACH_RCV_TIMED_OUT; ++i) {
    simframe::sim_frame f;
    surface = simframe::sim_receive(port, helper[0], &f, &status);
  }
  ASSERT_EQ(status, simframe::KERN_SUCCESS);
  ASSERT_TRUE(surface);
  EXPECT_EQ(surface->width(), 1179u);
  EXPECT_EQ(surface->height(), 2556u);
  simframe::sim_destroy_port(port);
  EXPECT_EQ(post(kPhone, "attach", json{{"service_name", std::string(128, 'a')}}.dump()).status, 400);

  Watch watch(client_env(kPhone));
  const std::set<std::string> buttons{"button_press", "button_release"};
  // Builds one input body with a touch event for each phase, all at the same place. The position
  // is in points, not pixels.
  auto touches = [](std::initializer_list<const char*> phases, double x, double y) {
    json events = json::array();
    for (const char* p : phases) events.push_back({{"type", "touch"}, {"phase", p}, {"x", x}, {"y", y}});
    return json{{"events", events}}.dump();
  };
  auto input = post(kPhone, "input", touches({"down", "up"}, 10, 20));
  ASSERT_EQ(input.status, 200) << input.body;
  EXPECT_EQ(input.body, "{\"ok\":true}\n");
  // Points are multiplied by the scale of 3 on their way to the X server: 10,20 arrives as 30,60.
  EXPECT_EQ(watch.next(2, buttons), (std::vector<std::string>{"button_press 1 30,60", "button_release 1 30,60"}));

  const std::set<std::string> keys{"key_press", "key_release"};
  ASSERT_EQ(post(kPhone, "input", R"({"events":[{"type":"text","text":"Hi"}]})").status, 200);
  // Shift_L 50, h 43, i 31 under the evdev keymap.
  EXPECT_EQ(watch.next(6, keys), (std::vector<std::string>{"key_press 50", "key_press 43", "key_release 43",
                                                           "key_release 50", "key_press 31", "key_release 31"}));

  // Refusals: the batch's size, a bad third event after two sent, a member
  // an event or a body does not have.
  json many = json::array();
  for (int i = 0; i < 65; ++i) many.push_back({{"type", "touch"}, {"phase", "move"}, {"x", 1}, {"y", 1}});
  EXPECT_EQ(post(kPhone, "input", json{{"events", many}}.dump()).body, "{\"error\":\"device_invalid\"}\n");
  EXPECT_EQ(post(kPhone, "input", R"({"events":[]})").status, 400);
  auto third = post(kPhone, "input",
                    R"({"events":[{"type":"touch","phase":"down","x":5,"y":5},)"
                    R"({"type":"touch","phase":"up","x":5,"y":5},{"type":"touch","phase":"down","x":-1,"y":5}]})");
  EXPECT_EQ(third.status, 400);
  // The index counts from 0, so 2 is the third event, the one with x = -1.
  EXPECT_EQ(third.body, "{\"error\":\"device_invalid\",\"index\":2}\n");
  // The two good events before the bad one were really sent, at 5 * 3 = 15. Reading them here also
  // keeps them out of the later checks.
  EXPECT_EQ(watch.next(2, buttons), (std::vector<std::string>{"button_press 1 15,15", "button_release 1 15,15"}));
  EXPECT_EQ(post(kPhone, "input", R"({"events":[{"type":"text","text":"a","x":1}]})").body,
            "{\"error\":\"device_invalid\"}\n");
  EXPECT_EQ(post(kPhone, "button", R"({"button":"home","extra":1})").body, "{\"error\":\"device_invalid\"}\n");
  EXPECT_EQ(post(kPhone, "button", R"({"button":"home"})").body, "{\"ok\":true}\n");

  // A touch left down is lifted before the detach.
  ASSERT_EQ(post(kPhone, "input", touches({"down"}, 100, 200)).status, 200);
  // The press is read before the detach, so that the next button event can only be the release
  // that the detach sends, at the last position of the touch.
  EXPECT_EQ(watch.next(1, buttons), (std::vector<std::string>{"button_press 1 300,600"}));
  auto detached = post(kPhone, "detach");
  ASSERT_EQ(detached.status, 200) << detached.body;
  EXPECT_EQ(body(detached)["attached"], false);
  EXPECT_EQ(watch.next(1, buttons), (std::vector<std::string>{"button_release 1 300,600"}));

  // No receiver for the share: refused and detached again.
  auto lonely = post(kPhone, "attach", json{{"service_name", "morvalix.nobody"}}.dump());
  EXPECT_EQ(lonely.status, 409);
  EXPECT_EQ(error_of(lonely), "surface_unavailable");
  auto list = body(s.call("GET", "/v1/devices"))["devices"];
  ASSERT_FALSE(list.empty());
  // A refused attach must leave nothing behind, so the device is listed as not attached.
  EXPECT_EQ(list[0]["attached"], false);

  // A helper killed under a held touch: the next helper has no session, so
  // the lift answers "not_attached" and the detach goes on.
  ASSERT_EQ(simframe::sim_checkin(name.c_str(), &port), simframe::KERN_SUCCESS);
  ASSERT_EQ(post(kPhone, "attach", json{{"service_name", name}}.dump()).status, 200);
  ASSERT_EQ(post(kPhone, "input", touches({"down"}, 1, 1)).status, 200);
  ::kill(helper[0], SIGKILL);
  ASSERT_TRUE(eventually([&] { return testing::process_ended(helper[0]); }, 5s));
  // The client declares it dead once its output is read to the end; a call
  // before that fails with the dead process ("device_failed").
  std::this_thread::sleep_for(1500ms);
  auto after_kill = post(kPhone, "detach");
  EXPECT_EQ(after_kill.status, 200) << after_kill.body;
  // The device outlives the helper that booted it: its X server is a process of its own, and a new
  // helper finds it still booted.
  EXPECT_EQ(body(after_kill)["state"], "booted");

  // A stopped X server: the session's sends fail, and it answers again once it runs.
  auto next = helpers();
  // Exactly one helper has taken the place of the killed one. Its pid is needed again when the
  // server stops.
  ASSERT_EQ(next.size(), 1u);
  ASSERT_EQ(post(kPhone, "attach", json{{"service_name", name}}.dump()).status, 200);
  // The X server is the first process in the device's record; at() throws if the record is empty.
  const auto x = simdevices::read_state(data, kPhone).processes.at(0).pid;
  ::kill(x, SIGSTOP);
  // The stopped process still exists and keeps its socket open, so this tries a server that does
  // not answer, not one that is gone. SIGCONT follows before the checks, and the detach after it
  // needs a running server.
  auto stopped = post(kPhone, "input", touches({"down", "up"}, 1, 1));
  ::kill(x, SIGCONT);
  EXPECT_EQ(stopped.status, 409) << stopped.body;
  EXPECT_EQ(error_of(stopped), "hid_unavailable");
  auto resumed = post(kPhone, "detach");
  EXPECT_EQ(resumed.status, 200) << resumed.body;
  simframe::sim_destroy_port(port);

  // The server's stop ends its helper; the device stays booted for the next one.
  s.proc->signal(SIGTERM);
  ASSERT_TRUE(s.proc->wait(30s));
  EXPECT_TRUE(eventually([&] { return testing::process_ended(next[0]); }, 1s));
  start();
  auto again = s.call("GET", "/v1/devices");
  ASSERT_EQ(again.status, 200) << again.body;
  // The new server starts no device here. It reports the first one as booted from what the earlier
  // server and helper left.
  EXPECT_EQ(body(again)["devices"][0]["state"], "booted");
}

TEST_F(Devices, ProjectsKeepTheirDevice) {
  start();
  sfs::create_directories(dir.path + "/app");
  auto project = s.call("POST", "/v1/projects", json{{"name", "app"}, {"path", dir.path + "/app"}}.dump());
  ASSERT_TRUE(project.status == 200 || project.status == 201) << project.body;
  const std::string id = body(project)["id"];
  const std::string target = "/v1/projects/" + id + "/device";
  // A project without a device answers with null and not with an error, the same answer as after
  // the device has been cleared.
  EXPECT_EQ(s.call("GET", target).body, "{\"udid\":null}\n");
  auto set = s.call("PUT", target, json{{"udid", kPhone}}.dump());
  EXPECT_EQ(set.body, std::string("{\"udid\":\"") + kPhone + "\"}\n");
  EXPECT_EQ(s.call("GET", target).body, set.body);
  EXPECT_EQ(s.call("PUT", target, R"({"udid":null})").body, "{\"udid\":null}\n");
  EXPECT_EQ(s.call("GET", target).body, "{\"udid\":null}\n");
  // In turn: no member, a number, a malformed id, an extra member, an empty body and two JSON
  // values. Clearing takes an explicit null, so "{}" is refused.
  for (const char* bad : {"{}", R"({"udid":5})", R"({"udid":"x"})", R"({"udid":null,"more":1})", "", "{} {}"}) {
    auto r = s.call("PUT", target, bad, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"device_invalid\"}\n") << bad;
  }
  auto unknown = s.call("PUT", "/v1/projects/nope/device", json{{"udid", kPhone}}.dump());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"project_not_found\"}\n");
  EXPECT_EQ(s.call("GET", "/v1/projects/nope/device").status, 404);
  ASSERT_LT(s.call("DELETE", "/v1/projects/" + id).status, 300);
  // Once the project is deleted its device route answers as for a project that never existed.
  EXPECT_EQ(s.call("GET", target).body, "{\"error\":\"project_not_found\"}\n");
}

// The stand-in, with a log of every request line it read.
class StandinDevices : public Devices {
 protected:
  void start_standin(json script) {
    log = dir.path + "/helper.log";
    script["log"] = log;
    std::ofstream(dir.path + "/script.json") << script.dump();
    write_fixture();
    start({{"MORVALIX_TESSDRIVE", testing::programs::helper_standin()},
           {"MORVALIX_HELPER_SCRIPT", dir.path + "/script.json"}});
  }
  // Each line begins with the pid of the process that wrote it and a tab, so one log can hold
  // several helpers in turn.
  std::string log;
};

TEST_F(StandinDevices, AShareFromAnotherProcessIsRolledBack) {
  start_standin({{"surface_pid", "other"}});
  auto r = post(kPhone, "attach", R"({"service_name":"morvalix.view"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"device_failed\"}\n");
  const std::string lines = read_file(log);
  const auto share = lines.find("\"startSurfaceShare\"");
  ASSERT_NE(share, std::string::npos) << lines;
  // The search begins at the share request, so a detach logged before it would not count as the
  // rollback.
  EXPECT_NE(lines.find("\"detach\"", share), std::string::npos) << lines;
}

TEST_F(StandinDevices, ThePictureAnswersBesideASlowBootAndADeadHelperIsReplaced) {
  // Requests 1 and 2 are the handshake and the held boot; answering the
  // third, the picture, the helper dies with the boot unanswered.
  start_standin({{"delays_ms", {{"boot", 5000}}}, {"exit_after", 3}});
  // The call blocks until the boot is answered, so it runs on a thread of its own while the
  // picture is asked for.
  auto boot = std::async(std::launch::async, [&] { return post(kPhone, "boot"); });
  // The boot must have reached the helper before the picture is requested, or the two could swap
  // places in the count that decides when the helper exits.
  ASSERT_TRUE(eventually([&] { return read_file(log).find("\"boot\"") != std::string::npos; }, 10s));
  const auto began = std::chrono::steady_clock::now();
  auto png = s.call("GET", std::string("/v1/devices/") + kPhone + "/screenshot.png");
  EXPECT_EQ(png.status, 200) << png.body;
  // The boot is held for 5 s, so an answer within 4 s cannot have waited behind it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  auto booted = boot.get();
  // The helper died with the boot unanswered, so the waiting call fails instead of hanging.
  EXPECT_EQ(booted.status, 500);
  EXPECT_EQ(booted.body, "{\"error\":\"device_failed\"}\n");

  // This call comes after the helper's death, so it needs a new one. The log must then show two
  // different pids, the dead helper's and its successor's.
  EXPECT_EQ(s.call("GET", "/v1/devices").status, 200);
  std::set<std::string> pids;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) pids.insert(line.substr(0, line.find('\t')));
  EXPECT_EQ(pids.size(), 2u) << read_file(log);
}

}  // namespace
}  // namespace morvalix::e2e
