/*
 * Supplies what step handlers and the command table share: flow errors built from a bare code, the
 * tests of whether a driver can carry out a step, and the decoding of an argument into a text or a
 * point. Support is judged from the fixed capability names first and then from the step's own
 * argument, without touching the device; Target, in contrast, may wait on the screen.
 */
#include "server/internal/flows/run/command/command.h"

#include <algorithm>
#include <array>

namespace morvalix::flows::run::command {

morvalix::Error FlowError(std::string_view code, std::string file, int line, int column) {
  static constexpr std::array<const Sentinel*, 10> known{
      &ErrAssertionFailed, &ErrElementNotFound, &ErrUnsupportedOnPlatform, &ErrDriverError, &ErrStepTimeout,
      &ErrSubflowCycle,    &ErrStorage,         &flowfile::ErrParse,           &flowfile::ErrSchemaInvalid,
      &flowfile::ErrEnvMissing,
  };
  for (const Sentinel* s : known) {
    if (s->text == code) return flowfile::make_error(*s, std::move(file), line, column);
  }
  // A code outside the list still gets a flowfile::Error record, so its position can be read back
  // although no sentinel matches it.
  auto rec = std::make_shared<flowfile::Error>();
  rec->code = std::string(code);
  rec->file = std::move(file);
  rec->line = line;
  rec->column = column;
  return morvalix::Error(std::string(code)).with_detail(std::move(rec));
}

bool Capabilities::has(std::string_view command) const {
  return std::ranges::find(commands, command) != commands.end();
}

bool Capabilities::has_button(std::string_view name) const {
  return std::ranges::find(buttons, name) != buttons.end();
}

bool Entry::Supported(const flowfile::Step& step, const Capabilities& caps) const {
  for (auto name : required) {
    if (!caps.has(name)) return false;
  }
  return !extra || extra(step, caps);
}

bool TargetSupported(const flowfile::Step& step, const Capabilities& caps) {
  flowfile::Selector target;
  // A target that does not decode counts as unsupported, so its handler is not needed to refuse
  // it.
  if (!step.Decode(target)) return false;
  return target.point || caps.has(kTree);
}

bool SwipeSupported(const flowfile::Step& step, const Capabilities& caps) {
  auto arg = step.ArgumentJSON();
  // Only a string is a direction; any other argument passes here and is left to the handler's
  // decoding.
  if (arg && arg->is_string()) return caps.has(kTree);
  return true;
}

bool ButtonSupported(const flowfile::Step& step, const Capabilities& caps) {
  auto name = DecodeString(step);
  return name && caps.has_button(*name);
}

Result<std::string> DecodeString(const flowfile::Step& step) {
  json::Ordered v;
  if (auto r = step.Decode(v); !r) return fail(r.error());
  if (!v.is_string()) return fail(step.position_error(flowfile::ErrSchemaInvalid));
  return v.get<std::string>();
}

Result<flowfile::Point> Context::Target() const {
  flowfile::Selector target;
  if (auto r = step.Decode(target); !r) return fail(r.error());
  if (target.point) return *target.point;
  auto node = wait(target, Expectation{.absent = false, .enabled = true, .code = ErrElementNotFound.text});
  if (!node) return fail(node.error());
  return node->frame.Center();
}

}  // namespace morvalix::flows::run::command
