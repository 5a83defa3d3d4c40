// The real morvalix-screenshot on a display of its own: the overlay driven
// with xdotool over a root window painted with a known pattern, and the
// portal road against a python3-dbusmock screenshot portal on a private bus.
#include "apps/desktop/src/screenshot/screenshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/programs.h"

// Runs the built screenshot program as a child process and judges it by exit status, standard
// error and the file it leaves behind. The overlay tests start a private X server, paint its root
// window with a computed pattern, drag over it and compare the saved pixels with the same formula.
// The portal tests start a private bus and a mock portal, then run the program without a display
// so that nothing else can answer. Each test gets its own temporary folder for the picture and the
// logs. Servers have to report that they are ready before the program starts, and are stopped
// clients first.
extern char** environ;

namespace morvalix::desktop::screenshot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child with arguments and its own environment changes (an empty value
// removes the variable), standard error in a file.
class Child {
 public:
  // Starts the program at once. The environment is built in layers: the test's own variables, then
  // the sanitizer option, then changes, so an entry in changes wins over both.
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& changes, const fs::path& err) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      const auto eq = s.find('=');
      if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
    }
    // The sanitizer's list of suppressions used would pass for a message on
    // standard error.
    auto& lsan = env["LSAN_OPTIONS"];
    // Appends to options already set instead of replacing them: "a=1" becomes
    // "a=1:print_suppressions=0", and an empty value gets no leading colon.
    lsan += (lsan.empty() ? "" : ":") + std::string("print_suppressions=0");
    for (const auto& [k, v] : changes) {
      if (v.empty()) env.erase(k);
      else env[k] = v;
    }
    // The strings are all in place before any pointer to them is taken; a later push_back could
    // move them and leave envp pointing at freed memory.
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : entries) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // O_TRUNC clears what an earlier child wrote to the same path, so a second run in one test is
    // judged by its own messages alone.
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The p variant searches PATH, which lets the fixtures name "Xvfb" or "sh" without a folder.
    EXPECT_EQ(::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()), 0) << argv[0];
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    // A child already reaped is not signalled, since the system may have given its pid to another
    // process.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      wait(5s);
    }
  }
  // Polls every 20 ms until the child ends or limit passes; nullopt means it is still running. The
  // status is kept, because a process can be reaped only once, so later calls return the same
  // value.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // A death by signal is reported as the shell does it: SIGTERM, 15, gives 143, which cannot
        // be taken for the program's own 0 or 1.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A file that is missing reads as empty, which lets start() poll for the bus address before the
// file exists.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pattern's pixel at (x, y): no two pixels of the screen alike.
unsigned long pattern(int x, int y) {
  // Red and green hold the low bytes of x and y, and blue holds the high bits, x in the upper
  // nibble and y in the lower. (300, 250) gives 0x2CFA10, while (44, 250) gives 0x2CFA00.
  return (static_cast<unsigned long>(x & 0xff) << 16) | (static_cast<unsigned long>(y & 0xff) << 8) |
         static_cast<unsigned long>(((x >> 8) << 4) | (y >> 8));
}

class Screenshot : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = testing::programs::screenshot();
    ASSERT_FALSE(program_.empty());
    err_ = fs::path(dir_.path) / "stderr";
    out_ = fs::path(dir_.path) / "shot.png";
  }
  fs::path program_;
  testing::TempDir dir_;
  fs::path err_, out_;
};

