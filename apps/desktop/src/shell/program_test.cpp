#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "apps/desktop/src/lifecycle/health/health.h"
#include "apps/desktop/src/lifecycle/process/child.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/standin.h"

// Last: Xlib's macros (Status, None, Bool) would rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace morvalix::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real program, copied beside links to the built services, in a home of
// its own, on this test's display and session bus.
class BackgroundProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("background-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home");
    fs::create_symlink(MORVALIX_SERVER_BIN, root_ / "bin" / "morvalix-server");
    fs::create_symlink(MORVALIX_RUNNER_BIN, root_ / "bin" / "morvalix-runner");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "SHELL", "MORVALIX_CONNECTION_FILE", "MORVALIX_INSTANCE"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("MORVALIX_CONNECTION_FILE");
    ::unsetenv("MORVALIX_INSTANCE");
    data_ = root_ / "config" / "morvalix";
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    fs::remove_all(root_);
  }

  fs::path root_;
  fs::path data_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The top-level window "main" of another process, as the X server sees it.
struct XWindowSeen {
  bool found = false;
  bool mapped = false;
  bool skips_taskbar = false;
};

XWindowSeen main_window_of(pid_t pid) {
  XWindowSeen seen;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return seen;
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const Atom role_atom = XInternAtom(d, "WM_WINDOW_ROLE", False);
  const Atom state_atom = XInternAtom(d, "_NET_WM_STATE", False);
  const Atom skip_atom = XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False);
  // A property's items, as longs for 32-bit formats and bytes for 8-bit ones.
  auto property = [&](::Window w, Atom name, std::vector<long>* longs, std::string* text) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, name, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
            Success ||
        !data) {
      return;
    }
    if (format == 32 && longs) longs->assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    if (format == 8 && text) text->assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  };
  ::Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !seen.found; ++i) {
      std::vector<long> owner;
      std::string role;
      property(children[i], pid_atom, &owner, nullptr);
      property(children[i], role_atom, nullptr, &role);
      if (owner.empty() || owner[0] != pid || role != "main") continue;
      seen.found = true;
      XWindowAttributes a{};
      seen.mapped = XGetWindowAttributes(d, children[i], &a) && a.map_state != IsUnmapped;
      std::vector<long> states;
      property(children[i], state_atom, &states, nullptr);
      seen.skips_taskbar = std::find(states.begin(), states.end(), static_cast<long>(skip_atom)) != states.end();
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return seen;
}

// The unique session-bus names of the process (GTK and the web engine open
// connections of their own beside the tray item's).
std::vector<std::string> bus_names_of(GDBusConnection* bus, pid_t pid) {
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  std::vector<std::string> found;
  if (!names) return found;
  GVariantIter* it = nullptr;
  const char* name = nullptr;
  g_variant_get(names, "(as)", &it);
  while (g_variant_iter_next(it, "&s", &name)) {
    if (name[0] != ':') continue;
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!owner) continue;
    guint32 p = 0;
    g_variant_get(owner, "(u)", &p);
    g_variant_unref(owner);
    if (static_cast<pid_t>(p) == pid) found.emplace_back(name);
  }
  g_variant_iter_free(it);
  g_variant_unref(names);
  return found;
}

// A property of the tray item the process exports, as text; empty when the
// item is not there.
std::string item_property(GDBusConnection* bus, const std::string& owner, const char* name) {
  GVariant* got = g_dbus_connection_call_sync(
      bus, owner.c_str(), "/org/ayatana/NotificationItem/staff", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (!got) return "";
  GVariant* inner = nullptr;
  g_variant_get(got, "(v)", &inner);
  const bool text =
      g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH);
  std::string out = text ? g_variant_get_string(inner, nullptr) : "";
  g_variant_unref(inner);
  g_variant_unref(got);
  return out;
}

