#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "apps/desktop/src/connection/connection.h"
#include "apps/desktop/src/lifecycle/health/health.h"
#include "apps/desktop/src/lifecycle/process/child.h"
#include "apps/desktop/src/shell/program_home_test.h"
#include "common/runtime/instance.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/paths.h"
#include "tests/support/standin.h"
#include "tests/support/tray_watcher.h"
#include "tests/support/env.h"

// Last: Xlib's macros (Status, None, Bool) would rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace morvalix::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the process holds an established TCP connection to the port of
// addr ("127.0.0.1:7317"): a socket of its own in the table of its network.
bool dialled(pid_t pid, const std::string& addr) {
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    auto target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", std::stoi(addr.substr(addr.rfind(':') + 1)));
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "net" / "tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (remote.ends_with(port) && state == "01" && sockets.contains(inode)) return true;
  }
  return false;
}

// The real program, copied beside links to the built services, in a home of
// its own, on this test's display and session bus.
class BackgroundProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.open("background");
    data_ = root_ / "config" / "morvalix";
  }
  void TearDown() override {
    home_.restore();
    fs::remove_all(root_);
  }

  using Child = lifecycle::process::Child;

  // A service pair that no desktop of this build started: its server runs
  // as "other-server", so the desktop leaves it alone and only asks it;
  // keep: whether its background work keeps the desktop running.
  struct Pair {
    Child runner;
    Child server;
    ~Pair() {
      lifecycle::process::stop(server, lifecycle::process::kStopGrace);
      lifecycle::process::stop(runner, lifecycle::process::kStopGrace);
    }
  };
  std::unique_ptr<Pair> standin_pair(bool keep) {
    const auto dir = root_ / "other";
    fs::create_directories(dir);
    for (const char* name : {"morvalix-runner", "other-server"}) {
      fs::copy_file(testing::programs::service_standin(), dir / name);
      fs::permissions(dir / name, fs::perms::owner_all);
    }
    auto env = lifecycle::process::own_environment();
    auto runner = Child::spawn((dir / "morvalix-runner").string(), {(dir / "morvalix-runner").string()}, env,
                               lifecycle::process::Stream::discard, lifecycle::process::Stream::discard);
    if (!runner) return nullptr;
    env["STANDIN_RUNNER_PID"] = std::to_string(runner->pid());
    env["STANDIN_KEEP"] = keep ? "1" : "0";
    auto server = Child::spawn((dir / "other-server").string(), {(dir / "other-server").string()}, env,
                               lifecycle::process::Stream::discard, lifecycle::process::Stream::discard);
    if (!server) return nullptr;
    auto pair = std::unique_ptr<Pair>(new Pair{std::move(*runner), std::move(*server)});
    if (!testing::eventually([] { return lifecycle::health::health().has_value(); }, 10s)) return nullptr;
    return pair;
  }

  // The desktop copied into `dir`, beside scripts in the services' place
  // that write down the pid of the process that started them before they
  // become the real programs; the login shell, named by SHELL, does the same.
  fs::path counted_desktop(const fs::path& dir) {
    fs::create_directories(dir);
    const auto started = root_ / "started";
    auto script = [&](const std::string& name, const std::string& real) {
      std::ofstream(dir / name) << "#!/bin/sh\necho \"$PPID\" >> '" << started.string() << "'\nexec '" << real
                                << "' \"$@\"\n";
      fs::permissions(dir / name, fs::perms::owner_all);
    };
    script("morvalix-server", MORVALIX_SERVER_BIN);
    script("morvalix-runner", MORVALIX_RUNNER_BIN);
    script("login-shell", "/bin/sh");
    fs::copy_file(testing::programs::desktop(), dir / "morvalix-desktop");
    fs::permissions(dir / "morvalix-desktop", fs::perms::owner_all);
    return dir / "morvalix-desktop";
  }
  // How many processes that process started through the scripts above.
  long started_by(pid_t pid) const {
    std::ifstream in(root_ / "started");
    long n = 0;
    for (std::string line; std::getline(in, line);) n += line == std::to_string(pid);
    return n;
  }

  Child launch(const fs::path& desktop, std::vector<std::string> args = {},
               std::map<std::string, std::string> extra = {}) {
    auto env = lifecycle::process::own_environment();
    env["SHELL"] = (desktop.parent_path() / "login-shell").string();
    for (auto& [k, v] : extra) env[k] = v;
    args.insert(args.begin(), desktop.string());
    auto d = Child::spawn(desktop.string(), args, env, lifecycle::process::Stream::discard,
                          lifecycle::process::Stream::discard);
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : Child();
  }
  // Whether the child ended with status 0 within the limit.
  static bool exits_cleanly_within(Child& c, std::chrono::milliseconds limit) {
    const bool ended = testing::eventually([&] {
      auto done = c.exited();
      return done && *done;
    }, limit);
    return ended && c.status() && WIFEXITED(*c.status()) && WEXITSTATUS(*c.status()) == 0;
  }
  static void end(Child& c) {
    if (c.pid() > 0) lifecycle::process::stop(c, 30s);
  }

  fs::path root_;
  fs::path data_;
  ProgramHome home_;
};

