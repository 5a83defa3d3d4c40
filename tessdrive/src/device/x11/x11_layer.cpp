/*
 * Runs simulated devices as X servers: booting one starts Xvfb, a session bus and an accessibility
 * launcher, and apps then run as X clients whose windows are stretched over the whole screen. What
 * is known of a device lives in its folder (state record, cookie, bus address, app pid files), so
 * calls read it from there and can find processes that an earlier helper started. Short X queries
 * go through with_display, which bounds their time. boot and shutdown mark the device in busy_
 * under lock_, so two of them never change one device at once through the same object.
 */
#include "tessdrive/src/device/x11/x11_layer.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <memory>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs/fs.h"
#include "common/ids/ids.h"
#include "common/simdevices/simdevices.h"
#include "tessdrive/src/device/x11/accessibility.h"
#include "tessdrive/src/device/x11/x11_session.h"

extern char** environ;

namespace morvalix::tessdrive::device::x11 {

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

// Used both in the authority file entry and in the connection setup, which must name the same
// protocol for the server to accept the cookie.
constexpr const char* kCookieName = "MIT-MAGIC-COOKIE-1";
// boot draws this many random bytes, and read_cookie rejects an entry of any other length.
constexpr std::size_t kCookieBytes = 16;

// Call it right after the failing call. errno is copied first because formatting and strerror may
// change it, and the number also becomes the error's code.
Error sys_error(std::string_view what) {
  const int e = errno;
  return Error(fmt::format("{}: {}", what, std::strerror(e))).with_code(e);
}

// The newline is joined on first so that the line goes out in a single write. The result is
// dropped: a diagnostics reader that went away must not fail the caller.
void write_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)!::write(fd, line.data(), line.size());
}

// The device's cookie as an authority file entry that matches any display,
// so it holds before the display number is known.
Result<void> write_cookie(const fsys::path& file, const std::string& cookie) {
  // The entry is built in a side file and renamed over the real one, so a reader sees the old
  // cookie or the whole new one. A leftover side file is unlinked first, since O_EXCL would
  // otherwise refuse to create it.
  const fsys::path tmp = file.string() + ".tmp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(sys_error("cookie"));
  FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    return std::unexpected(sys_error("cookie"));
  }
  Xauth a{};
  a.family = FamilyWild;
  a.address = const_cast<char*>("");
  a.number = const_cast<char*>("");
  a.name_length = static_cast<unsigned short>(std::strlen(kCookieName));
  // Xauth wants non-const pointers, but XauWriteAuth only reads through them. The struct borrows
  // the strings, so they must live until the write is done.
  a.name = const_cast<char*>(kCookieName);
  a.data_length = static_cast<unsigned short>(cookie.size());
  a.data = const_cast<char*>(cookie.data());
  // The order matters: the entry goes into stdio's buffer, then to the kernel, then to disk.
  // Renaming before that could put an incomplete cookie in place after a crash.
  const bool ok = XauWriteAuth(f, &a) == 1 && std::fflush(f) == 0 && ::fsync(fd) == 0;
  std::fclose(f);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(Error("cookie: cannot be written"));
  }
  return {};
}

// Reads the first entry, the one write_cookie stores. A missing file, an unreadable entry and a
// wrong length all give nullopt. The string is built with its length because a random cookie may
// contain zero bytes.
std::optional<std::string> read_cookie(const fsys::path& file) {
  FILE* f = std::fopen(file.c_str(), "re");
  if (!f) return std::nullopt;
  std::optional<std::string> out;
  if (Xauth* a = XauReadAuth(f)) {
    if (a->data_length == kCookieBytes) out = std::string(a->data, a->data_length);
    XauDisposeAuth(a);
  }
  std::fclose(f);
  return out;
}

// The receiver owns report_fd and has to close it, whether or not it reads a report.
struct Spawned {
  pid_t pid = -1;
  int report_fd = -1;  // read end of what the program writes on its fd 3
};

// Starts `argv` in a session of its own (it outlives the helper and its
// group is what shutdown signals), input from /dev/null, output appended to
// `log`, and a pipe on fd 3 for the one line it reports when ready.
Result<Spawned> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fsys::path& log) {
  int report[2];
  // Both ends are close-on-exec, so other children started meanwhile do not hold the pipe open.
  // The copy that dup2 makes on fd 3 lacks the flag and so survives into the program.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(sys_error("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added, so fd 1 must already be the log when it is
  // copied to fd 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A child inherits the signal mask of the thread that starts it. With an empty mask the SIGTERM
  // sent by end_processes cannot be left pending behind an inherited block.
  posix_spawnattr_setsigmask(&attr, &none);
  // The helper ignores SIGPIPE; its children get the default back.
  posix_spawnattr_setsigdefault(&attr, &all);
  // These arrays borrow the characters of argv and env, which outlive the call, and each must end
  // in a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(report[1]);
  // The parent's write end is closed by now. If the child dies before reporting, read_report
  // therefore gets end of file at once instead of waiting for its deadline.
  if (rc != 0) {
    ::close(report[0]);
    // posix_spawnp returns the error number rather than setting errno, so it is put where
    // sys_error looks for it.
    errno = rc;
    return std::unexpected(sys_error(fmt::format("start {}", argv[0])));
  }
  return Spawned{pid, report[0]};
}

// The first line a program writes on its report pipe, waiting until `deadline`.
std::optional<std::string> read_report(int fd, Clock::time_point deadline) {
  // Collects pieces until a newline arrives, since one read may return part of a line. "7\n" gives
  // "7", and whatever follows the newline is dropped. Timeout, end of file and read errors give
  // nullopt, while an empty line gives an empty string that callers check for themselves.
  std::string text;
  while (text.find('\n') == std::string::npos) {
    // Worked out anew on each round, so interrupted polls and partial reads cannot stretch the
    // total wait. Less than a whole millisecond left rounds down to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char buf[256];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(got));
    // Keeps a program that writes without end from growing the buffer until the deadline.
    if (text.size() > 4096) return std::nullopt;
  }
  return text.substr(0, text.find('\n'));
}

