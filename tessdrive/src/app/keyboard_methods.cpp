/*
 * Builds the table of handlers that turn keyboard, paste, button, rotation and hardware-keyboard
 * requests into device input or settings. Apart from setHardwareKeyboard, each handler gets the
 * attached session from the store, then sends its events and waits until they are confirmed. Key
 * presses share one shape, built by chord_events: a list that presses, and a second list that lets
 * everything go if the first fails. The helper send splits a list at its delays and serves chords,
 * buttons and rotations; text instead hands the store one list per character.
 */
#include "tessdrive/src/app/keyboard_methods.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessdrive/src/core/us_keyboard.h"

namespace morvalix::tessdrive::app {

namespace {

using core::HelperCode;
using core::refuse;
using device::HIDEvent;
using nlohmann::json;

// Both limits are inclusive and count bytes, not characters: a text of 4,096 bytes passes and one
// of 4,097 is refused.
constexpr std::size_t kMaxTextBytes = 4096;
constexpr std::size_t kMaxPasteBytes = 1'000'000;
constexpr std::uint32_t kShift = 225;
constexpr std::uint32_t kCommand = 227;
constexpr std::uint32_t kLetterV = 25;
constexpr std::uint32_t kVolumeUp = 128;
constexpr std::uint32_t kVolumeDown = 129;
// In seconds. As a delay event between button down and button up it also splits the two into
// separate sends.
constexpr double kButtonHoldSeconds = 0.02;

// One composite: the runs of events between its delays go to the session in
// order, each confirmed before the next; a delay is a
// timer of the main loop. The first failure ends it as hid_unavailable.
asio::awaitable<core::RPCResult<void>> send(DeviceStore& store, std::shared_ptr<device::Session> session,
                                            std::vector<HIDEvent> events) {
  // The timers below run on the coroutine's own executor, so the coroutine resumes there after a
  // pause.
  auto ex = co_await asio::this_coro::executor;
  std::size_t i = 0;
  while (i < events.size()) {
    if (events[i].kind == HIDEvent::Kind::delay) {
      // The cast is required: a duration counted in double seconds does not convert implicitly to
      // the clock's integer ticks.
      asio::steady_timer pause(ex, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(events[i].seconds)));
      // Suspends only this coroutine; the loop goes on serving other work during the pause.
      co_await pause.async_wait(asio::use_awaitable);
      ++i;
      continue;
    }
    // Takes everything up to the next delay. The event at i is not a delay here, so the run holds
    // at least one event and i moves forward. Down, delay 0.02, up thus becomes a send of {down},
    // a pause, and a send of {up}.
    std::vector<HIDEvent> run;
    while (i < events.size() && events[i].kind != HIDEvent::Kind::delay) run.push_back(events[i++]);
    // The store's own error is replaced by hid_unavailable and the remaining events are dropped,
    // key or button releases among them. Callers that hold something down must therefore send
    // their own release.
    if (auto ok = co_await store.send(session, std::move(run)); !ok) co_return refuse(HelperCode::hidUnavailable);
  }
  co_return core::RPCResult<void>{};
}

// One key press with `modifiers` held, as one composite, and what releases
// the key and the modifiers in reverse should that send fail.
struct Chord {
  std::vector<HIDEvent> press;
  std::vector<HIDEvent> release;
};

// Key 4 with modifiers {227, 225} gives press = down 227, down 225, press 4, up 225, up 227, and
// release = up 4, up 225, up 227. Without modifiers, press is the single key press and release the
// single key up.
Chord chord_events(std::uint32_t key, const std::vector<std::uint32_t>& modifiers) {
  Chord c;
  c.release.push_back(HIDEvent::key_up(key));
  for (const auto m : modifiers) c.press.push_back(HIDEvent::key_down(m));
  c.press.push_back(HIDEvent::key_press(key));
  // Walks backwards so that the modifier pressed last is let go first, in both lists.
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
    c.press.push_back(HIDEvent::key_up(*m));
    c.release.push_back(HIDEvent::key_up(*m));
  }
  return c;
}

// After a failed send the key and the modifiers are released as far as a
// release still gets through; the first failure is the answer.
asio::awaitable<core::RPCResult<void>> chord(DeviceStore& store, std::shared_ptr<device::Session> session,
                                             std::uint32_t key,
                                             std::vector<std::uint32_t> modifiers) {
  // Both lists are built before anything is sent, so the release is at hand whichever event the
  // device fails on.
  auto c = chord_events(key, modifiers);
  auto sent = co_await send(store, session, std::move(c.press));
  // The result of the release is discarded on purpose: sent still holds the first failure, and
  // that is what the caller gets.
  if (!sent) (void)co_await send(store, session, std::move(c.release));
  co_return sent;
}

