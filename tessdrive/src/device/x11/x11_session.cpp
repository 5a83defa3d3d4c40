// A session's connection to a device's display: the cookie's client,
// talking XTest for input and GetImage for the screen.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tessdrive/src/device/x11/x11_session.h"

namespace morvalix::tessdrive::device::x11 {

namespace {

constexpr const char* kCookieName = "MIT-MAGIC-COOKIE-1";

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

class X11Session final : public Session {
 public:
  X11Session(xcb_connection_t* c, int fd) : c_(c), fd_(fd) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~X11Session() override { xcb_disconnect(c_); }

  Result<void> touch_up(double x, double y) override {
    std::lock_guard hold(lock_);
    if (xcb_connection_has_error(c_)) return std::unexpected(Error(ErrHidUnavailable));
    const bool ok = bounded(fd_, kExchangeLimitMs, [&] {
      const auto px = static_cast<int16_t>(x);
      const auto py = static_cast<int16_t>(y);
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

  Result<Frame> capture() override {
    std::lock_guard hold(lock_);
    if (xcb_connection_has_error(c_)) return std::unexpected(Error(ErrSurfaceUnavailable));
    const unsigned w = screen_->width_in_pixels;
    const unsigned h = screen_->height_in_pixels;
    Frame f{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    // In bands: one GetImage answer of a whole 4096 x 4096 screen would pass
    // the request size a server has to accept.
    const unsigned band = std::max(1u, (4u << 20) / (w * 4));
    const bool ok = bounded(fd_, kExchangeLimitMs, [&] {
      for (unsigned y = 0; y < h; y += band) {
        const unsigned rows = std::min(band, h - y);
        xcb_get_image_reply_t* r = xcb_get_image_reply(
            c_,
            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, 0, static_cast<int16_t>(y),
                          static_cast<uint16_t>(w), static_cast<uint16_t>(rows), ~0u),
            nullptr);
        if (!r) return false;
        const int len = xcb_get_image_data_length(r);
        const std::uint8_t* src = xcb_get_image_data(r);
        // A depth-24 screen sends 32 bits a pixel, blue first.
        if (r->depth != 24 || len < static_cast<int>(w * rows * 4)) {
          std::free(r);
          return false;
        }
        std::uint8_t* dst = f.rgba.data() + static_cast<std::size_t>(y) * w * 4;
        for (std::size_t i = 0; i < static_cast<std::size_t>(w) * rows; ++i) {
          dst[i * 4 + 0] = src[i * 4 + 2];
          dst[i * 4 + 1] = src[i * 4 + 1];
          dst[i * 4 + 2] = src[i * 4 + 0];
          dst[i * 4 + 3] = 255;
        }
        std::free(r);
      }
      return true;
    });
    if (!ok) return std::unexpected(Error(ErrSurfaceUnavailable));
    return f;
  }

 private:
  std::mutex lock_;
  xcb_connection_t* c_;
  int fd_;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Session>> open_session(int display, const std::string& cookie) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error(ErrHidUnavailable));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%d", display);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::unexpected(Error(ErrHidUnavailable));
  }
  std::string data = cookie;
  xcb_auth_info_t auth{static_cast<int>(std::strlen(kCookieName)), const_cast<char*>(kCookieName),
                       static_cast<int>(data.size()), data.data()};
  xcb_connection_t* c = bounded(fd, kExchangeLimitMs, [&] {
    xcb_connection_t* conn = xcb_connect_to_fd(fd, &auth);
    if (xcb_connection_has_error(conn)) return conn;
    // The input extension must be there and answer in time too.
    auto* r = xcb_test_get_version_reply(conn, xcb_test_get_version(conn, 2, 2), nullptr);
    if (!r) ::shutdown(fd, SHUT_RDWR);
    std::free(r);
    return conn;
  });
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::unexpected(Error(ErrHidUnavailable));
  }
  return std::make_unique<X11Session>(c, fd);
}

}  // namespace morvalix::tessdrive::device::x11