// Copies this process's environment, leaving out the variables that `extra` sets, then appends
// `extra`, so a name does not end up there twice with different values. Each extra must contain
// "=": without one, npos + 1 is 0, the compared prefix is empty and every inherited variable would
// be dropped.
std::vector<std::string> environment_with(std::initializer_list<std::string> extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    bool replaced = false;
    for (const auto& x : extra) {
      // The compared prefix includes the "=". With "DISPLAY=:7" as the extra, an inherited
      // "DISPLAY=:0" is dropped while "DISPLAY_X=1" stays.
      if (v.substr(0, x.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) env.emplace_back(v);
  }
  for (const auto& x : extra) env.push_back(x);
  return env;
}

// Signals each recorded process group that still belongs to the recorded
// process (a reused pid is left alone): SIGTERM, 2 s, SIGKILL, then waits
// until `limit` for every one to be gone.
bool end_processes(const std::vector<simdevices::Process>& procs, std::chrono::seconds limit) {
  // Both waits below count from this one instant, so `limit` covers the whole call, including the
  // two seconds given to SIGTERM.
  const auto start = Clock::now();
  std::vector<std::pair<pid_t, int>> live;  // pid, pidfd
  for (const auto& p : procs) {
    if (p.pid <= 0 || simdevices::start_time(p.pid) != p.start_time) continue;
    // A pidfd stays tied to this one process even if its number is reused, and it polls readable
    // when the process terminates. That also works for processes that are not children of this
    // helper, which waitpid could not wait for.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
    if (fd < 0) continue;
    // Checked again through the pidfd: the pid may have been reused between the two looks.
    if (simdevices::start_time(p.pid) != p.start_time) {
      ::close(fd);
      continue;
    }
    live.emplace_back(p.pid, fd);
  }
  // Waits for the processes one after another against a shared end time. Those that are gone get
  // their fd closed and set to -1, so a second call skips them. True means none is left, which is
  // also the answer for an empty list.
  auto wait_all = [&](Clock::time_point until) {
    for (auto& [pid, fd] : live) {
      if (fd < 0) continue;
      while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        // The clamp matters: a negative timeout would make poll wait forever. At 0, processes late
        // in the list are still checked once after the time is up.
        const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
          (void)::waitpid(pid, nullptr, WNOHANG);  // ours when this helper booted it
          ::close(fd);
          fd = -1;
        }
        break;
      }
    }
    for (const auto& [pid, fd] : live) {
      if (fd >= 0) return false;
    }
    return true;
  };
  // The negative pid addresses the process group. It equals the pid because spawn and new_session
  // both make the process a session leader, so its helpers in the same group get the signal too.
  for (const auto& [pid, fd] : live) ::kill(-pid, SIGTERM);
  bool gone = wait_all(start + std::chrono::seconds(2));
  if (!gone) {
    for (const auto& [pid, fd] : live) {
      if (fd >= 0) ::kill(-pid, SIGKILL);
    }
    // With a limit of 10 s, SIGKILL goes out about 2 s after the start and this wait ends at 10 s,
    // leaving about 8 s for the kill to take effect.
    gone = wait_all(start + limit);
  }
  // Processes that outlived the limit still hold an open pidfd here.
  for (auto& [pid, fd] : live) {
    if (fd >= 0) ::close(fd);
  }
  return gone;
}

// Text that matches none of the three, including an empty one, counts as shut down.
State state_of(const std::string& text) {
  if (text == "booted") return State::booted;
  if (text == "booting") return State::booting;
  if (text == "shutting down") return State::shutting_down;
  return State::shutdown;
}

// One short exchange with the device's display through its cookie; the
// socket is cut should the display not answer within `limit_ms`.
template <class F>
bool with_display(const fsys::path& data_dir, const std::string& udid, int display, int limit_ms, F exchange) {
  // A record holds -1 until Xvfb has reported its number, so a device early in its boot fails here
  // without waiting.
  if (display < 0) return false;
  auto cookie = read_cookie(simdevices::device_dir(data_dir, udid) / "cookie");
  if (!cookie) return false;
  const int fd = connect_socket(display);
  if (fd < 0) return false;
  // xcb's reply calls have no timeout of their own. Cutting the socket makes a blocked one return
  // null, so the exchange ends by itself. The thread looks at `done` every 10 ms, which can add
  // about that much to a quick exchange.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const auto until = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done.load()) ::shutdown(fd, SHUT_RDWR);
  });
  xcb_auth_info_t auth{static_cast<int>(std::strlen(kCookieName)), const_cast<char*>(kCookieName),
                       static_cast<int>(cookie->size()), cookie->data()};
  xcb_connection_t* c = xcb_connect_to_fd(fd, &auth);
  // xcb_connect_to_fd hands back a connection object even when setup failed, so the error state
  // has to be checked before the exchange uses it.
  const bool ok = xcb_connection_has_error(c) == 0 && exchange(c);
  // The watchdog must be joined before the disconnect below closes fd. Otherwise it could shut
  // down an unrelated socket that was given the same number.
  done = true;
  watchdog.join();
  xcb_disconnect(c);  // closes fd
  return ok;
}

}  // namespace

X11Layer::X11Layer(fsys::path data_dir, int diagnostics_fd)
    : data_dir_(std::move(data_dir)), diagnostics_fd_(diagnostics_fd) {}

