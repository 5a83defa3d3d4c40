// web: the flow driver over one browser tab of the server's browser
// automation. Open makes its own tab at a fixed 1280x800 viewport; taps, long
// presses, swipes (as wheel scrolls), typing, navigation and screenshots
// become page operations and DevTools commands on that tab, and the page is
// read as the UI tree of the tree package. Every operation first asks the
// caller's permission policy, so a flow can do on a page only what its
// caller may.
//
// A Driver serves one run, from the run's thread, and never changes after
// Open; the agent's WithPage serialises its page work with everyone else's
// on the tab. Nothing here is locked.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/browser/browser.h"
#include "server/internal/browser/model/model.h"
#include "server/internal/browser/page/page.h"
#include "server/internal/flows/history/history.h"
#include "server/internal/flows/run/run.h"

namespace morvalix::flows::web {

inline constexpr std::string_view kDeviceID = "chrome-1280x800";
inline constexpr std::string_view kDeviceName = "Chrome";
inline constexpr int kWidth = 1280;
inline constexpr int kHeight = 800;
inline constexpr auto kHold = std::chrono::milliseconds(600);
inline constexpr auto kReleaseLimit = std::chrono::seconds(1);
inline constexpr int kSnapshotBudget = 64000;

using PageFunction = std::function<Result<void>(const Context&, browser::page::Client&)>;

// What the driver needs of the browser automation's agent of its caller.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual Result<browser::model::Tab> Open(const Context& ctx, const std::string& url) = 0;
  virtual Result<void> Navigate(const Context& ctx, const std::string& tab, const browser::Navigation& n) = 0;
  virtual Result<void> Viewport(const Context& ctx, const std::string& tab, const browser::Viewport& v) = 0;
  // Runs fn with the tab's page client, under the agent's ownership and
  // leasing rules.
  virtual Result<void> WithPage(const Context& ctx, const std::string& tab, const std::string& action,
                                const PageFunction& fn) = 0;
};

// Attaches the caller's browser permission check for the tab ("" before
// there is one) and the action to a context.
using Policy = std::function<Context(const Context& ctx, const std::string& tab, const std::string& action)>;

struct Options {
  std::shared_ptr<web::Agent> Agent;
  web::Policy Policy;  // absent: the context goes on as it is
};

// A browser error (a code, maybe with ": detail") as the flow error of that
// code; any other error, a context's end included, unchanged.
Error flowError(const Error& e);

class Driver final : public run::Driver {
 public:
  Driver(Options options, std::string tab);

  run::command::Capabilities Capabilities() override;
  Result<void> Button(const Context& ctx, const std::string& name) override;
  Result<void> Launch(const Context& ctx, const std::string& app, bool clear_state) override;
  Result<void> LongPress(const Context& ctx, flowfile::Point at) override;
  Result<void> OpenURL(const Context& ctx, const std::string& url) override;
  // The PNG of the viewport only.
  Result<std::string> Screenshot(const Context& ctx) override;
  Result<void> Swipe(const Context& ctx, flowfile::Point from, flowfile::Point to) override;
  Result<void> Tap(const Context& ctx, flowfile::Point at) override;
  Result<std::shared_ptr<const match::Node>> Tree(const Context& ctx) override;
  Result<void> Type(const Context& ctx, const std::string& text) override;

  // The device record; its browser stays empty when the version read fails,
  // with that error.
  history::Device Device(const Context& ctx, std::optional<Error>* error = nullptr);
  const std::string& Tab() const { return tab_; }

 private:
  Context policy(const Context& ctx, const std::string& action) const;
  Result<void> operation(const Context& ctx, const std::string& action, const PageFunction& fn);

  Options options_;
  std::string tab_;
};

// The driver and the error of its viewport: a driver comes back whenever the
// tab opened, even when the viewport could not be set (the tab stays open).
struct Opened {
  std::shared_ptr<Driver> driver;
  std::optional<Error> error;
};

Opened Open(const Context& ctx, Options options);

}  // namespace morvalix::flows::web
