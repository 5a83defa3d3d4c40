// A session's connections to a device's display, both made with its cookie:
// one for input (XTest), used by the calls of the session, and one for the
// screen, owned by the framebuffer's thread. That thread watches the root
// window through DAMAGE and copies the screen with MIT-SHM straight into a
// shared surface whose file the server was handed, at most 60 times a
// second; everything drawn between two copies is one copy.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <memory>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "common/simframe/surface.h"
#include "tessdrive/src/core/hid_keycodes.h"
#include "tessdrive/src/device/x11/x11_session.h"

namespace morvalix::tessdrive::device::x11 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCookieName = "MIT-MAGIC-COOKIE-1";
constexpr auto kCopyInterval = std::chrono::microseconds(1'000'000 / 60);

// Runs `fn` with the socket cut by shutdown(2) should it take longer than
// `limit_ms`: xcb waits without a limit of its own.
template <class F>
auto bounded(int fd, int limit_ms, F fn) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock hold(m);
    if (!cv.wait_for(hold, std::chrono::milliseconds(limit_ms), [&] { return done; })) ::shutdown(fd, SHUT_RDWR);
  });
  auto result = fn();
  {
    std::lock_guard hold(m);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  return result;
}

}  // namespace

int connect_socket(int display) {
  const std::string path = fmt::format("/tmp/.X11-unix/X{}", display);
  for (const bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An abstract name starts with a zero byte and is as long as given.
    const std::size_t at = abstract ? 1 : 0;
    std::memcpy(addr.sun_path + at, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

namespace {

// A connection to display `display` through `cookie` whose setup, and the
// exchange `check` then makes, answered within the exchange limit; none
// otherwise.
template <class F>
xcb_connection_t* connect_display(int display, const std::string& cookie, F check) {
  const int fd = connect_socket(display);
  if (fd < 0) return nullptr;
  std::string data = cookie;
  xcb_auth_info_t auth{static_cast<int>(std::strlen(kCookieName)), const_cast<char*>(kCookieName),
                       static_cast<int>(data.size()), data.data()};
  xcb_connection_t* c = bounded(fd, kExchangeLimitMs, [&] {
    xcb_connection_t* conn = xcb_connect_to_fd(fd, &auth);
    if (!xcb_connection_has_error(conn) && !check(conn)) ::shutdown(fd, SHUT_RDWR);
    return conn;
  });
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);  // closes fd
    return nullptr;
  }
  return c;
}

// The framebuffer of one session: its own connection, serviced by its own
// thread, which waits on the connection and a stop pipe and never blocks in
// xcb, so a stopped display costs only this thread's time, and a display
// that leaves a request unanswered for the exchange limit is cut off.
class Framebuffer {
 public:
  Framebuffer(xcb_connection_t* c, int stop_read, int stop_write)
      : c_(c), fd_(xcb_get_file_descriptor(c)), stop_read_(stop_read), stop_write_(stop_write) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  Framebuffer(const Framebuffer&) = delete;
  Framebuffer& operator=(const Framebuffer&) = delete;
  ~Framebuffer() {
    const char byte = 1;
    (void)!::write(stop_write_, &byte, 1);
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(c_);
    ::close(stop_read_);
    ::close(stop_write_);
  }

  void start(std::weak_ptr<FramebufferConsumer> consumer, Post post) {
    if (thread_.joinable()) return;
    consumer_ = std::move(consumer);
    post_ = std::move(post);
    thread_ = std::thread([this] { run(); });
  }

 private:
  enum class Wait { ready, stop };

  void run() {
    auto surface = setup();
    if (stop_) return;
    if (!surface) {
      tell(nullptr);
      return;
    }
    if (!copy(*surface)) {
      if (!stop_) tell(nullptr);
      return;
    }
    tell(surface);
    auto last = Clock::now();
    while (!stop_) {
      events();
      if (lost()) break;
      int timeout = -1;
      if (dirty_) {
        const auto due = last + kCopyInterval;
        const auto now = Clock::now();
        if (now >= due) {
          dirty_ = false;
          last = now;
          if (!copy(*surface)) break;
          damaged();
          continue;
        }
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
      }
      if (wait(timeout) == Wait::stop) return;
    }
    if (!stop_) tell(nullptr);
  }

  bool lost() const { return xcb_connection_has_error(c_) != 0; }

  // Takes the events xcb has read or can read now; a screen change marks
  // the surface out of date.
  void events() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      if ((e->response_type & 0x7f) == damage_event_) dirty_ = true;
      std::free(e);
    }
  }

  Wait wait(int timeout_ms) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      stop_ = true;
      return Wait::stop;
    }
    return Wait::ready;
  }

  // The answer to request `sequence`, taking the events that come first.
  // None when the display errs, is lost, or leaves it unanswered for the
  // exchange limit (the connection is then cut), or when stopped.
  template <class Reply>
  Reply* answer(unsigned sequence) {
    xcb_flush(c_);
    const auto until = Clock::now() + std::chrono::milliseconds(kExchangeLimitMs);
    while (true) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(c_, sequence, &reply, &error)) {
        std::free(error);
        return static_cast<Reply*>(reply);
      }
      events();
      if (lost()) return nullptr;
      if (xcb_poll_for_reply(c_, sequence, &reply, &error)) {
        std::free(error);
        return static_cast<Reply*>(reply);
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        return nullptr;
      }
      if (wait(static_cast<int>(left)) == Wait::stop) return nullptr;
    }
  }

  // DAMAGE on the root and a shared segment over a new surface of the
  // screen's size; none when the display lacks either extension.
  std::shared_ptr<simframe::Surface> setup() {
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c_, &xcb_damage_id);
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c_, &xcb_shm_id);
    if (damage == nullptr || !damage->present || shm == nullptr || !shm->present) return nullptr;
    damage_event_ = damage->first_event + XCB_DAMAGE_NOTIFY;
    // The client must announce its version before any other DAMAGE request.
    auto* dv = answer<xcb_damage_query_version_reply_t>(xcb_damage_query_version(c_, 1, 1).sequence);
    if (dv == nullptr) return nullptr;
    std::free(dv);
    // Passing the segment as a file takes MIT-SHM 1.2.
    auto* sv = answer<xcb_shm_query_version_reply_t>(xcb_shm_query_version(c_).sequence);
    const bool fd_passing = sv != nullptr && (sv->major_version > 1 || sv->minor_version >= 2);
    std::free(sv);
    if (!fd_passing) return nullptr;

    auto surface = simframe::Surface::create(screen_->width_in_pixels, screen_->height_in_pixels);
    if (!surface) return nullptr;
    const int fd = ::fcntl((*surface)->fd(), F_DUPFD_CLOEXEC, 0);  // xcb closes what it sends
    if (fd < 0) return nullptr;
    segment_ = xcb_generate_id(c_);
    // Not checked on its own: a refused segment fails the first copy.
    xcb_shm_attach_fd(c_, segment_, fd, 0);
    const xcb_damage_damage_t id = xcb_generate_id(c_);
    xcb_damage_create(c_, id, screen_->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    damage_ = id;
    return *surface;
  }

  // The whole screen into the surface's pixels, which follow its header.
  bool copy(simframe::Surface& surface) {
    // Cleared first: whatever is drawn from here on raises a new event.
    xcb_damage_subtract(c_, damage_, XCB_NONE, XCB_NONE);
    const auto cookie =
        xcb_shm_get_image(c_, screen_->root, 0, 0, static_cast<uint16_t>(surface.width()),
                          static_cast<uint16_t>(surface.height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_,
                          sizeof(simframe::SurfaceHeader));
    auto* r = answer<xcb_shm_get_image_reply_t>(cookie.sequence);
    if (r == nullptr) return false;
    // A depth-24 screen sends 32 bits a pixel, blue first: the surface's own layout.
    const bool ok = r->depth == 24 && r->size >= static_cast<std::uint64_t>(surface.stride()) * surface.height();
    std::free(r);
    return ok;
  }

  void tell(std::shared_ptr<simframe::Surface> surface) {
    post_([consumer = consumer_, surface = std::move(surface)] {
      if (auto c = consumer.lock()) c->did_change_surface(surface);
    });
  }
  void damaged() {
    post_([consumer = consumer_] {
      if (auto c = consumer.lock()) c->did_receive_damage();
    });
  }

  xcb_connection_t* c_;
  int fd_;
  int stop_read_;
  int stop_write_;
  xcb_screen_t* screen_ = nullptr;
  std::weak_ptr<FramebufferConsumer> consumer_;
  Post post_;
  std::thread thread_;
  // The thread's own from here.
  bool stop_ = false;
  bool dirty_ = false;
  std::uint8_t damage_event_ = 0;
  xcb_shm_seg_t segment_ = 0;
  xcb_damage_damage_t damage_ = 0;
};