// GetInputFocus takes no arguments and has a reply, so a full round trip shows that the server
// accepted the cookie and is handling requests, not merely that its socket exists.
bool X11Layer::display_answers(const std::string& udid, int display, int limit_ms) const {
  return with_display(data_dir_, udid, display, limit_ms, [](xcb_connection_t* c) {
    xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const bool answered = r != nullptr;
    std::free(r);
    return answered;
  });
}

// Returns 1 to 4 as stored on the root window, or 0 when the property is unset, malformed or out
// of range, or the display does not answer in time.
int X11Layer::read_orientation(const std::string& udid, int display, int limit_ms) const {
  int value = 0;
  with_display(data_dir_, udid, display, limit_ms, [&](xcb_connection_t* c) {
    static constexpr std::string_view kName = "_MORVALIX_ORIENTATION";
    // The 1 asks for the atom only if it already exists, so a query does not create the name on
    // the server.
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(kName.size()), kName.data()), nullptr);
    if (!atom) return false;
    const xcb_atom_t name = atom->atom;
    std::free(atom);
    if (name == XCB_ATOM_NONE) return true;  // never set on this display
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_get_property_reply_t* prop = xcb_get_property_reply(
        c, xcb_get_property(c, 0, screen->root, name, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    if (!prop) return false;
    // The value is read as one uint32_t, so both its 32-bit format and its length of 4 bytes are
    // checked first. A property that is missing has format 0 and fails here.
    if (prop->format == 32 && xcb_get_property_value_length(prop) == 4) {
      const auto v = *static_cast<const uint32_t*>(xcb_get_property_value(prop));
      if (v >= 1 && v <= 4) value = static_cast<int>(v);
    }
    std::free(prop);
    return true;
  });
  return value;
}

Result<std::vector<Simulator>> X11Layer::list(bool orientation) {
  auto set = simdevices::load(data_dir_);
  if (!set) return std::unexpected(set.error());
  // Held through the whole loop, probes included, so a boot or shutdown on another thread waits to
  // enter or leave busy_ until the list is done.
  std::lock_guard hold(lock_);
  // The reasons are written when they differ from the last call's, so listing again and again does
  // not repeat the same lines.
  if (set->skipped != last_skipped_) {
    for (const auto& reason : set->skipped) write_line(diagnostics_fd_, fmt::format("devices.json: {}", reason));
    last_skipped_ = set->skipped;
  }
  std::vector<Simulator> out;
  out.reserve(set->devices.size());
  for (const auto& d : set->devices) {
    const auto recorded = simdevices::read_state(data_dir_, d.udid);
    State state = state_of(recorded.state);
    // A device in busy_ is being changed through this object right now, so its recorded state
    // stands. Otherwise a half-way state was left behind and the display itself decides. A
    // leftover "booting" with display -1, for example, is listed as shut down at once. The record
    // on disk is not rewritten.
    if (!busy_.contains(d.udid) && (state == State::booting || state == State::shutting_down)) {
      // Its helper is gone: what is left either answers or does not.
      state = display_answers(d.udid, recorded.display, 500) ? State::booted : State::shutdown;
    }
    out.push_back(Simulator{d.udid, d.name, state, static_cast<unsigned>(d.width), static_cast<unsigned>(d.height),
                            static_cast<float>(d.scale), d.available, 0});
    // Asked for separately because it costs another connection, up to 500 ms for each booted
    // device that is slow to answer.
    if (orientation && state == State::booted) out.back().orientation = read_orientation(d.udid, recorded.display, 500);
  }
  return out;
}