// The entries of the item's menu over its dbusmenu object: id and label.
std::vector<std::pair<int, std::string>> menu_entries(GDBusConnection* bus, const std::string& owner,
                                                      const std::string& menu) {
  std::vector<std::pair<int, std::string>> out;
  const char* props[] = {"label", nullptr};
  GVariant* got = g_dbus_connection_call_sync(bus, owner.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(ii^as)", 0, -1, props), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, nullptr);
  if (!got) return out;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(got, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* child_props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    child_props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    if (g_variant_lookup(child_props, "label", "&s", &label)) out.emplace_back(id, label);
    g_variant_unref(child_props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(got);
  return out;
}

// The program itself started at login: "main" is made, then hidden (no
// window mapped, so nothing on a taskbar), the tray item "staff" is on the
// session bus with its two entries, and the services run as in a normal
// start. Its "Open" brings the window back and takes the item away.
TEST_F(BackgroundProgram, RunsHiddenFromTheTrayWithItsServices) {
  const auto desktop = root_ / "bin" / "morvalix-desktop";
  // Copied, not linked: the program looks for the services beside its own file.
  fs::copy_file(testing::programs::desktop(), desktop);
  fs::permissions(desktop, fs::perms::owner_all);
  auto d = lifecycle::process::Child::spawn(desktop.string(), {desktop.string(), "--background"},
                                            lifecycle::process::own_environment(),
                                            lifecycle::process::Stream::discard, lifecycle::process::Stream::discard);
  ASSERT_TRUE(d) << d.error().message();
  const pid_t pid = d->pid();

  std::optional<lifecycle::health::Health> h;
  ASSERT_TRUE(testing::eventually([&] {
    auto got = lifecycle::health::health();
    if (got && got->runner) h = *got;
    return h.has_value();
  }, 120s));
  EXPECT_TRUE(h->server.managed);
  EXPECT_EQ(testing::read_file(data_ / "sidecar-owner"), std::to_string(pid));

  XWindowSeen seen;
  ASSERT_TRUE(testing::eventually([&] { return (seen = main_window_of(pid)).found; }, 30s));
  EXPECT_FALSE(seen.mapped);

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  std::string owner;
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& name : bus_names_of(bus, pid)) {
      if (!item_property(bus, name, "Status").empty()) owner = name;
    }
    return !owner.empty();
  }, 30s));
  EXPECT_EQ(item_property(bus, owner, "Id"), "staff");
  EXPECT_EQ(item_property(bus, owner, "Title"), "Halvorek");
  EXPECT_EQ(item_property(bus, owner, "Status"), "Active");
  const std::string menu = item_property(bus, owner, "Menu");
  std::vector<std::pair<int, std::string>> entries;
  ASSERT_TRUE(testing::eventually([&] { return (entries = menu_entries(bus, owner, menu)).size() == 2; }, 10s))
      << menu;
  EXPECT_EQ(entries[0].second, "Open Halvorek");
  EXPECT_EQ(entries[1].second, "Quit");
  // Still running in the background a while later.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(main_window_of(pid).mapped);
  EXPECT_FALSE(testing::process_ended(static_cast<pid_t>(h->server.pid)));

  // "Open", clicked in the tray's menu.
  GVariant* clicked = g_dbus_connection_call_sync(
      bus, owner.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", entries[0].first, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(clicked, nullptr);
  g_variant_unref(clicked);
  EXPECT_TRUE(testing::eventually([&] { return main_window_of(pid).mapped; }, 10s));
  EXPECT_FALSE(main_window_of(pid).skips_taskbar);
  EXPECT_TRUE(testing::eventually([&] { return item_property(bus, owner, "Status") != "Active"; }, 10s));
  g_object_unref(bus);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(testing::eventually([&] {
    auto done = d->exited();
    return done && *done;
  }, 30s));
  ASSERT_TRUE(d->status());
  EXPECT_TRUE(WIFEXITED(*d->status()) && WEXITSTATUS(*d->status()) == 0);
  EXPECT_TRUE(testing::process_ended(static_cast<pid_t>(h->server.pid)));
  EXPECT_TRUE(testing::process_ended(static_cast<pid_t>(h->runner->pid)));
}

}  // namespace
}  // namespace morvalix::desktop::shell
