#include "server/internal/device/service.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

namespace morvalix::device {
namespace {

namespace fsys = std::filesystem;
using model::code_of;

constexpr const char* kA = "6C1D2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* kB = "0A1D2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* kOff = "FFFD2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
const Context kCtx = Context::Background();
constexpr unsigned char kPNG[] = {137, 80, 78, 71, 13, 10, 26, 10, 'x'};

struct Folder {
  fsys::path path;
  Folder() {
    std::string t = (fsys::temp_directory_path() / "device-service-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Folder() {
    std::error_code ec;
    fsys::remove_all(path, ec);
  }
};

json::Ordered description(const std::string& udid, const std::string& name = "Phone",
                          const std::string& orientation = "portrait") {
  return json::Ordered{{"udid", udid},          {"name", name},  {"state", "Booted"},
                       {"pixelSize", {{"width", 1179}, {"height", 2556}}},
                       {"pointSize", {{"width", 393}, {"height", 852}}},
                       {"scale", 3},            {"orientation", orientation}, {"attached", false}};
}

// The helper as a script: every call is recorded as "method" or
// "touch:<phase>"; `errors` answers a method (or "touch:<phase>") with a
// code, once per entry in the list.
class FakeRPC final : public RPC, public Notifications {
 public:
  Result<void> Call(const Context&, std::string_view method, const json::Value& params,
                    const helper::ResultSink& sink) override {
    std::string name(method);
    if (method == "touch") name += ":" + params.value("phase", std::string());
    std::string code;
    {
      std::lock_guard lock(mu);
      calls.push_back(name);
      for (const auto& key : {name, std::string(method)}) {
        auto it = errors.find(key);
        if (it != errors.end() && !it->second.empty()) {
          code = it->second.front();
          it->second.erase(it->second.begin());
          break;
        }
      }
    }
    if (!code.empty()) return fail(model::make_error(code));
    json::Ordered result = json::Ordered{{"ok", true}};
    const std::string udid = params.value("udid", std::string());
    if (method == "listDevices") {
      result = json::Ordered::array({description(kB), description(kOff), description(kA)});
    } else if (method == "rotate") {
      result = description(udid, "Phone", params.value("orientation", std::string()));
    } else if (method == "startSurfaceShare") {
      result = json::Ordered{{"pid", share_pid}};
    } else if (method == "screenshot") {
      std::ofstream(params.value("path", std::string()), std::ios::binary)
          .write(reinterpret_cast<const char*>(kPNG), png_bytes);
      std::lock_guard lock(mu);
      shot_dirs.push_back(fsys::path(params.value("path", std::string())).parent_path());
    } else if (method != "key" && method != "text" && method != "paste" && method != "touch" && method != "button") {
      result = description(udid, name_of);
    }
    if (sink) return sink(&result);
    return {};
  }
  Result<helper::Hello> Hello(const Context&) override { return helper::Hello{1, 4242, {}}; }
  helper::Subscription Subscribe() override {
    return {queue, [q = queue] { q->close(); }};
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, std::vector<std::string>> errors;
  std::int64_t share_pid = 4242;
  std::string name_of = "Phone";
  std::streamsize png_bytes = sizeof kPNG;
  std::vector<fsys::path> shot_dirs;
  std::shared_ptr<helper::NotificationQueue> queue = std::make_shared<helper::NotificationQueue>();
};

class DeviceService : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directories(simdevices::folder(data.path));
    std::ofstream(simdevices::folder(data.path) / "devices.json")
        << R"({"devices":[{"udid":")" << kA << R"(","name":"Phone","width":1179,"height":2556,"scale":3},)"
        << R"({"udid":")" << kB << R"(","name":"Other","width":1179,"height":2556,"scale":3},)"
        << R"({"udid":")" << kOff << R"(","name":"Off","width":10,"height":10,"scale":1,"available":false}]})";
    const char* path = std::getenv("PATH");
    Options o;
    o.RPC = rpc;
    o.Devices = std::make_shared<const setup::Devices>(data.path, path ? path : "");
    o.FindHelper = [] { return Result<std::string>("/x/tessdrive"); };
    o.Desktop = data.path / "Desktop";
    o.TempDir = data.path;
    o.Now = [] { return std::chrono::system_clock::from_time_t(1767060568); };
    o.Changed = [this](const std::string& udid) {
      std::lock_guard lock(rpc->mu);
      changes.push_back(udid);
    };
    svc = std::make_unique<Service>(std::move(o));
  }
  static model::InputEvent touch(const char* phase, double x = 10, double y = 20) {
    model::InputEvent e;
    e.Type = "touch";
    e.Phase = phase;
    e.X = x;
    e.Y = y;
    return e;
  }

