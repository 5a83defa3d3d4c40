/*
 * Carries out the steps that act on the whole app or device. Where a step takes an argument it is
 * decoded first, then one call goes to c.device, and a decode or device error becomes
 * Outcome::Failed. A call that succeeds with nothing to report gives an empty Outcome.
 */
#include "server/internal/flows/run/system/system.h"

namespace morvalix::flows::run::system {

namespace {

// The argument of launch.
struct LaunchInput {
  bool clear_state = false;
};

// A null argument, a missing clear_state and a null clear_state all leave the flag false, so a
// bare launch keeps the app's state. Nothing is converted: the string "true" is an error. Other
// keys are ignored.
Result<void> read_json(const json::Ordered& v, LaunchInput& out) {
  out = LaunchInput{};
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(std::string("launch: not an object"));
  auto it = v.find("clear_state");
  if (it == v.end() || it->is_null()) return {};
  if (!it->is_boolean()) return fail(std::string("launch: clear_state is not a boolean"));
  out.clear_state = it->get<bool>();
  return {};
}

}  // namespace

command::Outcome Launch(const command::Context& c) {
  LaunchInput input;
  if (auto r = c.step.Decode(input); !r) return command::Outcome::Failed(r.error());
  // Checked after decoding, so a malformed argument fails even where the platform has no app. The
  // status set here is unsupported, not failed.
  if (c.app.empty()) {
    command::Outcome out;
    out.step.status = std::string(report::kUnsupported);
    out.step.code = std::string(command::ErrUnsupportedOnPlatform.text);
    return out;
  }
  if (auto r = c.device->Launch(c.ctx, c.app, input.clear_state); !r) return command::Outcome::Failed(r.error());
  return {};
}

command::Outcome Button(const command::Context& c) {
  auto name = command::DecodeString(c.step);
  if (!name) return command::Outcome::Failed(name.error());
  if (auto r = c.device->Button(c.ctx, *name); !r) return command::Outcome::Failed(r.error());
  return {};
}

command::Outcome OpenURL(const command::Context& c) {
  auto url = command::DecodeString(c.step);
  if (!url) return command::Outcome::Failed(url.error());
  if (auto r = c.device->OpenURL(c.ctx, *url); !r) return command::Outcome::Failed(r.error());
  return {};
}

command::Outcome Screenshot(const command::Context& c) {
  auto png = c.device->Screenshot(c.ctx);
  if (!png) return command::Outcome::Failed(png.error());
  command::Outcome out;
  // c.capture takes over the image bytes, and what it returns is the step's reference to the
  // picture.
  out.step.screenshot = c.capture(std::move(*png));
  return out;
}

}  // namespace morvalix::flows::run::system
