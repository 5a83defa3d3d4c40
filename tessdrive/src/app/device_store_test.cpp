// Attaching against a recording layer: the paths a real display seldom
// takes on cue (a screen that never comes, an input that refuses the first
// event).
#include "tessdrive/src/app/device_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/simframe/surface.h"

namespace morvalix::tessdrive::app {
namespace {

using nlohmann::json;
constexpr const char* kUdid = "6C1D2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

struct Record {
  int touches = 0;
  int sessions_alive = 0;
  bool touch_fails = false;
  bool screen = false;  // the framebuffer has a first surface to give
  bool consumer_before_touch = false;
};

class RecordingSession final : public device::Session {
 public:
  explicit RecordingSession(Record& r) : r_(r) { ++r_.sessions_alive; }
  ~RecordingSession() override { --r_.sessions_alive; }
  Result<void> touch_up(double x, double y) override {
    ++r_.touches;
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    if (r_.touch_fails) return std::unexpected(Error(device::ErrHidUnavailable));
    return {};
  }
  Result<void> send(const std::vector<device::HIDEvent>&) override { return {}; }
  void attach_consumer(std::weak_ptr<device::FramebufferConsumer> consumer, device::Post post) override {
    r_.consumer_before_touch = r_.touches == 0;
    if (!r_.screen) return;
    auto surface = simframe::Surface::create(2, 2);
    ASSERT_TRUE(surface);
    post([consumer, s = *surface] {
      if (auto c = consumer.lock()) c->did_change_surface(s);
    });
  }

 private:
  Record& r_;
};

class RecordingLayer final : public device::DeviceLayer {
 public:
  explicit RecordingLayer(Record& r) : r_(r) {}
  Result<std::vector<device::Simulator>> list(bool) override {
    return std::vector<device::Simulator>{{kUdid, "Phone", device::State::booted, 1179, 2556, 3, true}};
  }
  Result<void> boot(const std::string&) override { return {}; }
  Result<void> shutdown(const std::string&) override { return {}; }
  Result<std::unique_ptr<device::Session>> attach(const std::string& udid) override {
    EXPECT_EQ(udid, kUdid);
    return std::make_unique<RecordingSession>(r_);
  }
  Result<void> set_hardware_keyboard(const std::string&, bool) override { return {}; }
  Result<void> install(const std::string&, const std::string&) override { return {}; }
  Result<void> launch(const std::string&, const std::string&) override { return {}; }
  Result<void> terminate(const std::string&, const std::string&) override { return {}; }
  Result<void> open_url(const std::string&, const std::string&) override { return {}; }
  Result<nlohmann::json> accessibility_elements(const std::string&) override {
    return std::unexpected(Error(device::ErrNotReady));
  }
  Result<std::uint32_t> clipboard_owner(const std::string&) override { return 0u; }
  Result<std::vector<std::string>> client_environment(const std::string&) override {
    return std::vector<std::string>{};
  }

 private:
  Record& r_;
};

struct Attached {
  core::RPCResult<json> attach;
  core::RPCResult<json> describe;
  std::chrono::steady_clock::duration took;
};

asio::awaitable<void> run_attach(MethodTable& table, Attached& out, std::chrono::steady_clock::time_point start) {
  const json params = {{"udid", kUdid}};
  out.attach = co_await table.at("attach").run(core::Parameters(params));
  out.took = std::chrono::steady_clock::now() - start;
  out.describe = co_await table.at("describeDevice").run(core::Parameters(params));
}

Attached attach_with(Record& r) {
  asio::io_context io(1);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Output output(null_fd);
  DeviceStore store(std::make_unique<RecordingLayer>(r), output);
  MethodTable table = device_methods(store);
  Attached out{core::refuse(core::HelperCode::operationFailed), core::refuse(core::HelperCode::operationFailed), {}};
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, run_attach(table, out, start), asio::detached);
  io.run();
  ::close(null_fd);
  return out;
}

TEST(DeviceStoreAttach, NoFirstScreenIn100LooksIsSurfaceUnavailable) {
  Record r;
  Attached a = attach_with(r);
  ASSERT_FALSE(a.attach);
  EXPECT_EQ(a.attach.error().message, "surface_unavailable");
  EXPECT_TRUE(r.consumer_before_touch);
  EXPECT_GE(a.took, std::chrono::milliseconds(100 * 50));
  EXPECT_EQ(r.sessions_alive, 0);
  ASSERT_TRUE(a.describe);
  EXPECT_EQ((*a.describe)["attached"], false);
}

TEST(DeviceStoreAttach, AFailingFirstEventClosesTheSessionWithItsError) {
  Record r;
  r.touch_fails = true;
  Attached a = attach_with(r);
  ASSERT_FALSE(a.attach);
  EXPECT_EQ(a.attach.error().message, "hid_unavailable");
  EXPECT_EQ(r.touches, 1);
  EXPECT_EQ(r.sessions_alive, 0);
  EXPECT_EQ((*a.describe)["attached"], false);
}

TEST(DeviceStoreAttach, AttachedOnceTheFirstScreenCame) {
  Record r;
  r.screen = true;
  Attached a = attach_with(r);
  ASSERT_TRUE(a.attach);
  EXPECT_EQ((*a.attach)["attached"], true);
  EXPECT_LT(a.took, std::chrono::milliseconds(100 * 50));
  EXPECT_EQ(r.touches, 1);
  EXPECT_EQ((*a.describe)["attached"], true);
}

}  // namespace
}  // namespace morvalix::tessdrive::app