// Starts the processes in the order they depend on each other and records each one as soon as it
// runs, so a later shutdown can find them even if this helper ends half-way. "booted" is written
// last, once the display has answered. Booting a device already recorded as booted succeeds
// without doing anything.
Result<void> X11Layer::boot(const std::string& udid) {
  auto set = simdevices::load(data_dir_);
  if (!set) return std::unexpected(set.error());
  // Points into `set`, which therefore has to stay alive and unchanged for the rest of the call.
  const simdevices::Device* device = nullptr;
  for (const auto& d : set->devices) {
    if (d.udid == udid) device = &d;
  }
  if (!device) return std::unexpected(Error(fmt::format("device {} not in the set", udid)));
  if (!device->available) return std::unexpected(Error(fmt::format("device {} is unavailable", udid)));
  if (simdevices::read_state(data_dir_, udid).state == "booted") return {};
  {
    std::lock_guard hold(lock_);
    // insert reports false when the udid is already there, so checking and marking are one step
    // under the lock. The lock is let go straight after, leaving other devices free to change
    // during the slow part.
    if (!busy_.insert(udid).second) return std::unexpected(Error(fmt::format("device {} is changing state", udid)));
  }
  // Clears the busy mark on every way out, error returns included. It is created after the insert
  // succeeded, so a refused call does not clear the mark of the one still at work. Its destructor
  // takes lock_, which must not be held when the function returns.
  struct Release {
    X11Layer* self;
    std::string udid;
    ~Release() {
      std::lock_guard hold(self->lock_);
      self->busy_.erase(udid);
    }
  } release{this, udid};

  // What a display that died alone left running goes before a new one starts.
  if (auto old = simdevices::read_record(data_dir_, udid); !old.processes.empty()) {
    (void)end_processes(old.processes, std::chrono::seconds(kShutdownLimitSeconds));
  }
  // One deadline for all the waits below, so a slow Xvfb leaves less time for the bus and the
  // display. Ending old processes above does not count against it.
  const auto deadline = Clock::now() + std::chrono::seconds(kBootLimitSeconds);
  const fsys::path dir = simdevices::device_dir(data_dir_, udid);
  for (const char* sub : {"logs", "apps"}) {
    if (auto ok = fs::mkdir_all(dir / sub, 0700); !ok) return ok;
  }
  unsigned char raw[kCookieBytes];
  // Each boot gets a new cookie, so one kept from an earlier boot does not open the new display.
  if (auto ok = ids::random_bytes(raw); !ok) return ok;
  const std::string cookie(reinterpret_cast<char*>(raw), sizeof raw);
  if (auto ok = write_cookie(dir / "cookie", cookie); !ok) return ok;

  simdevices::State record{"booting", -1, {}};
  // Undoes a partial boot. It captures `record` by reference, so it ends whatever has been
  // recorded by the time it is called, then stores an empty state.
  auto fail = [&](Error e) -> Result<void> {
    (void)end_processes(record.processes, std::chrono::seconds(kShutdownLimitSeconds));
    (void)simdevices::write_state(data_dir_, udid, simdevices::State{});
    return std::unexpected(std::move(e));
  };
  auto keep = [&](pid_t pid) {
    // The process is added in memory before the file is written. If the write fails, `fail` still
    // knows the process and ends it.
    record.processes.push_back({pid, simdevices::start_time(pid)});
    return simdevices::write_state(data_dir_, udid, record);
  };
  if (auto ok = simdevices::write_state(data_dir_, udid, record); !ok) return ok;

  // -noreset: a device's screen and root properties stay when its last
  // client leaves, as a phone's screen does.
  auto xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", fmt::format("{}x{}x24", device->width, device->height),
                     "-auth", (dir / "cookie").string(), "-nolisten", "tcp", "-noreset"},
                    environment_with({}), dir / "logs" / "xvfb.log");
  if (!xvfb) return fail(xvfb.error());
  if (auto ok = keep(xvfb->pid); !ok) return fail(ok.error());
  // With -displayfd 3 Xvfb picks a free display number itself and writes it to the pipe that spawn
  // put on fd 3. A report of "7" becomes display 7 and DISPLAY=:7.
  auto number = read_report(xvfb->report_fd, deadline);
  ::close(xvfb->report_fd);
  if (!number || number->empty()) return fail(Error("Xvfb reported no display within the boot limit"));
  record.display = std::atoi(number->c_str());
  // Stored now because with_display callers find the display through the record, and list may be
  // looking while the boot goes on.
  if (auto ok = simdevices::write_state(data_dir_, udid, record); !ok) return fail(ok.error());

  const std::string display_env = fmt::format("DISPLAY=:{}", record.display);
  const std::string auth_env = "XAUTHORITY=" + (dir / "cookie").string();
  // --nofork keeps the daemon in the process that was spawned, so the pid recorded below is the
  // one to signal later. Services the bus starts inherit its environment, which is why it is given
  // the display and the cookie path.
  auto bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
                   environment_with({display_env, auth_env}), dir / "logs" / "dbus.log");
  if (!bus) return fail(bus.error());
  if (auto ok = keep(bus->pid); !ok) return fail(ok.error());
  auto address = read_report(bus->report_fd, deadline);
  ::close(bus->report_fd);
  if (!address || address->empty()) return fail(Error("the session bus reported no address within the boot limit"));

  // Comes after the bus because it needs the address. No report is expected from it, so the pipe
  // is closed unread and the boot does not wait for it to be ready.
  auto atspi = spawn({std::string(simdevices::kBusLauncher)},
                     environment_with({display_env, auth_env, "DBUS_SESSION_BUS_ADDRESS=" + *address}),
                     dir / "logs" / "at-spi.log");
  if (!atspi) return fail(atspi.error());
  ::close(atspi->report_fd);
  if (auto ok = keep(atspi->pid); !ok) return fail(ok.error());
  // start_app and accessibility_elements read the address from this file, so it has to exist
  // before the state says "booted".
  if (auto ok = fs::write_file_atomic(dir / "bus", *address + "\n", 0600); !ok) return fail(ok.error());

  // Goes through the cookie file and the recorded number, as later callers will, so it tests both
  // as well as the server. The deadline is looked at after a failed probe, so there is at least
  // one try.
  while (!display_answers(udid, record.display, 1000)) {
    if (Clock::now() >= deadline) return fail(Error("the display did not answer within the boot limit"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  record.state = "booted";
  if (auto ok = simdevices::write_state(data_dir_, udid, record); !ok) return fail(ok.error());
  return {};
}

// Succeeds for a device with nothing running. Otherwise it ends the recorded processes and clears
// the record once they are gone.
Result<void> X11Layer::shutdown(const std::string& udid) {
  {
    std::lock_guard hold(lock_);
    if (!busy_.insert(udid).second) return std::unexpected(Error(fmt::format("device {} is changing state", udid)));
  }
  struct Release {
    X11Layer* self;
    std::string udid;
    ~Release() {
      std::lock_guard hold(self->lock_);
      self->busy_.erase(udid);
    }
  } release{this, udid};
  // The bus and the launcher may outlive a display that died alone.
  auto record = simdevices::read_record(data_dir_, udid);
  if (record.processes.empty()) return simdevices::write_state(data_dir_, udid, simdevices::State{});
  // The process list stays in the record under the new state. If the processes do not stop in
  // time, the record is left like this and another shutdown can find them again.
  record.state = "shutting down";
  (void)simdevices::write_state(data_dir_, udid, record);
  if (!end_processes(record.processes, std::chrono::seconds(kShutdownLimitSeconds))) {
    return std::unexpected(Error(fmt::format("device {} did not stop within {} s", udid, kShutdownLimitSeconds)));
  }
  return simdevices::write_state(data_dir_, udid, simdevices::State{});
}

// Opens an input session on a booted device. A device that is not booted and one whose cookie
// cannot be read give the same error, ErrHidUnavailable.
Result<std::unique_ptr<Session>> X11Layer::attach(const std::string& udid) {
  const auto record = simdevices::read_state(data_dir_, udid);
  if (record.state != "booted" || record.display < 0) return std::unexpected(Error(ErrHidUnavailable));
  auto cookie = read_cookie(simdevices::device_dir(data_dir_, udid) / "cookie");
  if (!cookie) return std::unexpected(Error(ErrHidUnavailable));
  // Stays 1 when the device set cannot be loaded or does not list this udid; neither stops the
  // attach.
  float scale = 1;
  if (auto set = simdevices::load(data_dir_)) {
    for (const auto& d : set->devices) {
      if (d.udid == udid) scale = d.scale;
    }
  }
  return open_session(record.display, *cookie, scale);
}

// Gives the two variables an X client needs to reach the device's display, as NAME=value strings.
// The session bus address is not among them.
Result<std::vector<std::string>> X11Layer::client_environment(const std::string& udid) {
  const auto record = simdevices::read_state(data_dir_, udid);
  if (record.state != "booted" || record.display < 0) {
    return std::unexpected(Error(fmt::format("device {} is not booted", udid)));
  }
  return std::vector<std::string>{fmt::format("DISPLAY=:{}", record.display),
                                  "XAUTHORITY=" + (simdevices::device_dir(data_dir_, udid) / "cookie").string()};
}

// Returns the id of the window that holds the clipboard, or 0 when nobody does. The state text is
// not checked: a recorded display of -1 makes with_display fail, which ends in ErrHidUnavailable.
Result<std::uint32_t> X11Layer::clipboard_owner(const std::string& udid) {
  const auto record = simdevices::read_state(data_dir_, udid);
  std::uint32_t owner = 0;
  const bool ok = with_display(data_dir_, udid, record.display, kExchangeLimitMs, [&](xcb_connection_t* c) {
    static constexpr std::string_view kName = "CLIPBOARD";
    // The 0 creates the atom if no client has named it yet, so the owner query below has a valid
    // atom to ask about.
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, kName.size(), kName.data()), nullptr);
    if (!atom) return false;
    auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    std::free(atom);
    if (!r) return false;
    owner = r->owner;
    std::free(r);
    return true;
  });
  if (!ok) return std::unexpected(Error(ErrHidUnavailable));
  return owner;
}