  Folder data;
  std::shared_ptr<FakeRPC> rpc = std::make_shared<FakeRPC>();
  std::vector<std::string> changes;
  std::unique_ptr<Service> svc;
};

TEST(DeviceIds, ValidUDIDAndSafeNames) {
  EXPECT_TRUE(ValidUDID(kA));
  EXPECT_TRUE(ValidUDID("6c1d2a3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
  for (const char* bad : {"", "6C1D2A3B4E5F4A6B8C7D9E0F1A2B3C4D", "6C1D2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4", "6C1D2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4DD",
                          "6C1D2A3B_4E5F-4A6B-8C7D-9E0F1A2B3C4D", "6C1D2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4G"}) {
    EXPECT_FALSE(ValidUDID(bad)) << bad;
  }
  EXPECT_EQ(safe_name("a/b:c\\d\te\x01"), "a_b_c_d_e_");
  EXPECT_EQ(safe_name("../x"), ".._x");
}

TEST_F(DeviceService, ListKeepsTheHelpersOrderOfInventoryDevices) {
  auto list = svc->List(kCtx);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].UDID, kB);
  EXPECT_EQ((*list)[1].UDID, kA);
  EXPECT_EQ((*list)[1].Runtime, "X11");
  EXPECT_EQ((*list)[1].State, "booted");
  EXPECT_EQ((*list)[1].PixelSize, (model::Size{1179, 2556}));

  rpc->errors["listDevices"] = {"helper_missing"};
  auto alone = svc->List(kCtx);
  ASSERT_TRUE(alone);
  ASSERT_EQ(alone->size(), 2u);
  EXPECT_EQ((*alone)[0].UDID, kB);
  EXPECT_EQ((*alone)[0].State, "shutdown");
  EXPECT_EQ((*alone)[0].Scale, 0);

  rpc->errors["listDevices"] = {"operation_failed"};
  EXPECT_EQ(code_of(svc->List(kCtx).error()), "operation_failed");

  auto off = svc->Boot(kCtx, kOff);
  ASSERT_FALSE(off);
  EXPECT_EQ(code_of(off.error()), model::kNotFound);
  EXPECT_EQ(code_of(svc->Boot(kCtx, "nope").error()), model::kInvalid);
}

TEST_F(DeviceService, HeldTouchIsLiftedBeforeDetachAndShutdown) {
  ASSERT_TRUE(svc->Input(kCtx, kA, {touch("down")}));
  rpc->take();
  ASSERT_TRUE(svc->Detach(kCtx, kA));
  EXPECT_EQ(rpc->take(), (std::vector<std::string>{"touch:up", "detach", "describeDevice"}));
  ASSERT_TRUE(svc->Shutdown(kCtx, kA));
  EXPECT_EQ(rpc->take(), (std::vector<std::string>{"shutdown"}));

  // A device that is gone or detached clears the touch; the detach goes on.
  ASSERT_TRUE(svc->Input(kCtx, kA, {touch("down"), touch("move", 30, 40)}));
  rpc->errors["touch:up"] = {"not_attached"};
  rpc->take();
  ASSERT_TRUE(svc->Detach(kCtx, kA));
  EXPECT_EQ(rpc->take(), (std::vector<std::string>{"touch:up", "detach", "describeDevice"}));

  // After "hid_unavailable" the first detach fails, the second detaches.
  ASSERT_TRUE(svc->Input(kCtx, kA, {touch("down")}));
  rpc->errors["touch:up"] = {"hid_unavailable"};
  rpc->take();
  auto first = svc->Detach(kCtx, kA);
  ASSERT_FALSE(first);
  EXPECT_EQ(code_of(first.error()), model::kHidUnavailable);
  ASSERT_TRUE(svc->Detach(kCtx, kA));
  EXPECT_EQ(rpc->take(), (std::vector<std::string>{"touch:up", "detach", "describeDevice"}));
  EXPECT_EQ(changes, (std::vector<std::string>{kA, kA, kA, kA}));
}

TEST_F(DeviceService, InputStopsAtTheFailedEvent) {
  rpc->errors["text"] = {"unsupported_text"};
  model::InputEvent text;
  text.Type = "text";
  text.Text = "Hi";
  auto r = svc->Input(kCtx, kA, {touch("down"), text, touch("up")});
  ASSERT_FALSE(r);
  const auto* in = r.error().detail<model::InputError>();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->Index, 1);
  EXPECT_EQ(code_of(r.error()), "unsupported_text");
  EXPECT_EQ(rpc->take(), (std::vector<std::string>{"touch:down", "text"}));

  auto bad = svc->Input(kCtx, kA, {touch("up"), touch("up"), touch("down", -1, 0)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail<model::InputError>()->Index, 2);
  EXPECT_EQ(code_of(bad.error()), model::kInvalid);
  EXPECT_EQ(rpc->take(), (std::vector<std::string>{"touch:up", "touch:up"}));

  EXPECT_EQ(code_of(svc->Input(kCtx, kA, {}).error()), model::kInvalid);
  EXPECT_EQ(code_of(svc->Input(kCtx, kA, std::vector<model::InputEvent>(65, touch("up"))).error()), model::kInvalid);
  EXPECT_EQ(code_of(svc->Button(kCtx, kA, "menu").error()), model::kInvalid);
  EXPECT_EQ(code_of(svc->Rotate(kCtx, kA, "sideways").error()), model::kInvalid);
  EXPECT_TRUE(rpc->take().empty());
  EXPECT_TRUE(changes.empty());
}

TEST_F(DeviceService, AttachRollsBackAShareOfAnotherProcess) {
  auto ok = svc->Attach(kCtx, kA, "morvalix.sim-1");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->HelperPID, 4242);
  EXPECT_EQ(rpc->take(), (std::vector<std::string>{"attach", "startSurfaceShare"}));

