// What the app tests share: a device layer that answers one booted phone and
// records what its session is sent, and the store and method table around it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/simframe/surface.h"
#include "tessdrive/src/app/device_store.h"
#include "tessdrive/src/app/methods.h"
#include "tessdrive/src/app/output.h"

namespace morvalix::tessdrive::app::test {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kUdid = "6C1D2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

struct Sent {
  std::vector<device::HIDEvent> events;
  Clock::time_point at;
};

struct Record {
  device::Simulator simulator{kUdid, "Phone", device::State::booted, 1179, 2556, 3, true};
  std::vector<std::string> environment;  // the device's client environment
  std::vector<Sent> sends;
  int fail_sends = 0;  // how many sends, from the first, fail
  int fail_at = 0;     // the one send (from 1) that fails
  int touches = 0;     // lifts of the attaching touch
  bool touch_fails = false;
  bool screen = true;  // the framebuffer has a first surface to give
  bool consumer_before_touch = false;
  int sessions_alive = 0;
  std::optional<std::pair<std::string, bool>> hardware_keyboard;
};

class RecordingSession final : public device::Session {
 public:
  explicit RecordingSession(Record& r) : r_(r) { ++r_.sessions_alive; }
  ~RecordingSession() override { --r_.sessions_alive; }
  // Only attaching lifts a finger this way, and always at the origin.
  Result<void> touch_up(double x, double y) override {
    ++r_.touches;
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    if (r_.touch_fails) return std::unexpected(Error(device::ErrHidUnavailable));
    return {};
  }
  Result<void> send(const std::vector<device::HIDEvent>& events) override {
    r_.sends.push_back({events, Clock::now()});
    const int n = static_cast<int>(r_.sends.size());
    if (n <= r_.fail_sends || n == r_.fail_at) return std::unexpected(Error(device::ErrHidUnavailable));
    return {};
  }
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
    return std::vector<device::Simulator>{r_.simulator};
  }
  Result<void> boot(const std::string&) override { return {}; }
  Result<void> shutdown(const std::string&) override { return {}; }
  Result<std::unique_ptr<device::Session>> attach(const std::string& udid) override {
    EXPECT_EQ(udid, r_.simulator.udid);
    return std::make_unique<RecordingSession>(r_);
  }
  Result<void> set_hardware_keyboard(const std::string& udid, bool enabled) override {
    r_.hardware_keyboard = {udid, enabled};
    return {};
  }
  Result<void> install(const std::string&, const std::string&) override { return {}; }
  Result<void> launch(const std::string&, const std::string&) override { return {}; }
  Result<void> terminate(const std::string&, const std::string&) override { return {}; }
  Result<void> open_url(const std::string&, const std::string&) override { return {}; }
  Result<nlohmann::json> accessibility_elements(const std::string&) override {
    return std::unexpected(Error(device::ErrNotReady));
  }
  Result<std::uint32_t> clipboard_owner(const std::string&) override { return 0u; }
  Result<std::vector<std::string>> client_environment(const std::string&) override { return r_.environment; }

 private:
  Record& r_;
};

struct Call {
  std::string method;
  json params;
};

// A store over the recording layer, writing its output nowhere, with the
// device methods in its table; a test merges in the methods it drives.
class RecordedDevice {
 public:
  explicit RecordedDevice(Record& r)
      : r_(r),
        io_(1),
        null_fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        output_(null_fd_),
        store_(std::make_unique<RecordingLayer>(r), output_),
        table_(device_methods(store_)) {}
  ~RecordedDevice() { ::close(null_fd_); }
  RecordedDevice(const RecordedDevice&) = delete;
  RecordedDevice& operator=(const RecordedDevice&) = delete;

  DeviceStore& store() { return store_; }
  MethodTable& table() { return table_; }
  asio::io_context& io() { return io_; }
  int null_fd() const { return null_fd_; }

  // Attaches (unless `attach` is false), forgets the sends that took and
  // runs `attached`; then runs the calls in order, each answer as JSON: the
  // result, {"error": message}, or {"thrown": what} for a method that throws.
  std::vector<json> run(const std::vector<Call>& calls, bool attach = true,
                        const std::function<void()>& attached = nullptr) {
    std::vector<json> answers;
    // Built outside the coroutine: GCC 12 cannot build braced lists inside one.
    const core::Parameters attach_params(json{{"udid", r_.simulator.udid}});
    std::vector<core::Parameters> params;
    for (const auto& c : calls) {
      json p = c.params;
      if (!p.contains("udid")) p["udid"] = r_.simulator.udid;
      params.emplace_back(std::move(p));
    }
    auto body = [&]() -> asio::awaitable<void> {
      if (attach) {
        auto a = co_await table_.at("attach").run(attach_params);
        EXPECT_TRUE(a);
        r_.sends.clear();
        if (attached) attached();
      }
      for (std::size_t i = 0; i < calls.size(); ++i) {
        std::optional<std::string> thrown;
        core::RPCResult<json> answer = core::refuse(core::HelperCode::operationFailed);
        try {
          answer = co_await table_.at(calls[i].method).run(params[i]);
        } catch (const std::exception& e) {
          thrown = e.what();
        }
        if (thrown) {
          answers.push_back(json{{"thrown", *thrown}});
        } else {
          answers.push_back(answer ? *answer : json{{"error", answer.error().message}});
        }
      }
    };
    asio::co_spawn(io_, body(), asio::detached);
    io_.run();
    DeviceStore::wait_for_workers();
    return answers;
  }

 private:
  Record& r_;
  asio::io_context io_;
  int null_fd_;
  Output output_;
  DeviceStore store_;
  MethodTable table_;
};

inline const json kOk = {{"ok", true}};
inline json error(const char* message) { return {{"error", message}}; }

inline std::vector<std::vector<device::HIDEvent>> lists(const Record& r) {
  std::vector<std::vector<device::HIDEvent>> out;
  for (const auto& s : r.sends) out.push_back(s.events);
  return out;
}

}  // namespace morvalix::tessdrive::app::test