// The top-level window "main" of another process, as the X server sees it.
struct XWindowSeen {
  unsigned long id = 0;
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
      seen.id = children[i];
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

// Asks the window to close, as a window manager's close button does.
void request_close(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

// A client iconifies itself by asking the window manager, through the root
// window, for WM_CHANGE_STATE IconicState; this listens there (without
// being a window manager, so nothing is iconified for real).
class IconifyRequests {
 public:
  IconifyRequests() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    change_ = XInternAtom(d_, "WM_CHANGE_STATE", False);
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XSync(d_, False);
  }
  ~IconifyRequests() {
    if (d_) XCloseDisplay(d_);
  }
  bool seen_for(unsigned long window, std::chrono::milliseconds limit) {
    if (!d_) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == ClientMessage && e.xclient.message_type == change_ && e.xclient.window == window &&
            e.xclient.data.l[0] == IconicState) {
          return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  Display* d_;
  Atom change_ = 0;
};

// The pid of the bus name's owner; 0 when nobody owns it.
pid_t name_owner_pid(GDBusConnection* bus, const std::string& name) {
  GVariant* got = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!got) return 0;
  guint32 p = 0;
  g_variant_get(got, "(u)", &p);
  g_variant_unref(got);
  return static_cast<pid_t>(p);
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

// The program itself started at login, with a tray host on the bus: "main"
// is made, then hidden (no window mapped, so nothing on a taskbar), the tray
// item "staff" is on the session bus with its two entries and the program's
// icon, registered once with the host's watcher, and the services run as in
// a normal start. Its "Open" brings the window back and takes the item away.
TEST_F(BackgroundProgram, RunsHiddenFromTheTrayWithItsServices) {
  testing::TrayWatcher watcher;
  ASSERT_TRUE(watcher.owned());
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
  // Its services ready, the desktop holds the server's native host link.
  auto record = connection::read();
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_TRUE(testing::eventually([&] { return dialled(pid, record->addr); }, 10s));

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
  EXPECT_EQ(item_property(bus, owner, "IconName"), runtime::Instance::current()->identifier);
  EXPECT_EQ(item_property(bus, owner, "IconThemePath"), (root_ / "share" / "icons").string());
  ASSERT_TRUE(testing::eventually([&] { return !watcher.items().empty(); }, 10s));
  EXPECT_EQ(watcher.items().size(), 1u);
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

// No tray host on the bus (as on stock GNOME): a close while the server has
// background work leaves the window on the taskbar and asks for it to be
// iconified instead of hiding it, which would strand it.
TEST_F(BackgroundProgram, WithoutATrayHostAClosedWindowIsIconifiedOnTheTaskbar) {
  auto pair = standin_pair(true);
  ASSERT_TRUE(pair);
  const auto desktop = counted_desktop(root_ / "counted");
  Child d = launch(desktop);
  XWindowSeen seen;
  ASSERT_TRUE(testing::eventually([&] { return (seen = main_window_of(d.pid())).mapped; }, 60s));

  IconifyRequests requests;
  request_close(seen.id);
  EXPECT_TRUE(requests.seen_for(seen.id, 10s));
  const auto after = main_window_of(d.pid());
  EXPECT_TRUE(after.mapped) << "nothing here can iconify it";
  EXPECT_FALSE(after.skips_taskbar);
  auto done = d.exited();
  EXPECT_TRUE(done && !*done);
  end(d);
}

// One desktop per instance: a second launch brings the first one's window
// back and ends at once without starting anything, a login start only
// ends; the dev instance has a desktop of its own; and a desktop killed
// outright leaves its name free for the next one.
TEST_F(BackgroundProgram, ASecondLaunchPresentsTheFirstAndEnds) {
  testing::TrayWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  auto pair = standin_pair(true);
  ASSERT_TRUE(pair);
  const auto desktop = counted_desktop(root_ / "counted");
  const std::string stable = runtime::Instance::current()->identifier;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);

  Child first = launch(desktop);
  XWindowSeen seen;
  ASSERT_TRUE(testing::eventually([&] { return (seen = main_window_of(first.pid())).mapped; }, 60s));
  EXPECT_EQ(name_owner_pid(bus, stable), first.pid());
  // Into the tray, so that presenting it shows.
  request_close(seen.id);
  ASSERT_TRUE(testing::eventually([&] { return !main_window_of(first.pid()).mapped; }, 10s));

  // "At once" is the loading of a sanitized GTK program on a loaded machine:
  // what shows that nothing started is started_by and the window below.
  Child login = launch(desktop, {"--background"});
  EXPECT_TRUE(exits_cleanly_within(login, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(main_window_of(first.pid()).mapped);

  Child second = launch(desktop);
  EXPECT_TRUE(exits_cleanly_within(second, 10s));
  EXPECT_TRUE(testing::eventually([&] { return main_window_of(first.pid()).mapped; }, 10s));
  EXPECT_FALSE(main_window_of(first.pid()).skips_taskbar);
  EXPECT_EQ(started_by(login.pid()), 0);
  EXPECT_EQ(started_by(second.pid()), 0);
  EXPECT_FALSE(main_window_of(second.pid()).found);

  Child dev = launch(desktop, {}, {{"MORVALIX_INSTANCE", "dev"}});
  EXPECT_TRUE(testing::eventually([&] { return main_window_of(dev.pid()).mapped; }, 60s));
  EXPECT_EQ(name_owner_pid(bus, stable + ".dev"), dev.pid());
  EXPECT_EQ(name_owner_pid(bus, stable), first.pid());
  end(dev);

  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  first.wait();
  EXPECT_TRUE(testing::eventually([&] { return name_owner_pid(bus, stable) == 0; }, 10s));
  Child next = launch(desktop);
  EXPECT_TRUE(testing::eventually([&] { return main_window_of(next.pid()).mapped; }, 60s));
  EXPECT_EQ(name_owner_pid(bus, stable), next.pid());
  auto done = next.exited();
  EXPECT_TRUE(done && !*done);
  end(next);
  g_object_unref(bus);
}

// `cmake --install` into a fresh prefix (with a space and a dollar sign in
// it, which the launcher must carry as they are): the launcher entry passes
// desktop-file-validate and its command line names the installed desktop,
// which starts the services installed beside it, both at this version; the
// icons lie in the hicolor theme at their sizes.
TEST_F(BackgroundProgram, AnInstallStartsFromItsLauncherWithItsOwnServices) {
  const auto prefix = root_ / "in stall $HOME";
  const std::string install = "cmake --install '" + std::string(MORVALIX_BINARY_DIR) + "' --prefix '" +
                              prefix.string() + "' > '" + (root_ / "install.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << testing::read_file(root_ / "install.log");
  const std::string identifier = runtime::Instance::current()->identifier;
  const auto launcher = prefix / "share" / "applications" / (identifier + ".desktop");
  const std::string validate = "desktop-file-validate '" + launcher.string() + "' > '" +
                               (root_ / "validate.log").string() + "' 2>&1";
  EXPECT_EQ(std::system(validate.c_str()), 0) << testing::read_file(root_ / "validate.log");

  GKeyFile* entry = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(entry, launcher.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(entry, "Desktop Entry", "Exec", nullptr);
  gchar* icon = g_key_file_get_string(entry, "Desktop Entry", "Icon", nullptr);
  ASSERT_NE(exec, nullptr);
  EXPECT_STREQ(icon, identifier.c_str());
  gint argc = 0;
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
  ASSERT_EQ(argc, 1) << exec;
  const std::string program = argv[0];
  g_strfreev(argv);
  g_free(exec);
  g_free(icon);
  g_key_file_free(entry);
  EXPECT_EQ(program, (prefix / "bin" / "morvalix-desktop").string());

  for (int size : {32, 128, 256}) {
    const auto file = prefix / "share" / "icons" / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) /
                      "apps" / (identifier + ".png");
    int width = 0, height = 0;
    EXPECT_NE(gdk_pixbuf_get_file_info(file.c_str(), &width, &height), nullptr) << file;
    EXPECT_EQ(width, size) << file;
    EXPECT_EQ(height, size) << file;
  }

  auto d = Child::spawn(program, {program}, lifecycle::process::own_environment(),
                        lifecycle::process::Stream::discard, lifecycle::process::Stream::discard);
  ASSERT_TRUE(d) << d.error().message();
  std::optional<lifecycle::health::Health> h;
  ASSERT_TRUE(testing::eventually([&] {
    auto got = lifecycle::health::health();
    if (got && got->runner && got->server.managed) h = *got;
    return h.has_value();
  }, 120s));
  EXPECT_EQ(h->server.version, "0.1.26");
  EXPECT_EQ(h->runner->version, "0.1.26");
  auto exe = [](std::uint32_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  };
  EXPECT_EQ(exe(h->server.pid), (prefix / "bin" / "morvalix-server").string());
  EXPECT_EQ(exe(h->runner->pid), (prefix / "bin" / "morvalix-runner").string());

  ASSERT_EQ(::kill(d->pid(), SIGTERM), 0);
  EXPECT_TRUE(exits_cleanly_within(*d, 30s));
  EXPECT_TRUE(testing::process_ended(static_cast<pid_t>(h->server.pid)));
  EXPECT_TRUE(testing::process_ended(static_cast<pid_t>(h->runner->pid)));
}

}  // namespace
}  // namespace morvalix::desktop::shell
