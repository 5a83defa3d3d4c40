// The keyboard methods against a recording layer: the exact event lists each
// send carries, and what follows a send the device refuses.
#include "tessdrive/src/app/keyboard_methods.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/simframe/surface.h"

namespace morvalix::tessdrive::app {
namespace {

using device::Button;
using device::HIDEvent;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr const char* kUdid = "6C1D2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

struct Sent {
  std::vector<HIDEvent> events;
  Clock::time_point at;
};

struct Record {
  std::vector<Sent> sends;
  int fail_sends = 0;  // how many sends, from the first, fail
  int fail_at = 0;     // the one send (from 1) that fails
  std::optional<std::pair<std::string, bool>> hardware_keyboard;
};

class RecordingSession final : public device::Session {
 public:
  explicit RecordingSession(Record& r) : r_(r) {}
  Result<void> touch_up(double, double) override { return {}; }
  Result<void> send(const std::vector<HIDEvent>& events) override {
    r_.sends.push_back({events, Clock::now()});
    const int n = static_cast<int>(r_.sends.size());
    if (n <= r_.fail_sends || n == r_.fail_at) return std::unexpected(Error(device::ErrHidUnavailable));
    return {};
  }
  void attach_consumer(std::weak_ptr<device::FramebufferConsumer> consumer, device::Post post) override {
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
  Result<std::unique_ptr<device::Session>> attach(const std::string&) override {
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
  Result<std::vector<std::string>> client_environment(const std::string&) override {
    return std::vector<std::string>{"MORVALIX_TEST_DEVICE=1"};
  }

 private:
  Record& r_;
};

json answer_json(const core::RPCResult<json>& answer, const std::optional<std::string>& thrown) {
  if (thrown) return json{{"thrown", *thrown}};
  return answer ? *answer : json{{"error", answer.error().message}};
}

struct Call {
  std::string method;
  json params;
};

// Attaches (unless `attach` is false), then runs the calls in order; each
// answer as JSON: the result, or {"error": message}.
std::vector<json> run(Record& r, const std::vector<Call>& calls, bool attach = true,
                      std::vector<std::string> pbcopy = {"sh", "-c", "cat >/dev/null"},
                      std::function<void(DeviceStore&)> attached = nullptr) {
  asio::io_context io(1);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Output output(null_fd);
  DeviceStore store(std::make_unique<RecordingLayer>(r), output);
  Simctl simctl([&store](const std::string& udid) { return store.client_environment(udid); }, nullptr, null_fd,
                std::chrono::milliseconds(2000), std::move(pbcopy));
  MethodTable table = device_methods(store);
  table.merge(keyboard_methods(store, simctl));
  std::vector<json> answers;
  // Built outside the coroutine: GCC 12 cannot build braced lists inside one.
  const core::Parameters attach_params(json{{"udid", kUdid}});
  std::vector<core::Parameters> params;
  for (const auto& c : calls) {
    json p = c.params;
    if (!p.contains("udid")) p["udid"] = kUdid;
    params.emplace_back(std::move(p));
  }
  auto body = [&]() -> asio::awaitable<void> {
    if (attach) {
      auto a = co_await table.at("attach").run(attach_params);
      EXPECT_TRUE(a);
      r.sends.clear();
      if (attached) attached(store);
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
      std::optional<std::string> thrown;
      core::RPCResult<json> answer = core::refuse(core::HelperCode::operationFailed);
      try {
        answer = co_await table.at(calls[i].method).run(params[i]);
      } catch (const std::exception& e) {
        thrown = e.what();
      }
      answers.push_back(answer_json(answer, thrown));
    }
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  DeviceStore::wait_for_workers();
  ::close(null_fd);
  return answers;
}

const json kOk = {{"ok", true}};
json error(const char* message) { return {{"error", message}}; }

std::vector<std::vector<HIDEvent>> lists(const Record& r) {
  std::vector<std::vector<HIDEvent>> out;
  for (const auto& s : r.sends) out.push_back(s.events);
  return out;
}

TEST(KeyboardMethods, KeyHoldsTheModifiersAroundOnePressAndRefusesBadParameters) {
  struct Case {
    const char* name;
    json params;
    json answer;
    std::vector<std::vector<HIDEvent>> sends;
  } cases[] = {
      {"command shift",
       {{"keycode", 4}, {"modifiers", {"command", "shift"}}},
       kOk,
       {{HIDEvent::key_down(227), HIDEvent::key_down(225), HIDEvent::key_press(4), HIDEvent::key_up(225),
         HIDEvent::key_up(227)}}},
      {"no modifiers", {{"keycode", 4}, {"modifiers", json::array()}}, kOk, {{HIDEvent::key_press(4)}}},
      {"absent modifiers", {{"keycode", 255}}, kOk, {{HIDEvent::key_press(255)}}},
      {"keycode 0", {{"keycode", 0}}, error("invalid_params"), {}},
      {"keycode 256", {{"keycode", 256}}, error("invalid_params"), {}},
      {"keycode 4.5", {{"keycode", 4.5}}, error("invalid_params"), {}},
      {"twice", {{"keycode", 4}, {"modifiers", {"shift", "shift"}}}, error("invalid_params"), {}},
      {"capital", {{"keycode", 4}, {"modifiers", {"Shift"}}}, error("invalid_params"), {}},
      {"not a list", {{"keycode", 4}, {"modifiers", "shift"}}, error("invalid_params"), {}},
      {"not a string", {{"keycode", 4}, {"modifiers", {1}}}, error("invalid_params"), {}},
      {"extra member", {{"keycode", 4}, {"repeat", 2}}, error("invalid_params"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    EXPECT_EQ(run(r, {{"key", c.params}}), std::vector<json>{c.answer});
    EXPECT_EQ(lists(r), c.sends);
  }
}

TEST(KeyboardMethods, AFailedChordReleasesTheKeyThenTheModifiersInReverse) {
  Record r;
  r.fail_sends = 2;  // the release fails too: the first error is still the answer
  EXPECT_EQ(run(r, {{"key", {{"keycode", 4}, {"modifiers", {"control", "option"}}}}}),
            std::vector<json>{error("hid_unavailable")});
  EXPECT_EQ(lists(r), (std::vector<std::vector<HIDEvent>>{
                          {HIDEvent::key_down(224), HIDEvent::key_down(226), HIDEvent::key_press(4),
                           HIDEvent::key_up(226), HIDEvent::key_up(224)},
                          {HIDEvent::key_up(4), HIDEvent::key_up(226), HIDEvent::key_up(224)},
                      }));
}

TEST(KeyboardMethods, TextTypesOneChordPerCharacter) {
  Record r;
  const std::string longest(4096, 'a');
  EXPECT_EQ(run(r, {{"text", {{"text", "Hi"}}}, {"text", {{"text", ""}}}}), (std::vector<json>{kOk, kOk}));
  EXPECT_EQ(lists(r), (std::vector<std::vector<HIDEvent>>{
                          {HIDEvent::key_down(225), HIDEvent::key_press(11), HIDEvent::key_up(225)},
                          {HIDEvent::key_press(12)},
                      }));

  struct Case {
    const char* name;
    json params;
    bool attach;
    json answer;
  } cases[] = {
      {"empty unattached", {{"text", ""}}, false, error("not_attached")},
      {"accent unattached", {{"text", "\xc3\xa9"}}, false, error("unsupported_text")},
      {"4,096 bytes", {{"text", longest}}, true, kOk},
      {"4,097 bytes", {{"text", longest + "a"}}, true, error("invalid_params")},
      // Two bytes a character: the limit counts bytes.
      {"2,049 two-byte characters", {{"text", [] {
                                        std::string s;
                                        for (int i = 0; i < 2049; ++i) s += "\xc3\xa9";
                                        return s;
                                      }()}},
       true, error("invalid_params")},
      {"not a string", {{"text", 5}}, true, error("invalid_params")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record each;
    EXPECT_EQ(run(each, {{"text", c.params}}, c.attach), std::vector<json>{c.answer});
    if (c.answer == kOk) EXPECT_EQ(each.sends.size(), 4096u);
    else EXPECT_TRUE(each.sends.empty());
  }
}

TEST(KeyboardMethods, ATextStopsAtTheFirstFailedChord) {
  Record r;
  r.fail_at = 2;
  EXPECT_EQ(run(r, {{"text", {{"text", "abc"}}}}), std::vector<json>{error("hid_unavailable")});
  EXPECT_EQ(lists(r), (std::vector<std::vector<HIDEvent>>{
                          {HIDEvent::key_press(4)}, {HIDEvent::key_press(5)}, {HIDEvent::key_up(5)}}));
}

TEST(KeyboardMethods, PasteCopiesThenSendsCommandV) {
  const std::vector<HIDEvent> command_v = {HIDEvent::key_down(227), HIDEvent::key_press(25), HIDEvent::key_up(227)};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pbcopy;
    json answer;
    bool sent;
  } cases[] = {
      {"words", "na\xc3\xafve caf\xc3\xa9", {"sh", "-c", "cat >/dev/null"}, kOk, true},
      {"empty", "", {"true"}, kOk, true},
      {"1,000,000 bytes", std::string(1'000'000, 'x'), {"sh", "-c", "cat >/dev/null"}, kOk, true},
      {"1,000,001 bytes", std::string(1'000'001, 'x'), {"true"}, error("invalid_params"), false},
      {"failing copy", "x", {"sh", "-c", "cat >/dev/null; exit 1"}, error("operation_failed"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    EXPECT_EQ(run(r, {{"paste", {{"text", c.text}}}}, true, c.pbcopy), std::vector<json>{c.answer});
    EXPECT_EQ(lists(r), c.sent ? std::vector<std::vector<HIDEvent>>{command_v} : std::vector<std::vector<HIDEvent>>{});
  }
  Record unattached;
  EXPECT_EQ(run(unattached, {{"paste", {{"text", "x"}}}}, false), std::vector<json>{error("not_attached")});
}

TEST(KeyboardMethods, ButtonsHoldForTwentyMillisecondsAndReleaseAfterAFailure) {
  struct Case {
    const char* name;
    Button button;
  } cases[] = {{"home", Button::home}, {"lock", Button::lock}, {"side", Button::side}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    EXPECT_EQ(run(r, {{"button", {{"button", c.name}}}}), std::vector<json>{kOk});
    ASSERT_EQ(lists(r), (std::vector<std::vector<HIDEvent>>{{HIDEvent::button_down(c.button)},
                                                            {HIDEvent::button_up(c.button)}}));
    EXPECT_GE(r.sends[1].at - r.sends[0].at, std::chrono::milliseconds(20));

    Record failing;
    failing.fail_sends = 1;
    EXPECT_EQ(run(failing, {{"button", {{"button", c.name}}}}), std::vector<json>{error("hid_unavailable")});
    EXPECT_EQ(lists(failing), (std::vector<std::vector<HIDEvent>>{{HIDEvent::button_down(c.button)},
                                                                  {HIDEvent::button_up(c.button)}}));
  }
  Record r;
  EXPECT_EQ(run(r, {{"button", {{"button", "volume_up"}}},
                    {"button", {{"button", "volume_down"}}},
                    {"button", {{"button", "Home"}}},
                    {"button", {{"button", ""}}}}),
            (std::vector<json>{kOk, kOk, error("invalid_params"), error("invalid_params")}));
  EXPECT_EQ(lists(r), (std::vector<std::vector<HIDEvent>>{{HIDEvent::key_press(128)}, {HIDEvent::key_press(129)}}));
  Record unattached;
  EXPECT_EQ(run(unattached, {{"button", {{"button", "side"}}}}, false), std::vector<json>{error("not_attached")});
}

TEST(KeyboardMethods, RotateTurnsTheDescriptionAfterTheDeviceTurned) {
  Record r;
  auto answers = run(r, {{"rotate", {{"orientation", "landscape_left"}}},
                         {"rotate", {{"orientation", "Portrait"}}},
                         {"rotate", {{"orientation", "portrait"}}}});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["orientation"], "landscape_left");
  EXPECT_EQ(answers[0]["pointSize"], (json{{"width", 852.0}, {"height", 393.0}}));
  EXPECT_EQ(answers[0]["pixelSize"], (json{{"width", 1179}, {"height", 2556}}));
  EXPECT_EQ(answers[1], error("invalid_params"));
  EXPECT_EQ(answers[2]["orientation"], "portrait");
  EXPECT_EQ(lists(r), (std::vector<std::vector<HIDEvent>>{{HIDEvent::orientation(4)}, {HIDEvent::orientation(1)}}));

  Record touching;
  auto held = run(touching, {{"rotate", {{"orientation", "landscape_left"}}}}, true, {"true"},
                  [](DeviceStore& store) { store.touch(kUdid)->point = core::Point{10, 10}; });
  EXPECT_EQ(held, std::vector<json>{error("invalid_params")});
  EXPECT_TRUE(touching.sends.empty());

  Record failing;
  failing.fail_sends = 1;
  auto failed = run(failing, {{"rotate", {{"orientation", "landscape_right"}}}, {"describeDevice", json::object()}});
  EXPECT_EQ(failed[0], error("hid_unavailable"));
  EXPECT_EQ(failed[1]["orientation"], "portrait");
}

TEST(KeyboardMethods, SetHardwareKeyboardNeedsABooleanAndNoSession) {
  Record r;
  EXPECT_EQ(run(r, {{"setHardwareKeyboard", {{"enabled", 1}}}, {"setHardwareKeyboard", {{"enabled", true}}}}, false),
            (std::vector<json>{error("invalid_params"), kOk}));
  EXPECT_EQ(r.hardware_keyboard, (std::pair<std::string, bool>{kUdid, true}));
}

}  // namespace
}  // namespace morvalix::tessdrive::app