  rpc->share_pid = 99;
  auto other = svc->Attach(kCtx, kA, "morvalix.sim-1");
  ASSERT_FALSE(other);
  EXPECT_EQ(code_of(other.error()), model::kFailed);
  EXPECT_EQ(rpc->take(), (std::vector<std::string>{"attach", "startSurfaceShare", "detach"}));

  rpc->errors["startSurfaceShare"] = {"surface_unavailable"};
  auto gone = svc->Attach(kCtx, kA, "morvalix.sim-1");
  EXPECT_EQ(code_of(gone.error()), "surface_unavailable");
  EXPECT_EQ(rpc->take(), (std::vector<std::string>{"attach", "startSurfaceShare", "detach"}));

  for (const std::string& bad : {std::string(), std::string(128, 'a'), std::string("a/b"), std::string("a b")}) {
    EXPECT_EQ(code_of(svc->Attach(kCtx, kA, bad).error()), model::kInvalid) << bad;
  }
  rpc->share_pid = 4242;
  EXPECT_TRUE(svc->Attach(kCtx, kA, std::string(127, 'a')));
  EXPECT_EQ(changes.size(), 4u);
}

TEST_F(DeviceService, ScreenshotsTakeFreeNamesInThePrivateDesktop) {
  auto first = svc->Screenshot(kCtx, kA);
  ASSERT_TRUE(first) << first.error().message();
  auto second = svc->Screenshot(kCtx, kA);
  ASSERT_TRUE(second);
  const fsys::path desktop = data.path / "Desktop";
  // The clock is fixed; the name is local time.
  const std::time_t t = 1767060568;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H.%M.%S", &tm);
  EXPECT_EQ(fsys::path(*first), desktop / (std::string("Phone ") + when + ".png"));
  EXPECT_EQ(fsys::path(*second), desktop / (std::string("Phone ") + when + " 2.png"));
  struct stat st{};
  ASSERT_EQ(::stat(desktop.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof kPNG));

  rpc->name_of = "a/b:c";
  auto odd = svc->Screenshot(kCtx, kA);
  ASSERT_TRUE(odd);
  EXPECT_EQ(fsys::path(*odd).filename(), std::string("a_b_c ") + when + ".png");

  // A planted link is taken as a used name, never followed.
  fsys::create_symlink(data.path / "elsewhere", desktop / (std::string("a_b_c ") + when + " 2.png"));
  auto past = svc->Screenshot(kCtx, kA);
  ASSERT_TRUE(past);
  EXPECT_EQ(fsys::path(*past).filename(), std::string("a_b_c ") + when + " 3.png");
  EXPECT_FALSE(fsys::exists(data.path / "elsewhere"));

  rpc->png_bytes = 4;
  EXPECT_EQ(code_of(svc->PNG(kCtx, kA).error()), model::kFailed);
  rpc->png_bytes = sizeof kPNG;
  auto png = svc->PNG(kCtx, kA);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->size(), sizeof kPNG);
  ASSERT_FALSE(rpc->shot_dirs.empty());
  for (const auto& dir : rpc->shot_dirs) {
    EXPECT_EQ(dir.filename().string().rfind("hk-device-png-", 0), 0u) << dir;
    EXPECT_FALSE(fsys::exists(dir)) << dir;
  }
  EXPECT_EQ(code_of(svc->PNG(kCtx, "x").error()), model::kInvalid);
}

TEST_F(DeviceService, ObservedNotificationsReportTheirDevice) {
  svc->Observe(kCtx, *rpc);
  auto note = [](const char* method, json::Ordered params) { return helper::Notification{method, std::move(params)}; };
  rpc->queue->offer(note("helperError", {{"code", "not_ready"}}));
  rpc->queue->offer(note("surfaceChanged", {{"udid", kA}, {"sequence", 3}}));
  rpc->queue->offer(note("deviceStateChanged", {{"udid", 7}}));
  rpc->queue->offer(note("helperError", {{"udid", kB}, {"code", "surface_unavailable"}}));
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(rpc->mu);
      if (changes.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rpc->queue->close();
  svc.reset();
  EXPECT_EQ(changes, (std::vector<std::string>{kA, kB}));
}

TEST_F(DeviceService, SetupNamesTheMachinesChecks) {
  auto report = svc->Setup(kCtx);
  ASSERT_EQ(report.IOS.Checks.size(), 4u);
  EXPECT_EQ(report.IOS.Checks[2].Detail, "Phone");
  EXPECT_EQ(report.IOS.Checks[3].Detail, "/x/tessdrive");
}

}  // namespace
}  // namespace morvalix::device
