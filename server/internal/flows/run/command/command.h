// What a step command may use and what the run loop needs to know of it: the
// context a handler gets (the step's context, the device, the expanded step
// and the run loop's wait, subflow and capture callbacks), the device
// operations a driver implements, the capability records a driver reports,
// and one row of the command table with its support tests.
//
// A handler runs within one step of one run, on the run's own thread; it
// keeps no state between steps. Nothing here is locked.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/flows/match/match.h"
#include "server/internal/flows/report/report.h"
#include "server/internal/flows/flowfile/flowfile.h"

namespace morvalix::flows::run::command {

// The codes of the step commands and of the run loop. Each is the sentinel
// of its flow errors, whose text is the code alone.
inline constexpr Sentinel ErrAssertionFailed{"assertion_failed"};
inline constexpr Sentinel ErrElementNotFound{"element_not_found"};
inline constexpr Sentinel ErrUnsupportedOnPlatform{"unsupported_on_platform"};
inline constexpr Sentinel ErrDriverError{"driver_error"};
inline constexpr Sentinel ErrStepTimeout{"step_timeout"};
inline constexpr Sentinel ErrSubflowCycle{"subflow_cycle"};
inline constexpr Sentinel ErrStorage{"flow_storage_error"};

// A flow error of any code: one of the sentinels above or of flowfile when the
// code is theirs (so callers can test it with is), else a plain error whose
// message is the code. A subflow passes on whatever code its report holds.
morvalix::Error FlowError(std::string_view code, std::string file = {}, int line = 0, int column = 0);

// Capability names: the command table's requirements, and what a driver
// lists in Capabilities::commands.
inline constexpr std::string_view kTree = "tree";
inline constexpr std::string_view kTap = "tap";
inline constexpr std::string_view kLongPress = "long_press";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kSwipe = "swipe";
inline constexpr std::string_view kButton = "button";
inline constexpr std::string_view kLaunch = "launch";
inline constexpr std::string_view kOpenURL = "open_url";
inline constexpr std::string_view kScreenshot = "screenshot";

// The operations a handler may call on the device. A driver implements them
// (over a browser tab, a simulator); each honours the context's end.
class Device {
 public:
  virtual ~Device() = default;
  virtual Result<void> Button(const morvalix::Context& ctx, const std::string& name) = 0;
  virtual Result<void> Launch(const morvalix::Context& ctx, const std::string& app, bool clear_state) = 0;
  virtual Result<void> LongPress(const morvalix::Context& ctx, flowfile::Point at) = 0;
  virtual Result<void> OpenURL(const morvalix::Context& ctx, const std::string& url) = 0;
  // The screen as PNG bytes.
  virtual Result<std::string> Screenshot(const morvalix::Context& ctx) = 0;
  virtual Result<void> Swipe(const morvalix::Context& ctx, flowfile::Point from, flowfile::Point to) = 0;
  virtual Result<void> Tap(const morvalix::Context& ctx, flowfile::Point at) = 0;
  // The screen's elements; the root's frame is the whole screen. The tree
  // is never changed once read, so readers share it instead of copying it.
  virtual Result<std::shared_ptr<const match::Node>> Tree(const morvalix::Context& ctx) = 0;
  virtual Result<void> Type(const morvalix::Context& ctx, const std::string& text) = 0;
};

// What a driver can do: capability names (kTree ...) and the buttons it can
// press.
struct Capabilities {
  std::vector<std::string> commands;
  std::vector<std::string> buttons;

  bool has(std::string_view command) const;
  bool has_button(std::string_view name) const;
};

// What a wait looks for, and the code it fails with when the screen settles
// without it.
struct Expectation {
  bool absent = false;   // the element must not be there
  bool enabled = false;  // the element found must be enabled
  std::string_view code;
};

// What a subflow run gives back: its report, always, and the error of a
// subflow that failed.
struct Ran {
  std::shared_ptr<report::Flow> flow;
  std::optional<morvalix::Error> error;
};

// One step run, as the run loop hands it to a handler.
struct Context {
  morvalix::Context ctx;  // ends with the run and carries the step's deadline
  Device* device = nullptr;
  flowfile::Step step;  // expanded; its argument in JSON form
  std::string app;  // the flow's app for the run's platform, expanded
  // Polls the screen until selector meets the expectation; the node found
  // (an empty one for an absence).
  std::function<Result<match::Node>(const flowfile::Selector&, const Expectation&)> wait;
  // Runs a subflow relative to the calling flow's folder.
  std::function<Ran(const flowfile::Subflow&)> run;
  // Files PNG bytes with the run's report; the picture's reference.
  std::function<std::string(std::string png)> capture;

  // Where a tap or long press goes: the point target as given, else the
  // centre of the element the selector finds enabled ("element_not_found"
  // once the screen settles without it).
  Result<flowfile::Point> Target() const;
};

// What a handler gives back: only status (empty: passed), code, screenshot,
// judgment and subflow of the step are read; the run loop fills the rest.
// The error, when there is one, fails the step.
struct Outcome {
  report::Step step;
  std::optional<morvalix::Error> error;

  static Outcome Failed(morvalix::Error e) { return Outcome{{}, std::move(e)}; }
};

using Handler = std::function<Outcome(const Context&)>;

// One row of the command table.
struct Entry {
  Handler handler;
  std::vector<std::string_view> required;  // capability names, all needed
  std::function<bool(const flowfile::Step&, const Capabilities&)> extra;  // may be empty

  // Every required name among the driver's commands, and the extra test, if
  // any, passed.
  bool Supported(const flowfile::Step& step, const Capabilities& caps) const;
};

// A point target needs nothing more; a selector needs the tree.
bool TargetSupported(const flowfile::Step& step, const Capabilities& caps);
// A direction needs the tree (for the screen's size); two points do not.
bool SwipeSupported(const flowfile::Step& step, const Capabilities& caps);
// The button named must be one the driver lists.
bool ButtonSupported(const flowfile::Step& step, const Capabilities& caps);

// The step's argument as a text (button names, URLs, screenshot names,
// questions); ErrSchemaInvalid at the step when it is none.
Result<std::string> DecodeString(const flowfile::Step& step);

}  // namespace morvalix::flows::run::command