Result<void> X11Layer::set_hardware_keyboard(const std::string& udid, bool enabled) {
  const fsys::path path = simdevices::device_dir(data_dir_, udid) / "settings.json";
  // Other settings a later version keeps there stay as they are.
  nlohmann::json settings = nlohmann::json::object();
  if (auto text = fs::read_file(path)) {
    // The false turns exceptions off: bad JSON gives a discarded value, which is not an object.
    // Such a file is then replaced by one holding just this setting.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object()) settings = std::move(parsed);
  }
  settings["hardwareKeyboard"] = enabled;
  return fs::write_file_atomic(path, settings.dump() + "\n", 0600);
}


namespace {

// 16 x 1,048,576 = 16,777,216 bytes, counted over all files of a bundle together.
constexpr std::size_t kMaxBundleBytes = 16u << 20;
// How long place_window keeps looking for an app's window; each call starts its own count.
constexpr auto kWindowLimit = std::chrono::seconds(10);

// A bundle id names a file and a folder: letters, digits, ".", "-" and "_"
// only, so it can never lead out of apps/.
bool valid_bundle_id(std::string_view id) {
  // Refusing a leading dot rules out "." and ".." as well as hidden names. "org.example.App"
  // passes, while "../x" fails here and "a/b" fails on the slash below.
  if (id.empty() || id.size() > 255 || id.front() == '.') return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Drops one GObject reference, so GPtr suits GObject types alone. GKeyFile is not one and is
// released by hand in install.
struct GFree {
  void operator()(void* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GFree>;

// A running app: its pid and that pid's start time, kept beside its copy.
fsys::path pid_file(const fsys::path& apps, const std::string& id) { return apps / (id + ".pid"); }

// An app that has ended may stay a zombie until whoever adopted it reaps it.
bool zombie(pid_t pid) {
  auto stat = fs::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  // The line looks like "4321 (my app) Z 1 ...". The name in parentheses may itself hold spaces
  // and ")", so the last ")" is the one to count from, and the state letter sits two characters
  // after it.
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// The pid file holds "pid start-time". A start time that no longer matches means the number was
// reused by another process, and a zombie counts as ended. A missing or malformed file also gives
// nullopt.
std::optional<pid_t> running_pid(const fsys::path& apps, const std::string& id) {
  auto text = fs::read_file(pid_file(apps, id));
  if (!text) return std::nullopt;
  unsigned long long pid = 0, started = 0;
  if (std::sscanf(text->c_str(), "%llu %llu", &pid, &started) != 2 || pid == 0) return std::nullopt;
  if (simdevices::start_time(static_cast<pid_t>(pid)) != started || zombie(static_cast<pid_t>(pid))) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

// Runs in the child before the program starts and makes it the leader of its own group, which
// end_processes relies on when it signals -pid.
void new_session(gpointer) { ::setsid(); }

// Carries the pid out of GIO's callback. It stays 0 if the callback is not called, which start_app
// treats as a failed launch.
struct Launched {
  pid_t pid = 0;
};
void launched(GDesktopAppInfo*, GPid pid, gpointer data) { static_cast<Launched*>(data)->pid = pid; }

// The display's _NET_WM_PID atom (XCB_ATOM_NONE when no client has named it
// yet); none when the server does not answer.
std::optional<xcb_atom_t> wm_pid_atom(xcb_connection_t* c) {
  static constexpr std::string_view kName = "_NET_WM_PID";
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, kName.size(), kName.data()), nullptr);
  if (!atom) return std::nullopt;
  const xcb_atom_t a = atom->atom;
  std::free(atom);
  return a;
}

// The pid a window says it belongs to, if it says one.
std::optional<pid_t> window_pid(xcb_connection_t* c, xcb_window_t w, xcb_atom_t wm_pid) {
  // A window that vanished in the meantime gives a null reply and so no pid. The number is the
  // client's own claim, so callers check that the process exists.
  auto* prop = xcb_get_property_reply(c, xcb_get_property(c, 0, w, wm_pid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
  std::optional<pid_t> pid;
  if (prop && prop->format == 32 && xcb_get_property_value_length(prop) == 4) {
    pid = static_cast<pid_t>(*static_cast<const uint32_t*>(xcb_get_property_value(prop)));
  }
  std::free(prop);
  return pid;
}

}  // namespace

// Reads and checks the whole bundle in memory before writing anything, so a refused one leaves the
// installed copy as it was. The name of the single .desktop file gives the app its id, and just
// the files directly in the folder are taken.
Result<void> X11Layer::install(const std::string& udid, const std::string& bundle) {
  const auto record = simdevices::read_state(data_dir_, udid);
  if (record.state != "booted") return std::unexpected(Error(fmt::format("device {} is not booted", udid)));
  const int root = ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::unexpected(Error(fmt::format("{} is not a bundle folder", bundle)));
  fs::Fd root_fd(root);
  std::vector<std::string> names;
  std::string id;
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator(bundle, ec)) {
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    const std::string name = entry.path().filename().string();
    names.push_back(name);
    // ".desktop" is 8 characters, so "org.example.App.desktop" gives the id "org.example.App". A
    // file named just ".desktop" has no id and does not count as an entry.
    if (name.size() > 8 && name.ends_with(".desktop")) {
      if (!id.empty()) return std::unexpected(Error(fmt::format("{} holds more than one desktop entry", bundle)));
      id = name.substr(0, name.size() - 8);
    }
  }
  if (id.empty()) return std::unexpected(Error(fmt::format("{} holds no desktop entry", bundle)));
  if (!valid_bundle_id(id)) return std::unexpected(Error(fmt::format("{}: not a bundle id", id)));
  std::vector<std::pair<std::string, std::string>> files;
  std::size_t total = 0;
  for (const auto& name : names) {
    // The folder may have changed since it was listed. O_NOFOLLOW refuses a name that became a
    // link, and O_NONBLOCK keeps the open from hanging on one that became a pipe, which the
    // S_ISREG check then skips.
    auto fd = fs::open_beneath(root_fd.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!fd) return std::unexpected(fd.error());
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Asks for one byte more than is still allowed, so going over shows without reading a huge
    // file whole. After 10 MiB the next read stops at 6 MiB + 1 byte, and a full one pushes the
    // total past the limit.
    auto data = fs::read_up_to(fd->get(), kMaxBundleBytes - total + 1);
    if (!data) return std::unexpected(data.error());
    total += data->size();
    if (total > kMaxBundleBytes) return std::unexpected(Error(fmt::format("{} is larger than 16 MiB", bundle)));
    files.emplace_back(name, std::move(*data));
  }
  {
    // The entry must be one GIO can launch.
    const auto& entry = *std::find_if(files.begin(), files.end(),
                                      [&](const auto& f) { return f.first == id + ".desktop"; });
    // Parses the bytes already read, which are the ones written below, rather than opening the
    // file a second time.
    GKeyFile* keys = g_key_file_new();
    const bool parsed = g_key_file_load_from_data(keys, entry.second.data(), entry.second.size(), G_KEY_FILE_NONE, nullptr);
    GPtr<GDesktopAppInfo> info(parsed ? g_desktop_app_info_new_from_keyfile(keys) : nullptr);
    g_key_file_unref(keys);
    if (!info) return std::unexpected(Error(fmt::format("{}.desktop is not an application entry", id)));
  }
  const fsys::path dest = simdevices::device_dir(data_dir_, udid) / "apps" / id;
  if (auto ok = fs::mkdir_all(dest, 0700); !ok) return ok;
  for (const auto& [name, data] : files) {
    // The source's permissions are not looked at: files other than the entry become executable for
    // the owner, so programs and scripts in the bundle can be started.
    const mode_t mode = name.ends_with(".desktop") ? 0600 : 0700;
    if (auto ok = fs::write_file_atomic(dest / name, data, mode); !ok) return ok;
  }
  return {};
}

Result<void> X11Layer::launch(const std::string& udid, const std::string& bundle_id) {
  return start_app(udid, bundle_id, std::nullopt);
}

// Handles three cases. An app that is running and gets no URL has its window brought forward. One
// that is running and gets a URL is launched again to hand it over, and its pid file is left
// alone. One that is not running is started, recorded and given the screen.
Result<void> X11Layer::start_app(const std::string& udid, const std::string& bundle_id,
                                 const std::optional<std::string>& url) {
  const auto record = simdevices::read_state(data_dir_, udid);
  if (record.state != "booted") return std::unexpected(Error(fmt::format("device {} is not booted", udid)));
  if (!valid_bundle_id(bundle_id)) return std::unexpected(Error(fmt::format("{} is not installed", bundle_id)));
  const fsys::path dir = simdevices::device_dir(data_dir_, udid);
  const fsys::path apps = dir / "apps";
  const fsys::path entry = apps / bundle_id / (bundle_id + ".desktop");
  if (!fsys::is_regular_file(entry)) return std::unexpected(Error(fmt::format("{} is not installed", bundle_id)));
  auto running = running_pid(apps, bundle_id);
  if (running && !url) return place_window(udid, record.display, *running);

  GPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(entry.c_str()));
  if (!info) return std::unexpected(Error(fmt::format("{}.desktop is not an application entry", bundle_id)));
  auto bus = fs::read_file(dir / "bus");
  std::string address = bus ? *bus : "";
  while (!address.empty() && address.back() == '\n') address.pop_back();
  float scale = 1;
  if (auto set = simdevices::load(data_dir_)) {
    for (const auto& d : set->devices) {
      if (d.udid == udid) scale = d.scale;
    }
  }
  // These variables go to the launched app through the context; the helper's own environment stays
  // unchanged, so launches on different devices do not disturb each other.
  GPtr<GAppLaunchContext> context(g_app_launch_context_new());
  g_app_launch_context_setenv(context.get(), "DISPLAY", fmt::format(":{}", record.display).c_str());
  g_app_launch_context_setenv(context.get(), "XAUTHORITY", (dir / "cookie").c_str());
  g_app_launch_context_setenv(context.get(), "DBUS_SESSION_BUS_ADDRESS", address.c_str());
  // Makes GTK apps use the device's X display even when the helper's own environment points to a
  // Wayland session.
  g_app_launch_context_setenv(context.get(), "GDK_BACKEND", "x11");
  // GDK_SCALE takes whole numbers, so the scale is rounded: 2.625 gives 3, and 1.5 gives 2 because
  // lround rounds halves away from zero.
  g_app_launch_context_setenv(context.get(), "GDK_SCALE", fmt::format("{}", static_cast<int>(std::lround(scale))).c_str());
  const fsys::path log = dir / "logs" / (bundle_id + ".log");
  // Output from successive launches collects in the same file. O_NOFOLLOW refuses a log path that
  // is a symbolic link.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return std::unexpected(Error(fmt::format("open {}: {}", log.string(), std::strerror(errno))));
  fs::Fd out_fd(out);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  fs::Fd in_fd(in);
  GList* uris = nullptr;
  // The list borrows the characters of `url`, so g_list_free below, which frees just the nodes, is
  // the right way to release it.
  if (url) uris = g_list_append(uris, const_cast<char*>(url->c_str()));
  Launched started;
  GError* error = nullptr;
  const gboolean ok = g_desktop_app_info_launch_uris_as_manager_with_fds(
      info.get(), uris, context.get(), G_SPAWN_SEARCH_PATH, new_session, nullptr, launched, &started, in_fd.get(),
      out_fd.get(), out_fd.get(), &error);
  g_list_free(uris);
  if (!ok) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(Error(fmt::format("launch {}: {}", bundle_id, why)));
  }
  // A URL for a running app goes through a process that hands it over and
  // ends: the running one stays the app.
  if (running) return {};
  if (started.pid <= 0) return std::unexpected(Error(fmt::format("launch {}: no process", bundle_id)));
  // Stored beside the pid so that running_pid can later tell this process from another one that
  // got the same number.
  const auto since = simdevices::start_time(started.pid);
  // Written before waiting for a window, so terminate can still end an app that never shows one.
  if (auto ok = fs::write_file_atomic(pid_file(apps, bundle_id), fmt::format("{} {}\n", started.pid, since), 0600);
      !ok) {
    return ok;
  }
  return place_window(udid, record.display, started.pid);
}

// Looks for the app's window every 50 ms over a fresh connection, then fits it to the screen,
// raises it and gives it the focus. It gives up when the display does not answer, the process is
// gone or the time limit passes.
Result<void> X11Layer::place_window(const std::string& udid, int display, pid_t pid) {
  const auto deadline = Clock::now() + kWindowLimit;
  while (true) {
    bool placed = false;
    const bool answered = with_display(data_dir_, udid, display, kExchangeLimitMs, [&](xcb_connection_t* c) {
      const auto atom = wm_pid_atom(c);
      if (!atom) return false;
      const xcb_atom_t wm_pid = *atom;
      // No client has set a pid on a window yet, so there is nothing to match. Returning true
      // means the display answered and the search goes on.
      if (wm_pid == XCB_ATOM_NONE) return true;
      xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
      if (!tree) return false;
      const xcb_window_t* kids = xcb_query_tree_children(tree);
      const int n = xcb_query_tree_children_length(tree);
      // The server lists children from bottom to top. If the app has several windows they are
      // raised in that order, so they keep their stacking and the topmost gets the focus last.
      for (int i = 0; i < n; ++i) {
        auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
        // Override-redirect windows are menus, tooltips and the like that place themselves, and
        // stretching them would cover the app. The attributes are null if the window vanished
        // since the tree was read.
        const bool shown = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE && !attrs->override_redirect;
        std::free(attrs);
        if (!shown) continue;
        if (window_pid(c, kids[i], wm_pid) != pid) continue;
        // The server takes the values in the order of the mask bits: x, y, width, height, stack
        // mode. Adding a field to the mask means putting its value in the matching place.
        const uint32_t values[] = {0, 0, screen->width_in_pixels, screen->height_in_pixels, XCB_STACK_MODE_ABOVE};
        xcb_configure_window(c, kids[i],
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                             values);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, kids[i], XCB_CURRENT_TIME);
        placed = true;
      }
      std::free(tree);
      // The configure and focus requests have no replies. This round trip sends them and waits
      // until the server has handled them before the connection closes.
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      return true;
    });
    if (placed) return {};
    if (!answered) return std::unexpected(Error(ErrHidUnavailable));
    // A start time of 0 means there is no such process, so an app that quit early is reported at
    // once rather than after the full wait.
    if (simdevices::start_time(pid) == 0) return std::unexpected(Error(fmt::format("the app {} ended", pid)));
    if (Clock::now() >= deadline) return std::unexpected(Error("the app showed no window in time"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// First asks the display which window has the focus and walks up from it to one that names a pid.
// If that yields no live process, the running app whose pid file was written last is taken
// instead, and nullopt means no app is running.
std::optional<pid_t> X11Layer::frontmost_pid(const std::string& udid, int display) const {
  std::optional<pid_t> focused;
  with_display(data_dir_, udid, display, kExchangeLimitMs, [&](xcb_connection_t* c) {
    const auto atom = wm_pid_atom(c);
    if (!atom) return false;
    const xcb_atom_t wm_pid = *atom;
    if (wm_pid == XCB_ATOM_NONE) return true;
    auto* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    if (!focus) return false;
    xcb_window_t w = focus->focus;
    std::free(focus);
    // The focus may sit on a child of the top-level that carries the pid.
    for (int up = 0; up < 64 && w != XCB_NONE && w != XCB_INPUT_FOCUS_POINTER_ROOT; ++up) {
      focused = window_pid(c, w, wm_pid);
      if (focused) return true;
      auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
      if (!tree) return false;
      // A window whose parent is the root is a top-level one, so the walk ends there. The bound of
      // 64 steps ends it as well should the tree keep changing underneath.
      w = tree->parent == tree->root ? XCB_NONE : tree->parent;
      std::free(tree);
    }
    return true;
  });
  if (focused && simdevices::start_time(*focused) != 0) return focused;
  const fsys::path apps = simdevices::device_dir(data_dir_, udid) / "apps";
  std::optional<pid_t> last;
  fsys::file_time_type newest{};
  std::error_code ec;
  // A missing apps folder sets `ec` and gives an empty loop. For "org.example.App.pid" the stem is
  // "org.example.App", the id running_pid expects.
  for (const auto& entry : fsys::directory_iterator(apps, ec)) {
    if (entry.path().extension() != ".pid") continue;
    auto pid = running_pid(apps, entry.path().stem().string());
    const auto when = fsys::last_write_time(entry.path(), ec);
    // The first live app is taken whatever its file time, so the starting value of `newest` does
    // not matter.
    if (pid && !ec && (!last || when > newest)) {
      last = pid;
      newest = when;
    }
  }
  return last;
}

// Combines the bus address stored by boot with the pid of the app in front. A booted device
// without a running app gives ErrNotReady, which callers can tell apart from the device not being
// booted.
Result<nlohmann::json> X11Layer::accessibility_elements(const std::string& udid) {
  const auto record = simdevices::read_state(data_dir_, udid);
  if (record.state != "booted") return std::unexpected(Error(fmt::format("device {} is not booted", udid)));
  auto bus = fs::read_file(simdevices::device_dir(data_dir_, udid) / "bus");
  if (!bus) return std::unexpected(Error(fmt::format("device {} has no session bus", udid)));
  // boot ends the address with a newline, which is not part of it and is stripped before use.
  std::string address = *bus;
  while (!address.empty() && address.back() == '\n') address.pop_back();
  const auto pid = frontmost_pid(udid, record.display);
  if (!pid) return std::unexpected(Error(ErrNotReady));
  return read_accessibility(address, *pid, ReadLimits{});
}

Result<void> X11Layer::terminate(const std::string& udid, const std::string& bundle_id) {
  const auto record = simdevices::read_state(data_dir_, udid);
  if (record.state != "booted") return std::unexpected(Error(fmt::format("device {} is not booted", udid)));
  if (!valid_bundle_id(bundle_id)) return std::unexpected(Error(fmt::format("{} is not running", bundle_id)));
  const fsys::path apps = simdevices::device_dir(data_dir_, udid) / "apps";
  auto pid = running_pid(apps, bundle_id);
  if (!pid) return std::unexpected(Error(fmt::format("{} is not running", bundle_id)));
  // end_processes compares this start time again before it signals, so a pid reused from here on
  // is left alone. The app leads its own group, so children that stayed in that group are
  // signalled too.
  const std::vector<simdevices::Process> procs = {{*pid, simdevices::start_time(*pid)}};
  const bool ended = end_processes(procs, std::chrono::seconds(kShutdownLimitSeconds));
  std::error_code ec;
  fsys::remove(pid_file(apps, bundle_id), ec);
  if (!ended) return std::unexpected(Error(fmt::format("{} did not end", bundle_id)));
  return {};
}

// Finds an installed app by the scheme its desktop entry declares and starts it with the URL. The
// device's state is not checked here but in start_app, once an app has matched.
Result<void> X11Layer::open_url(const std::string& udid, const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::unexpected(Error(fmt::format("no scheme in {}", url)));
  std::string wanted = "x-scheme-handler/" + url.substr(0, colon);
  for (auto& ch : wanted) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const fsys::path apps = simdevices::device_dir(data_dir_, udid) / "apps";
  std::error_code ec;
  std::vector<std::string> ids;
  for (const auto& entry : fsys::directory_iterator(apps, ec)) {
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) ids.push_back(entry.path().filename().string());
  }
  // Directory order is not fixed. Sorting makes the same app win each time when several declare
  // the scheme: the one whose id comes first in byte order.
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    if (!valid_bundle_id(id)) continue;
    GPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename((apps / id / (id + ".desktop")).c_str()));
    if (!info) continue;
    // The array belongs to `info`, ends in a null pointer and may itself be null when the entry
    // declares no types.
    const char* const* types = g_app_info_get_supported_types(G_APP_INFO(info.get()));
    for (; types && *types; ++types) {
      std::string type = *types;
      for (auto& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The first match settles it: if starting that app fails, its error is returned and no other
      // app is tried.
      if (type == wanted) return start_app(udid, id, url);
    }
  }
  return std::unexpected(Error(fmt::format("no installed app opens {} URLs", url.substr(0, colon))));
}

}  // namespace morvalix::tessdrive::device::x11
