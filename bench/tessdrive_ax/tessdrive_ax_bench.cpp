// How long "accessibilityTree" takes for the demo app's screen of 1,000
// labels on a booted device, against a bare GDBus walk making the same calls
// on the same accessibility bus, in the same run. The helper should take at
// most 1.5 times as long.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/tessdrive_device.h"
#include "common/simdevices/simdevices.h"
#include "tessdrive/testing/piped_child.h"

namespace {

using morvalix::bench::tessdrive_call;
using morvalix::tessdrive::testing::PipedChild;
using namespace std::chrono_literals;
namespace simdevices = morvalix::simdevices;
using nlohmann::json;

constexpr const char* kUdid = morvalix::bench::kTessdriveUdid;
constexpr int kWidgets = 1000;

// Filled by main, set_up and find_app before the benchmarks run, and global because a registered
// benchmark function receives only its state. helper points to an object inside main's inner block
// and must not be used after that block. next_id is raised before each use, so the first request
// is 11, clear of the ids 1 to 4 in set_up.
struct Device {
  std::filesystem::path data;
  PipedChild* helper = nullptr;
  std::string a11y_address;
  std::string app_name;  // the app's unique name on the accessibility bus
  bool ready = false;
  int next_id = 10;
};
Device device;

// Counts every node with its descendants: a root with two leaves gives 1 + 1 + 1 = 3. The lookup
// on a const node cannot add a missing key, so each node must carry "children", even if empty.
std::size_t count(const json& nodes) {
  std::size_t n = 0;
  for (const auto& node : nodes) n += 1 + count(node["children"]);
  return n;
}

// A new connection to the message bus at `address`; null when it cannot be made.
GDBusConnection* connect_bus(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Blocks until the reply, for at most 5 seconds. Returns null on an error, a timeout or a reply of
// another type than `reply`; otherwise the caller owns the result and must unref it. A floating
// `args` is consumed by the call. The service must already be running, as the flag forbids
// starting it.
GVariant* sync(GDBusConnection* c, const std::string& name, const char* path, const char* iface, const char* method,
               GVariant* args, const char* reply) {
  return g_dbus_connection_call_sync(c, name.c_str(), path, iface, method, args, G_VARIANT_TYPE(reply),
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
}

// The helper's calls for one element, nothing more; the number of elements.
std::size_t walk(GDBusConnection* c, const std::string& name, const std::string& path) {
  const char* acc = "org.a11y.atspi.Accessible";
  GVariant* role = sync(c, name, path.c_str(), acc, "GetRoleName", nullptr, "(s)");
  // An element that does not answer, such as one that has just gone, counts as 0 and its branch
  // ends here.
  if (role == nullptr) return 0;
  const char* r = nullptr;
  g_variant_get(role, "(&s)", &r);
  // "&s" only borrows the text inside the reply, so it is copied before the unref.
  const std::string role_name = r;
  g_variant_unref(role);
  // The values are dropped, as only the cost of fetching them matters. An element without text
  // takes six round trips one after another (role, two properties, state, extents, children), so
  // 1,000 of them take 6,000.
  for (const char* key : {"Name", "AccessibleId"}) {
    if (GVariant* v = sync(c, name, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", acc, key), "(v)")) {
      g_variant_unref(v);
    }
  }
  if (GVariant* v = sync(c, name, path.c_str(), acc, "GetState", nullptr, "(au)")) g_variant_unref(v);
  if (GVariant* v = sync(c, name, path.c_str(), "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u),
                         "((iiii))")) {
    g_variant_unref(v);
  }
  // Only text roles get this seventh call; the end offset -1 asks for the text up to its end.
  if (role_name == "text" || role_name == "password text") {
    if (GVariant* v = sync(c, name, path.c_str(), "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1),
                           "(s)")) {
      g_variant_unref(v);
    }
  }
  std::size_t n = 1;
  GVariant* kids = sync(c, name, path.c_str(), acc, "GetChildren", nullptr, "(a(so))");
  if (kids == nullptr) return n;
  GVariantIter* it = nullptr;
  g_variant_get(kids, "(a(so))", &it);
  const char* child_name = nullptr;
  const char* child_path = nullptr;
  // Names and paths are copied because the iterator lends pointers into kids, which is released
  // before the recursion starts. Each child keeps its own bus name, since a reference may point to
  // another connection.
  std::vector<std::pair<std::string, std::string>> refs;
  while (g_variant_iter_next(it, "(&s&o)", &child_name, &child_path)) refs.emplace_back(child_name, child_path);
  g_variant_iter_free(it);
  g_variant_unref(kids);
  for (const auto& [cn, cp] : refs) n += walk(c, cn, cp);
  return n;
}

void BM_HelperTree(benchmark::State& state) {
  if (!device.ready) {
    state.SkipWithError("the device did not boot and show the app");
    return;
  }
  const json params = {{"udid", kUdid}};
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto answer = tessdrive_call(*device.helper, ++device.next_id, "accessibilityTree", params);
    if (!answer.contains("result")) {
      state.SkipWithError("accessibilityTree failed");
      return;
    }
    // Overwritten in each pass, so the counter reports the last tree. Comparing it with the
    // counter of BM_BareWalk shows whether both covered the same elements.
    nodes = count(answer["result"]["nodes"]);
  }
  state.counters["elements"] = static_cast<double>(nodes);
}
BENCHMARK(BM_HelperTree)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A fresh connection each time, as the helper makes one per read.
void BM_BareWalk(benchmark::State& state) {
  if (!device.ready) {
    state.SkipWithError("the device did not boot and show the app");
    return;
  }
  std::size_t nodes = 0;
  for (auto _ : state) {
    GDBusConnection* c = connect_bus(device.a11y_address);
    if (c == nullptr) {
      state.SkipWithError("cannot reach the accessibility bus");
      return;
    }
    nodes = walk(c, device.app_name, "/org/a11y/atspi/accessible/root");
    g_object_unref(c);
  }
  state.counters["elements"] = static_cast<double>(nodes);
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Prints the usual console table and keeps the two times for main's ratio. A benchmark that failed
// or was filtered out leaves its time at 0, which main takes as no result.
class Times : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const double ms = r.GetAdjustedRealTime();
      // A prefix test, because the library appends settings such as the minimum time to the name.
      // The time is per iteration in the registered unit, milliseconds.
      if (r.benchmark_name().rfind("BM_HelperTree", 0) == 0) helper = ms;
      if (r.benchmark_name().rfind("BM_BareWalk", 0) == 0) bare = ms;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double helper = 0, bare = 0;
};

// The app's name on the accessibility bus: the connection of its pid.
bool find_app(pid_t pid) {
  const auto dir = simdevices::device_dir(device.data, kUdid);
  std::ifstream bus_file(dir / "bus");
  std::string session;
  std::getline(bus_file, session);
  GDBusConnection* s = connect_bus(session);
  if (s == nullptr) return false;
  // The session bus only tells where the accessibility bus is; the connection to it is separate,
  // so the first one can be dropped right after the reply.
  GVariant* address = sync(s, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
  g_object_unref(s);
  if (address == nullptr) return false;
  const char* a = nullptr;
  g_variant_get(address, "(&s)", &a);
  device.a11y_address = a;
  g_variant_unref(address);
  GDBusConnection* c = connect_bus(device.a11y_address);
  if (c == nullptr) return false;
  GVariant* names = sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         nullptr, "(as)");
  if (names != nullptr) {
    GVariantIter* it = nullptr;
    g_variant_get(names, "(as)", &it);
    const char* name = nullptr;
    while (g_variant_iter_next(it, "&s", &name)) {
      // Unique names start with a colon; well-known names are skipped, as they are only aliases
      // for such connections.
      if (name[0] != ':') continue;
      GVariant* owner = sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
      // A connection may close between the listing and this question, so a missing answer passes
      // on to the next name.
      if (owner == nullptr) continue;
      guint32 p = 0;
      g_variant_get(owner, "(u)", &p);
      g_variant_unref(owner);
      if (static_cast<pid_t>(p) == pid) device.app_name = name;
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
  }
  g_object_unref(c);
  return !device.app_name.empty();
}

// The steps depend on each other: the device must be booted before the install, the app installed
// before the launch, and launched before its tree, pid and bus name can be read. False makes both
// benchmarks skip with an error.
bool set_up(PipedChild& helper, const std::filesystem::path& bundle) {
  if (!helper.started()) return false;
  if (tessdrive_call(helper, 1, "boot", {{"udid", kUdid}})["result"].value("state", "") != "booted") return false;
  if (!tessdrive_call(helper, 2, "install", {{"udid", kUdid}, {"path", bundle.string()}}).contains("result")) {
    return false;
  }
  if (!tessdrive_call(helper, 3, "launch", {{"udid", kUdid}, {"bundleId", "org.morvalix.Bench"}})
           .contains("result")) {
    return false;
  }
  // The whole screen, once the app shows it.
  for (int i = 0; i < 200; ++i) {
    auto tree = tessdrive_call(helper, 4, "accessibilityTree", {{"udid", kUdid}});
    // More than 1,000, because the labels sit under at least one enclosing element: 1,001 nodes is
    // the least that ends the wait. The pauses add up to at most 200 x 50 ms = 10 s, besides the
    // calls.
    if (tree.contains("result") && count(tree["result"]["nodes"]) > kWidgets) break;
    std::this_thread::sleep_for(50ms);
  }
  const auto apps = simdevices::device_dir(device.data, kUdid) / "apps";
  std::ifstream pid_file(apps / "org.morvalix.Bench.pid");
  // Stays 0 when the file is missing or holds no number, and find_app is then not called.
  long pid = 0;
  pid_file >> pid;
  return pid > 0 && find_app(static_cast<pid_t>(pid));
}

}  // namespace

int main(int argc, char** argv) {
  const auto home = morvalix::bench::tessdrive_home("/tmp/morvalix-ax-bench-XXXXXX", 1170, 2532, 3);
  if (home.empty()) return 1;
  device.data = home / "morvalix";
  const auto bundle = home / "Bench.app";
  std::filesystem::create_directories(bundle);
  // The temporary stream closes at the end of this statement, so the entry is fully written before
  // set_up installs the bundle.
  std::ofstream(bundle / "org.morvalix.Bench.desktop")
      << "[Desktop Entry]\nType=Application\nName=Bench\nExec=" << SIMAPP_PATH << " --widgets " << kWidgets << "\n";
  int status = 0;
  {
    // The inner block ends the helper before its home folder is removed below.
    PipedChild helper(TESSDRIVE_PATH);
    device.helper = &helper;
    device.ready = set_up(helper, bundle);
    benchmark::Initialize(&argc, argv);
    Times reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Both times are needed, so a failed set_up or a filter that leaves out one benchmark gives
    // exit status 1. A ratio above the target does not: 180 ms against 100 ms prints 1.80 x and
    // still returns 0.
    if (reporter.helper > 0 && reporter.bare > 0) {
      std::printf("\naccessibilityTree: %.1f ms against %.1f ms for a bare GDBus walk: %.2f x; target at most 1.5 x\n",
                  reporter.helper, reporter.bare, reporter.helper / reporter.bare);
    } else {
      status = 1;
    }
    benchmark::Shutdown();
    morvalix::bench::shut_down(helper, 5);
  }
  std::filesystem::remove_all(home);
  return status;
}