// The modifiers of "key": absent is none; otherwise a list of distinct names.
core::RPCResult<std::vector<std::uint32_t>> modifiers_of(const core::Parameters& params) {
  std::vector<std::uint32_t> out;
  auto it = params.values.find("modifiers");
  // An absent member and an empty array both end as an empty list, that is, a bare key press.
  if (it == params.values.end()) return out;
  if (!it->is_array()) return refuse(HelperCode::invalidParams);
  for (const auto& name : *it) {
    if (!name.is_string()) return refuse(HelperCode::invalidParams);
    const auto usage = modifier_usage(name.get_ref<const std::string&>());
    // 0 is the marker for an unknown name, so it must not get into the list as a usage.
    if (usage == 0) return refuse(HelperCode::invalidParams);
    // A repeated modifier would be pressed twice and released twice, so it is refused. With four
    // known names the list never exceeds four entries, and a linear scan is enough.
    for (const auto seen : out) {
      if (seen == usage) return refuse(HelperCode::invalidParams);
    }
    // The order of the request is kept, because it decides the order of pressing and, reversed, of
    // releasing.
    out.push_back(usage);
  }
  return out;
}

}  // namespace

// The comparison is exact, so "Shift" is as unknown as a misspelt name.
std::uint32_t modifier_usage(std::string_view name) {
  if (name == "control") return 224;
  if (name == "shift") return kShift;
  if (name == "option") return 226;
  if (name == "command") return kCommand;
  return 0;
}

