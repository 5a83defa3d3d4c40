/*
 * Builds the table that turns a command name into its handler, the device operations it needs and,
 * for some commands, a further check; Execution::step looks a step up here and lets the handler
 * run only if the entry supports the driver's capabilities.
 */
#include "server/internal/flows/run/assertion/assertion.h"
#include "server/internal/flows/run/composition/composition.h"
#include "server/internal/flows/run/interaction/interaction.h"
#include "server/internal/flows/run/run.h"
#include "server/internal/flows/run/system/system.h"

namespace morvalix::flows::run {

std::map<std::string, command::Entry, std::less<>> Registry() {
  using command::Entry;
  namespace c = command;
  std::map<std::string, Entry, std::less<>> table;
  table["launch"] = Entry{system::Launch, {c::kLaunch}, {}};
  table["tap"] = Entry{interaction::Tap, {c::kTap}, c::TargetSupported};
  table["long_press"] = Entry{interaction::LongPress, {c::kLongPress}, c::TargetSupported};
  table["type"] = Entry{interaction::Type, {c::kTree, c::kTap, c::kType}, {}};
  table["swipe"] = Entry{interaction::Swipe, {c::kSwipe}, c::SwipeSupported};
  table["button"] = Entry{system::Button, {c::kButton}, c::ButtonSupported};
  table["see"] = Entry{assertion::See, {c::kTree}, {}};
  table["not_see"] = Entry{assertion::NotSee, {c::kTree}, {}};
  table["wait_for"] = Entry{assertion::WaitFor, {c::kTree}, {}};
  table["open_url"] = Entry{system::OpenURL, {c::kOpenURL}, {}};
  table["screenshot"] = Entry{system::Screenshot, {c::kScreenshot}, {}};
  // A run step asks nothing of the device itself. The steps of the subflow pass through
  // Execution::step in turn and are checked one by one there.
  table["run"] = Entry{composition::Run, {}, {}};
  table["check"] = Entry{composition::Check, {c::kScreenshot}, {}};
  return table;
}

}  // namespace morvalix::flows::run
