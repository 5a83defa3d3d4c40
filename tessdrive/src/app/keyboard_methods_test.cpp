// The keyboard methods against a recording layer: the exact event lists each
// send carries, and what follows a send the device refuses.
#include "tessdrive/src/app/keyboard_methods.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tessdrive/src/app/recording_device_test_support.h"

namespace morvalix::tessdrive::app {
namespace {

using device::Button;
using device::HIDEvent;
using nlohmann::json;
using test::Call;
using test::error;
using test::kOk;
using test::kUdid;
using test::lists;

// A device whose client environment marks it as the test's.
struct Record : test::Record {
  Record() { environment = {"MORVALIX_TEST_DEVICE=1"}; }
};

// Attaches (unless `attach` is false), then runs the calls in order with
// pasting through `pbcopy`; each answer as JSON (see RecordedDevice::run).
std::vector<json> run(Record& r, const std::vector<Call>& calls, bool attach = true,
                      std::vector<std::string> pbcopy = {"sh", "-c", "cat >/dev/null"},
                      std::function<void(DeviceStore&)> attached = nullptr) {
  // The device writes into the caller's record, which is why the sends can still be examined after
  // this function has returned.
  test::RecordedDevice device(r);
  DeviceStore& store = device.store();
  // The pbcopy argument puts a local command in place of the real copy, so a test can choose
  // whether copying succeeds. The default drains its input and exits with 0.
  Simctl simctl([&store](const std::string& udid) { return store.client_environment(udid); }, nullptr,
                device.null_fd(), std::chrono::milliseconds(2000), std::move(pbcopy));
  // Must happen before the calls run, since they are looked up by name in this table.
  device.table().merge(keyboard_methods(store, simctl));
  return device.run(calls, attach, [&] {
    if (attached) attached(store);
  });
}

// Every refused case expects an empty list of sends: the parameters are checked before the first
// event goes out. Keycode 255 is the highest accepted value, with 0 and 256 just outside the
// range.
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
    // Compares whole lists of events, so an additional send or another grouping fails as surely as
    // a wrong key.
    EXPECT_EQ(lists(r), c.sends);
  }
}

// Two sends are expected even though both fail, because the record keeps refused sends too. The
// second one is the release list: key 4 first, then 226 and 224, the reverse of how they were
// pressed.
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
  // "H" needs shift around key 11, while "i" is key 12 alone. The empty text is answered with
  // success and adds no list.
  EXPECT_EQ(run(r, {{"text", {{"text", "Hi"}}}, {"text", {{"text", ""}}}}), (std::vector<json>{kOk, kOk}));
  EXPECT_EQ(lists(r), (std::vector<std::vector<HIDEvent>>{
                          {HIDEvent::key_down(225), HIDEvent::key_press(11), HIDEvent::key_up(225)},
                          {HIDEvent::key_press(12)},
                      }));

  // The unattached cases pin the order of the checks: an unsupported character is reported before
  // the missing session, while an empty text gets as far as the session and fails there.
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
                                        // 2,049 times two makes 4,098 bytes. The size check
                                        // precedes the conversion, so the answer is invalid_params
                                        // and not the unsupported_text that a single such
                                        // character gets.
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
    // One send per character: the 4,096 characters are not merged into larger sends.
    if (c.answer == kOk) EXPECT_EQ(each.sends.size(), 4096u);
    else EXPECT_TRUE(each.sends.empty());
  }
}

TEST(KeyboardMethods, ATextStopsAtTheFirstFailedChord) {
  Record r;
  // Only the second send fails, so the release that follows it gets through.
  r.fail_at = 2;
  // The "a" was confirmed and needs no release. The "b", key 5, fails and is released, and the "c"
  // never appears.
  EXPECT_EQ(run(r, {{"text", {{"text", "abc"}}}}), std::vector<json>{error("hid_unavailable")});
  EXPECT_EQ(lists(r), (std::vector<std::vector<HIDEvent>>{
                          {HIDEvent::key_press(4)}, {HIDEvent::key_press(5)}, {HIDEvent::key_up(5)}}));
}