class X11Session final : public Session {
 public:
  X11Session(xcb_connection_t* c, std::unique_ptr<Framebuffer> framebuffer, double scale)
      : c_(c), fd_(xcb_get_file_descriptor(c)), scale_(scale), framebuffer_(std::move(framebuffer)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~X11Session() override {
    framebuffer_.reset();
    xcb_disconnect(c_);
  }

  Result<void> touch_up(double x, double y) override {
    std::lock_guard hold(lock_);
    if (xcb_connection_has_error(c_)) return std::unexpected(Error(ErrHidUnavailable));
    held_ = false;
    const bool ok = bounded(fd_, kExchangeLimitMs, [&] {
      const auto px = pixel(x);
      const auto py = pixel(y);
      xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, px, py, 0);
      xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, screen_->root, px, py, 0);
      // Confirmed only once the server has answered what followed it.
      xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
      const bool answered = r != nullptr;
      std::free(r);
      return answered;
    });
    if (!ok) return std::unexpected(Error(ErrHidUnavailable));
    return {};
  }

  // Typing sends one list per character: the wait for the answer polls the
  // socket itself instead of starting a watchdog thread each time.
  Result<void> send(const std::vector<HIDEvent>& events) override {
    std::lock_guard hold(lock_);
    if (xcb_connection_has_error(c_)) return std::unexpected(Error(ErrHidUnavailable));
    for (const auto& e : events) {
      if (e.kind == HIDEvent::Kind::delay) return std::unexpected(Error("a delay cannot be sent"));
      if (e.kind == HIDEvent::Kind::orientation && (e.value < 1 || e.value > 4)) {
        return std::unexpected(Error(fmt::format("no device orientation {}", e.value)));
      }
    }
    for (const auto& e : events) put(e);
    if (!confirmed(xcb_get_input_focus(c_).sequence)) return std::unexpected(Error(ErrHidUnavailable));
    return {};
  }

  void attach_consumer(std::weak_ptr<FramebufferConsumer> consumer, Post post) override {
    framebuffer_->start(std::move(consumer), std::move(post));
  }

 private:
  // The pixel under a native point, on the screen's 16-bit grid.
  std::int16_t pixel(double v) const {
    const double p = std::floor(v * scale_);
    return static_cast<std::int16_t>(std::clamp(p, 0.0, 32767.0));
  }

  void key(std::uint8_t type, std::uint32_t input_code) {
    xcb_test_fake_input(c_, type, core::x_keycode(input_code), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  // A usage the kernel maps to no key reaches no key either.
  void put(const HIDEvent& e) {
    using Kind = HIDEvent::Kind;
    switch (e.kind) {
      case Kind::key_down:
      case Kind::key_up:
      case Kind::key_press: {
        const auto code = core::input_code(e.value);
        if (!code) return;
        if (e.kind != Kind::key_up) key(XCB_KEY_PRESS, *code);
        if (e.kind != Kind::key_down) key(XCB_KEY_RELEASE, *code);
        return;
      }
      case Kind::button_down:
      case Kind::button_up: {
        std::uint32_t code = core::kInputHomePage;
        if (e.value == static_cast<std::uint32_t>(Button::lock)) code = core::kInputScreenLock;
        if (e.value == static_cast<std::uint32_t>(Button::side)) code = core::kInputPower;
        key(e.kind == Kind::button_down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code);
        return;
      }
      case Kind::orientation: {
        if (orientation_atom_ == XCB_NONE) {
          static constexpr std::string_view kName = "_MORVALIX_ORIENTATION";
          auto* r = static_cast<xcb_intern_atom_reply_t*>(
              reply(xcb_intern_atom(c_, 0, kName.size(), kName.data()).sequence));
          if (r == nullptr) return;  // the connection is cut: the confirmation fails too
          orientation_atom_ = r->atom;
          std::free(r);
        }
        const std::uint32_t value = e.value;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, orientation_atom_, XCB_ATOM_CARDINAL, 32, 1,
                            &value);
        return;
      }
      // The one finger is the pointer with button 1: a down while it is
      // held only moves it.
      case Kind::touch_down:
      case Kind::touch_up: {
        const auto px = pixel(e.x);
        const auto py = pixel(e.y);
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, px, py, 0);
        if (e.kind == Kind::touch_down && !held_) {
          xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, screen_->root, px, py, 0);
          held_ = true;
        } else if (e.kind == Kind::touch_up) {
          xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, screen_->root, px, py, 0);
          held_ = false;
        }
        return;
      }
      case Kind::delay: return;
    }
  }

  // The answer to request `sequence` within the exchange limit; none when
  // the display errs, is lost or is too slow (the socket is then cut).
  void* reply(unsigned sequence) {
    xcb_flush(c_);
    const auto until = Clock::now() + std::chrono::milliseconds(kExchangeLimitMs);
    while (true) {
      void* r = nullptr;
      xcb_generic_error_t* error = nullptr;
      // Reading events is what pulls the socket's bytes in.
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) std::free(e);
      if (xcb_poll_for_reply(c_, sequence, &r, &error)) {
        std::free(error);
        return r;
      }
      if (xcb_connection_has_error(c_)) return nullptr;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        return nullptr;
      }
      pollfd p{fd_, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left));
    }
  }
  // Confirmed once the server has answered what followed the events.
  bool confirmed(unsigned sequence) {
    void* r = reply(sequence);
    std::free(r);
    return r != nullptr;
  }

  std::mutex lock_;
  xcb_atom_t orientation_atom_ = XCB_NONE;
  xcb_connection_t* c_;
  int fd_;
  double scale_;
  bool held_ = false;  // button 1, as this session last pressed or released it
  xcb_screen_t* screen_ = nullptr;
  std::unique_ptr<Framebuffer> framebuffer_;
};

}  // namespace

Result<std::unique_ptr<Session>> open_session(int display, const std::string& cookie, double scale) {
  // The input extension must be there and answer in time too.
  xcb_connection_t* input = connect_display(display, cookie, [](xcb_connection_t* c) {
    auto* r = xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr);
    std::free(r);
    return r != nullptr;
  });
  if (input == nullptr) return std::unexpected(Error(ErrHidUnavailable));
  xcb_connection_t* screen = connect_display(display, cookie, [](xcb_connection_t* c) {
    xcb_prefetch_extension_data(c, &xcb_damage_id);
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    return xcb_get_extension_data(c, &xcb_damage_id) != nullptr && xcb_get_extension_data(c, &xcb_shm_id) != nullptr;
  });
  int stop[2] = {-1, -1};
  if (screen == nullptr || ::pipe2(stop, O_CLOEXEC) != 0) {
    if (screen != nullptr) xcb_disconnect(screen);
    xcb_disconnect(input);
    return std::unexpected(Error(ErrSurfaceUnavailable));
  }
  return std::make_unique<X11Session>(input, std::make_unique<Framebuffer>(screen, stop[0], stop[1]), scale);
}

}  // namespace morvalix::tessdrive::device::x11