// A display of its own whose root window shows the pattern.
class Overlay : public Screenshot {
 protected:
  void SetUp() override {
    Screenshot::SetUp();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The child inherits the write end under the same number. The parent closes its own copy after
    // the spawn, so the read below meets end of file if Xvfb dies instead of blocking for good.
    const std::string fd = std::to_string(fds[1]);
    // With -displayfd the server picks a free display itself and writes its number and a newline
    // once it accepts connections, so parallel runs do not collide and no sleep is needed.
    xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", fd, "-screen", "0", "640x480x24",
                                                             "-nolisten", "tcp", "-noreset"},
                                    std::map<std::string, std::string>{}, fs::path(dir_.path) / "xvfb.err");
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << read_text(fs::path(dir_.path) / "xvfb.err");
    display_name_ = ":" + number;
    x_ = XOpenDisplay(display_name_.c_str());
    ASSERT_NE(x_, nullptr);
    const int screen = DefaultScreen(x_);
    const Window root = RootWindow(x_, screen);
    Pixmap pm = XCreatePixmap(x_, root, 640, 480, 24);
    XImage* img = XCreateImage(x_, DefaultVisual(x_, screen), 24, ZPixmap, 0, nullptr, 640, 480, 32, 0);
    // Allocated with malloc because XDestroyImage frees the data along with the image.
    // bytes_per_line was worked out by XCreateImage from the width and padding: 2560 at 32 bits a
    // pixel.
    img->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(img->bytes_per_line) * 480));
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) XPutPixel(img, x, y, pattern(x, y));
    GC gc = XCreateGC(x_, pm, 0, nullptr);
    XPutImage(x_, pm, gc, img, 0, 0, 0, 0, 640, 480);
    XDestroyImage(img);
    XFreeGC(x_, gc);
    // A new background shows only when the window is next cleared, hence XClearWindow; XSync then
    // waits until the server has carried it all out, before any program can capture the screen.
    XSetWindowBackgroundPixmap(x_, root, pm);
    XClearWindow(x_, root);
    XSync(x_, False);
  }
  void TearDown() override {
    // The connection closes while the server still runs; Xlib's default handler ends the whole
    // process when a connection is lost.
    if (x_) XCloseDisplay(x_);
    xvfb_.reset();
  }
  std::map<std::string, std::string> env() const {
    // The bus address leads nowhere, so the portal cannot be reached and the program has to take
    // the overlay road.
    return {{"DISPLAY", display_name_}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
            {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", ""}};
  }
  // xdotool on the test's display, once the overlay is up and holds the pointer.
  void drive(const std::string& actions) {
    const std::string prefix = "DISPLAY=" + display_name_ + " xdotool ";
    // --sync blocks until a visible window has this exact title. Being visible comes before
    // holding the pointer, so the pause that follows leaves time for the grab.
    ASSERT_EQ(std::system((prefix + "search --sync --onlyvisible --name '^morvalix-screenshot$' >/dev/null").c_str()), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(std::system((prefix + actions).c_str()), 0) << actions;
  }

  std::unique_ptr<Child> xvfb_;
  std::string display_name_;
  Display* x_ = nullptr;
};

TEST_F(Overlay, ADragSavesThatRegionOfTheFrozenScreen) {
  Child shot({program_.string(), out_.string()}, env(), err_);
  // The drag runs from (100, 100) to (300, 250), so the picture must be 200 by 150. The stop at
  // (180, 170) makes sure the last position counts, not the first move.
  drive("mousemove 100 100 mousedown 1 mousemove 180 170 mousemove 300 250 mouseup 1");
  ASSERT_EQ(shot.wait(10s), 0) << read_text(err_);
  EXPECT_EQ(read_text(err_), "");
  GError* e = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(out_.c_str(), &e);
  ASSERT_NE(png, nullptr) << (e ? e->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(png), 200);
  EXPECT_EQ(gdk_pixbuf_get_height(png), 150);
  const guchar* px = gdk_pixbuf_get_pixels(png);
  // Rows may be padded and the picture may carry alpha, so offsets use the stride and channel
  // count rather than 200 * 3.
  const int stride = gdk_pixbuf_get_rowstride(png);
  const int channels = gdk_pixbuf_get_n_channels(png);
  int wrong = 0;
  for (int y = 0; y < 150; ++y) {
    for (int x = 0; x < 200; ++x) {
      const guchar* p = px + y * stride + x * channels;
      const unsigned long got = (static_cast<unsigned long>(p[0]) << 16) | (static_cast<unsigned long>(p[1]) << 8) | p[2];
      // wrong grows only on a mismatch, and only the first three are printed, so a shifted picture
      // does not flood the log with 30000 lines.
      if (got != pattern(100 + x, 100 + y) && wrong++ < 3) {
        ADD_FAILURE() << "pixel (" << x << "," << y << ") is " << std::hex << got << ", want " << pattern(100 + x, 100 + y);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  g_object_unref(png);
}

TEST_F(Overlay, EscapeCancelsWithoutAWord) {
  Child shot({program_.string(), out_.string()}, env(), err_);
  // Escape comes while the button is still down, so a selection already under way must be dropped
  // too.
  drive("mousemove 50 50 mousedown 1 mousemove 120 90 key Escape");
  ASSERT_EQ(shot.wait(10s), 0) << read_text(err_);
  EXPECT_EQ(read_text(err_), "");
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(Screenshot, WithoutADisplayItSaysSoAndFails) {
  Child shot({program_.string(), out_.string()},
             {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
             err_);
  EXPECT_EQ(shot.wait(10s), 1);
  EXPECT_NE(read_text(err_).find("morvalix-screenshot: "), std::string::npos) << read_text(err_);
  EXPECT_FALSE(fs::exists(out_));
}

// A private session bus with a mock screenshot portal that answers every
// request with the given response and file.
constexpr const char* kPortalTemplate = R"PY(
import dbus
from gi.repository import GLib
from dbusmock.mockobject import get_object

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Screenshot'
SYSTEM_BUS = False

def load(mock, parameters):
    mock.AddProperty(MAIN_IFACE, 'version', dbus.UInt32(2))
    response = dbus.UInt32(parameters.get('response', 0))
    uri = parameters.get('uri', '')

    def screenshot(self, parent, options):
        assert bool(options['interactive'])
        path = '/org/freedesktop/portal/desktop/request/mock/' + str(options['handle_token'])
        self.AddObject(path, 'org.freedesktop.portal.Request', {}, [])
        results = dbus.Dictionary({'uri': uri} if uri else {}, signature='sv')
        def answer():
            get_object(path).EmitSignal('org.freedesktop.portal.Request', 'Response', 'ua{sv}', [response, results])
            return False
        GLib.timeout_add(200, answer)
        return dbus.ObjectPath(path)

    mock.AddMethod(MAIN_IFACE, 'Screenshot', 'sa{sv}', 'o', screenshot)
)PY";

class Portal : public Screenshot {
 protected:
  void start(int response, const std::string& uri) {
    const fs::path tmpl = fs::path(dir_.path) / "portal_screenshot.py";
    std::ofstream(tmpl) << kPortalTemplate;
    const fs::path addr_file = fs::path(dir_.path) / "bus";
    // start() may run twice in one test; an address left from the first bus would end the wait
    // below too early.
    fs::remove(addr_file);
    // The shell is there only to send the address to a file, as Child discards standard output.
    // exec puts the daemon in the shell's place, so the SIGTERM from Child reaches the daemon
    // itself.
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"sh", "-c", "exec dbus-daemon --session --nofork --print-address > '" + addr_file.string() + "'"},
        std::map<std::string, std::string>{}, fs::path(dir_.path) / "bus.err");
    // Waits up to about five seconds for the newline, which shows that the address was written
    // whole.
    for (int i = 0; i < 250 && read_text(addr_file).find('\n') == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
    address_ = read_text(addr_file);
    // With nothing but newlines, or nothing at all, find_last_not_of returns npos; npos + 1 wraps
    // to 0 and the whole string is erased, which the next check catches.
    address_.erase(address_.find_last_not_of("\n") + 1);
    ASSERT_FALSE(address_.empty()) << read_text(fs::path(dir_.path) / "bus.err");
    const std::string params = "{\"response\": " + std::to_string(response) + ", \"uri\": \"" + uri + "\"}";
    mock_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", tmpl.string(), "-p", params},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address_}}, fs::path(dir_.path) / "mock.err");
    // The mock is ready once it owns the portal's name, so the bus itself is asked; a program
    // started sooner would find no portal.
    const std::string probe = "DBUS_SESSION_BUS_ADDRESS='" + address_ +
                              "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                              "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.portal.Desktop 2>/dev/null "
                              "| grep -q 'boolean true'";
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      up = std::system(probe.c_str()) == 0;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << read_text(fs::path(dir_.path) / "mock.err");
  }
  int take() {
    // No display: only the portal can answer.
    Child shot({program_.string(), out_.string()},
               {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", address_}}, err_);
    // A program still running after 20 seconds gives -1, which matches no expected status; the
    // Child then ends it on return.
    return shot.wait(20s).value_or(-1);
  }
  void TearDown() override {
    // The mock is a client of the bus and goes first. Resetting an empty pointer does nothing, so
    // this also holds when start() failed halfway.
    mock_.reset();
    bus_.reset();
  }
  std::unique_ptr<Child> bus_, mock_;
  std::string address_;
};

TEST_F(Portal, ResponseZeroCopiesTheFileItNames) {
  // The spaces become %20 in the URI, so the copy succeeds only if the program decodes it back to
  // a path.
  const fs::path picked = fs::path(dir_.path) / "Screenshot from the portal.png";
  std::ofstream(picked, std::ios::binary) << "\x89PNG portal bytes";
  gchar* uri = g_filename_to_uri(picked.c_str(), nullptr, nullptr);
  start(0, uri);
  g_free(uri);
  EXPECT_EQ(take(), 0) << read_text(err_);
  EXPECT_EQ(read_text(err_), "");
  EXPECT_EQ(read_text(out_), "\x89PNG portal bytes");
}

TEST_F(Portal, ResponseOneIsACancelAndTwoAFailure) {
  start(1, "");
  EXPECT_EQ(take(), 0) << read_text(err_);
  EXPECT_EQ(read_text(err_), "");
  EXPECT_FALSE(fs::exists(out_));
  // The first pair is stopped, client before bus, so the second start() begins with neither
  // running.
  mock_.reset();
  bus_.reset();

  start(2, "");
  EXPECT_EQ(take(), 1);
  EXPECT_NE(read_text(err_).find("morvalix-screenshot: "), std::string::npos) << read_text(err_);
  EXPECT_FALSE(fs::exists(out_));
}

}  // namespace
}  // namespace morvalix::desktop::screenshot