// Covers both sides of the byte limit, and a copy that reads its input but exits with 1. In that
// last case Command-V must not be sent, as the clipboard cannot be relied on to hold the text.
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
    // A refused or failed paste must leave no key events at all, not even a release.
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
    // An assertion that stops the test, because the next check indexes the first two sends. The
    // hold splits the press into two lists.
    ASSERT_EQ(lists(r), (std::vector<std::vector<HIDEvent>>{{HIDEvent::button_down(c.button)},
                                                            {HIDEvent::button_up(c.button)}}));
    // Only a lower bound: a timer may fire late, but not before its time.
    EXPECT_GE(r.sends[1].at - r.sends[0].at, std::chrono::milliseconds(20));

    Record failing;
    failing.fail_sends = 1;
    // The lists look the same as after a success, but here the up is the release sent after the
    // failed down; the composite stopped before its delay. The error answer tells the two apart.
    EXPECT_EQ(run(failing, {{"button", {{"button", c.name}}}}), std::vector<json>{error("hid_unavailable")});
    EXPECT_EQ(lists(failing), (std::vector<std::vector<HIDEvent>>{{HIDEvent::button_down(c.button)},
                                                                  {HIDEvent::button_up(c.button)}}));
  }
  Record r;
  // Names are case-sensitive, and an empty one is refused like an unknown one. Only the two volume
  // calls leave a trace, each as a plain key press.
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
  // The refused name in the middle must not disturb the turns around it: two lists are recorded
  // for three calls.
  auto answers = run(r, {{"rotate", {{"orientation", "landscape_left"}}},
                         {"rotate", {{"orientation", "Portrait"}}},
                         {"rotate", {{"orientation", "portrait"}}}});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["orientation"], "landscape_left");
  // The point size swaps its sides in landscape, to 852 by 393, whereas the pixel size keeps its
  // portrait form.
  EXPECT_EQ(answers[0]["pointSize"], (json{{"width", 852.0}, {"height", 393.0}}));
  EXPECT_EQ(answers[0]["pixelSize"], (json{{"width", 1179}, {"height", 2556}}));
  EXPECT_EQ(answers[1], error("invalid_params"));
  EXPECT_EQ(answers[2]["orientation"], "portrait");
  EXPECT_EQ(lists(r), (std::vector<std::vector<HIDEvent>>{{HIDEvent::orientation(4)}, {HIDEvent::orientation(1)}}));

  // The hook puts a touch point in place before the call runs, which is what rotate checks for.
  // The pbcopy argument plays no part here; it is given only to reach the hook parameter after it.
  Record touching;
  auto held = run(touching, {{"rotate", {{"orientation", "landscape_left"}}}}, true, {"true"},
                  [](DeviceStore& store) { store.touch(kUdid)->point = core::Point{10, 10}; });
  EXPECT_EQ(held, std::vector<json>{error("invalid_params")});
  EXPECT_TRUE(touching.sends.empty());

  Record failing;
  failing.fail_sends = 1;
  // The second call reads the state back: a turn the device refused must leave the description in
  // portrait.
  auto failed = run(failing, {{"rotate", {{"orientation", "landscape_right"}}}, {"describeDevice", json::object()}});
  EXPECT_EQ(failed[0], error("hid_unavailable"));
  EXPECT_EQ(failed[1]["orientation"], "portrait");
}

TEST(KeyboardMethods, SetHardwareKeyboardNeedsABooleanAndNoSession) {
  Record r;
  // The number 1 does not count as a boolean. Running unattached shows that the valid call
  // succeeds without a session.
  EXPECT_EQ(run(r, {{"setHardwareKeyboard", {{"enabled", 1}}}, {"setHardwareKeyboard", {{"enabled", true}}}}, false),
            (std::vector<json>{error("invalid_params"), kOk}));
  // The setting must reach the device layer with the right udid and value, not merely be answered
  // with ok.
  EXPECT_EQ(r.hardware_keyboard, (std::pair<std::string, bool>{kUdid, true}));
}

}  // namespace
}  // namespace morvalix::tessdrive::app