// The handlers capture store and simctl by reference, so both must outlive the table. A coroutine
// lambda also reads its captures from the closure object, not from its own frame, so a handler
// must stay alive until its call has finished; params is taken by value and lives in the frame.
MethodTable keyboard_methods(DeviceStore& store, Simctl& simctl) {
  MethodTable t;
  t["key"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "keycode", "modifiers"}); !ok) co_return std::unexpected(ok.error());
        auto keycode = params.integer("keycode", 1, 255);
        if (!keycode) co_return std::unexpected(keycode.error());
        // Keycode and modifiers are checked before the session is asked for, so a malformed
        // request is refused without touching the device.
        auto modifiers = modifiers_of(params);
        if (!modifiers) co_return std::unexpected(modifiers.error());
        auto session = co_await store.session(params);
        if (!session) co_return std::unexpected(session.error());
        auto sent = co_await chord(store, *session, static_cast<std::uint32_t>(*keycode), std::move(*modifiers));
        if (!sent) co_return std::unexpected(sent.error());
        co_return json{{"ok", true}};
      },
  };
  t["text"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "text"}); !ok) co_return std::unexpected(ok.error());
        auto text = params.string("text", true);
        if (!text) co_return std::unexpected(text.error());
        if (text->size() > kMaxTextBytes) co_return refuse(HelperCode::invalidParams);
        // The whole text is converted before the first key is sent: one character without a key
        // refuses the request, and no part of it is typed.
        auto keys = core::USKeyboard::events(*text);
        if (!keys) co_return std::unexpected(keys.error());
        auto session = co_await store.session(params);
        if (!session) co_return std::unexpected(session.error());
        // One chord a character, each confirmed before the next, without
        // coming back to the main loop in between.
        std::vector<std::vector<HIDEvent>> presses;
        // Runs parallel to presses: releases[i] undoes presses[i].
        std::vector<std::vector<HIDEvent>> releases;
        presses.reserve(keys->size());
        releases.reserve(keys->size());
        for (const auto& k : *keys) {
          std::vector<std::uint32_t> modifiers;
          if (k.shift) modifiers.push_back(kShift);
          auto c = chord_events(k.code, modifiers);
          presses.push_back(std::move(c.press));
          releases.push_back(std::move(c.release));
        }
        // The count of confirmed chords is also the index of the one that failed. If the second
        // chord of "abc" fails, typed is 1 and releases[1] lets go of "b"; the "c" is not sent. An
        // empty text gives 0 of 0 and succeeds.
        const std::size_t typed = co_await store.send_each(*session, std::move(presses));
        if (typed < releases.size()) {
          (void)co_await store.send(*session, std::move(releases[typed]));
          co_return refuse(HelperCode::hidUnavailable);
        }
        co_return json{{"ok", true}};
      },
  };
  t["paste"] = MethodHandler{
      .serial = true,
      .run = [&store, &simctl](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "text"}); !ok) co_return std::unexpected(ok.error());
        auto text = params.string("text", true);
        if (!text) co_return std::unexpected(text.error());
        if (text->size() > kMaxPasteBytes) co_return refuse(HelperCode::invalidParams);
        // The session comes before the copy, so a paste to an unattached device fails without
        // changing the clipboard.
        auto session = co_await store.session(params);
        if (!session) co_return std::unexpected(session.error());
        auto udid = params.udid();
        if (!udid) co_return std::unexpected(udid.error());
        // Named: GCC 12 cannot build a braced list inside a coroutine's co_await.
        std::vector<std::string> args;
        args.emplace_back("pbcopy");
        args.push_back(*udid);
        std::optional<std::string> input(std::move(*text));
        // The copy must have finished before Command-V goes out, or the device could paste what
        // was on the clipboard before. A failed copy returns its own error and sends no keys.
        auto copied = co_await simctl.run(std::move(args), std::move(input));
        if (!copied) co_return std::unexpected(copied.error());
        std::vector<std::uint32_t> command;
        command.push_back(kCommand);
        auto sent = co_await chord(store, *session, kLetterV, std::move(command));
        if (!sent) co_return std::unexpected(sent.error());
        co_return json{{"ok", true}};
      },
  };
  t["button"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "button"}); !ok) co_return std::unexpected(ok.error());
        auto name = params.string("button");
        if (!name) co_return std::unexpected(name.error());
        auto session = co_await store.session(params);
        if (!session) co_return std::unexpected(session.error());
        // Stays empty for a name that is not one of these three; the volume names and the refusal
        // are dealt with below.
        std::optional<device::Button> button;
        if (*name == "home") button = device::Button::home;
        if (*name == "lock") button = device::Button::lock;
        if (*name == "side") button = device::Button::side;
        if (button) {
          std::vector<HIDEvent> press;
          press.push_back(HIDEvent::button_down(*button));
          press.push_back(HIDEvent::delay(kButtonHoldSeconds));
          press.push_back(HIDEvent::button_up(*button));
          auto sent = co_await send(store, *session, std::move(press));
          if (!sent) {
            // Sent whether the down or the up failed, since after either the button may still be
            // held. The answer remains the first error.
            std::vector<HIDEvent> release(1, HIDEvent::button_up(*button));
            (void)co_await send(store, *session, std::move(release));
            co_return std::unexpected(sent.error());
          }
        } else if (*name == "volume_up" || *name == "volume_down") {
          // Volume goes out as an ordinary key press without modifiers, so it has no hold delay,
          // and chord takes care of the release after a failure.
          auto sent = co_await chord(store, *session, *name == "volume_up" ? kVolumeUp : kVolumeDown,
                                     std::vector<std::uint32_t>());
          if (!sent) co_return std::unexpected(sent.error());
        } else {
          co_return refuse(HelperCode::invalidParams);
        }
        co_return json{{"ok", true}};
      },
  };
  t["rotate"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "orientation"}); !ok) co_return std::unexpected(ok.error());
        auto name = params.string("orientation");
        if (!name) co_return std::unexpected(name.error());
        const auto orientation = core::orientation(*name);
        if (!orientation) co_return refuse(HelperCode::invalidParams);
        const std::uint32_t raw = core::wire_value(*orientation);
        // Only the four wire values 1 to 4 are sent on, even if the name itself was recognised.
        if (raw < 1 || raw > 4) co_return refuse(HelperCode::invalidParams);
        auto session = co_await store.session(params);
        if (!session) co_return std::unexpected(session.error());
        auto sim = co_await store.device(params, true);
        if (!sim) co_return std::unexpected(sim.error());
        // A rotation is refused while a touch is down on the device. The store may have no touch
        // record, hence the null check before the point is read.
        if (const auto* touch = store.touch(sim->udid); touch && touch->point) {
          co_return refuse(HelperCode::invalidParams);
        }
        // Fetched before the turn is sent, so that failing to get it leaves the device as it was.
        auto consumer = co_await store.consumer(params);
        if (!consumer) co_return std::unexpected(consumer.error());
        std::vector<HIDEvent> turn(1, HIDEvent::orientation(raw));
        auto sent = co_await send(store, *session, std::move(turn));
        if (!sent) co_return std::unexpected(sent.error());
        // Recorded only once the device has accepted the turn; after a failed send, the store and
        // the consumer keep the old orientation.
        store.set_orientation(sim->udid, *orientation);
        (*consumer)->set_orientation(*orientation);
        (*consumer)->deliver(false);
        (*consumer)->announce();
        // Comes last so that the description already reflects the new orientation.
        co_return store.describe(*sim);
      },
  };
  t["setHardwareKeyboard"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "enabled"}); !ok) co_return std::unexpected(ok.error());
        auto enabled = params.boolean("enabled");
        if (!enabled) co_return std::unexpected(enabled.error());
        // This setting needs the device but no session, so it also works when nothing is attached.
        auto sim = co_await store.device(params, true);
        if (!sim) co_return std::unexpected(sim.error());
        if (auto ok = co_await store.set_hardware_keyboard(sim->udid, *enabled); !ok) {
          throw std::runtime_error(ok.error().message());
        }
        co_return json{{"ok", true}};
      },
  };
  return t;
}

}  // namespace morvalix::tessdrive::app
