/*
 * Gives one caller a view of the browser by passing its actor along with each request to the
 * shared service. Page operations check their arguments first, so a malformed request fails
 * without occupying the tab, and then go through WithPage, which has the service run a callback on
 * the tab's page client. Callbacks that yield a value move it into a local of the method, which is
 * returned only when the operation succeeded. Listing, opening, effects and the page-changed flag
 * go straight to the service.
 */
#include <cmath>

#include "server/internal/browser/browser.h"

namespace morvalix::browser {

namespace {

// Keeps the reason readable after a fixed prefix, for example "invalid_request: unknown
// navigation".
Error invalid(std::string why) { return Error(model::ErrInvalidRequest).with_message("invalid_request: " + why); }

}  // namespace

// The shared pointer keeps the service alive for as long as the agent exists.
Agent::Agent(std::shared_ptr<Service> svc, model::Actor actor, Opener opener, std::string context, bool guests)
    : svc_(std::move(svc)),
      actor_(std::move(actor)),
      opener_(std::move(opener)),
      context_(std::move(context)),
      guests_(guests) {}

std::vector<model::Tab> Agent::Tabs() { return svc_->tabs_of(actor_); }

// The opener, context label and guest choice were fixed when the agent was built, so two agents on
// one service can open their tabs in different ways.
Result<model::Tab> Agent::Open(const Context& ctx, const std::string& url) {
  return svc_->open(ctx, actor_, opener_, context_, url, guests_);
}

// The callback runs while the tab is taken for this operation, so it should work on the client it
// is given and not start another operation on the same tab. It should also use the context passed
// to it rather than the caller's.
Result<void> Agent::WithPage(const Context& ctx, const std::string& tab, const std::string& action,
                             const std::function<Result<void>(const Context&, page::Client&)>& fn) {
  return svc_->run(ctx, actor_, tab, action, fn);
}

// Takes either a URL or an action. With both empty, no branch matches and the request ends as an
// unknown navigation.
Result<void> Agent::Navigate(const Context& ctx, const std::string& tab, const Navigation& n) {
  if (!n.URL.empty()) {
    if (!n.Action.empty()) return fail(invalid("a navigation has a URL or an action, not both"));
    if (!page::NavigableURL(n.URL)) return fail(invalid("only http, https, data: and about:blank pages"));
    return WithPage(ctx, tab, "navigate", [&](const Context& c, page::Client& p) -> Result<void> {
      // A refusal returns here, before the page client is told to navigate, so the page stays
      // where it was.
      if (auto ok = page::Authorize(c, model::Intent{.url = n.URL}); !ok) return fail(ok.error());
      return p.Navigate(c, n.URL);
    });
  }
  if (n.Action == "reload") {
    return WithPage(ctx, tab, "reload", [](const Context& c, page::Client& p) { return p.Reload(c); });
  }
  if (n.Action == "back" || n.Action == "forward") {
    // The history step is relative: -1 goes one entry back, 1 goes one forward.
    const int delta = n.Action == "back" ? -1 : 1;
    return WithPage(ctx, tab, n.Action, [delta](const Context& c, page::Client& p) { return p.History(c, delta); });
  }
  return fail(invalid("unknown navigation"));
}

Result<void> Agent::Click(const Context& ctx, const std::string& tab, const page::Click& c) {
  return WithPage(ctx, tab, "click", [&](const Context& op, page::Client& p) { return p.ClickAt(op, c); });
}

Result<model::Intent> Agent::Detect(const Context& ctx, const std::string& tab, const std::string& ref) {
  model::Intent out;
  auto r = WithPage(ctx, tab, "detect", [&](const Context& op, page::Client& p) -> Result<void> {
    auto i = p.Detect(op, ref);
    if (!i) return fail(i.error());
    out = std::move(*i);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

Result<model::Intent> Agent::DetectClick(const Context& ctx, const std::string& tab, double x, double y) {
  // NaN and infinity would otherwise pass through the scaling below and reach the page as
  // coordinates.
  if (!std::isfinite(x) || !std::isfinite(y)) return fail(invalid("the point is not a finite number"));
  model::Intent out;
  auto r = WithPage(ctx, tab, "detect_click", [&](const Context& op, page::Client& p) -> Result<void> {
    const auto f = p.CurrentFrame(op);
    // Without a frame of positive size the point has nothing to refer to, and the scaling would
    // divide by zero.
    if (f.width <= 0 || f.height <= 0) return fail(Error(model::ErrStaleFrame));
    // The point is in frame pixels and the page wants CSS pixels. With a frame 640 wide showing a
    // page 1280 CSS pixels wide, x = 320 becomes 320 * 1280 / 640 = 640.
    auto i = p.DetectClick(op, x * f.css_width / f.width, y * f.css_height / f.height);
    if (!i) return fail(i.error());
    out = std::move(*i);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

Result<void> Agent::Type(const Context& ctx, const std::string& tab, const page::Typing& t) {
  // The limit counts bytes, not characters, so text outside ASCII reaches it sooner. A text of
  // exactly the limit is accepted.
  if (t.Text.size() > page::kMaxTypeText) return fail(invalid("text over 65536 bytes"));
  return WithPage(ctx, tab, "type", [&](const Context& op, page::Client& p) { return p.Type(op, t); });
}

Result<void> Agent::Press(const Context& ctx, const std::string& tab, const std::string& key) {
  if (key.empty() || key.size() > page::kMaxKey) return fail(invalid("a key is 1 to 64 bytes"));
  return WithPage(ctx, tab, "press", [&](const Context& op, page::Client& p) { return p.Press(op, key); });
}

Result<void> Agent::Select(const Context& ctx, const std::string& tab, const page::Selection& s) {
  return WithPage(ctx, tab, "select", [&](const Context& op, page::Client& p) { return p.Select(op, s); });
}

Result<std::string> Agent::Snapshot(const Context& ctx, const std::string& tab, const page::SnapshotOptions& o) {
  std::string out;
  auto r = WithPage(ctx, tab, "snapshot", [&](const Context& op, page::Client& p) -> Result<void> {
    auto s = p.Snapshot(op, o);
    if (!s) return fail(s.error());
    out = std::move(*s);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

// Takes the picture as a tab operation and saves it afterwards, so the tab is not held during the
// upload.
Result<Shot> Agent::Screenshot(const Context& ctx, const std::string& tab, const page::ShotOptions& o) {
  Shot shot;
  auto r = WithPage(ctx, tab, "screenshot", [&](const Context& op, page::Client& p) -> Result<void> {
    auto jpeg = p.Screenshot(op, o);
    if (!jpeg) return fail(jpeg.error());
    shot.jpeg = std::move(*jpeg);
    return {};
  });
  if (!r) return fail(r.error());
  // Ephemeral callers (terminals, flow users) leave nothing on a thread.
  if (svc_->opts_.Save && !actor_.Ephemeral) {
    // A failed save does not fail the screenshot: the picture is still returned, with the error
    // beside it. Both fields are copied because a reference can come with an error.
    auto saved = svc_->opts_.Save(ctx, actor_, shot.jpeg);
    shot.ref = std::move(saved.ref);
    shot.save_error = std::move(saved.err);
  }
  return shot;
}

Result<std::vector<page::ConsoleEntry>> Agent::Console(const Context& ctx, const std::string& tab,
                                                       const std::string& level, const std::string& grep) {
  std::vector<page::ConsoleEntry> out;
  auto r = WithPage(ctx, tab, "console", [&](const Context&, page::Client& p) -> Result<void> {
    // Reading the entries reports no error of its own, so a failure of this method comes from
    // WithPage.
    out = p.Console(level, grep);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

Result<void> Agent::Wait(const Context& ctx, const std::string& tab, const WaitFor& w) {
  // Each test counts as 0 or 1, so the sum is the number of conditions given.
  const int conditions = !w.Text.empty() + !w.Ref.empty() + !w.URL.empty();
  if (w.Ms != 0) {
    // A plain delay excludes conditions, and a negative time fails the lower bound. With Ms at 0,
    // the branch below refuses both no condition and several.
    if (conditions != 0 || w.Ms < 1 || w.Ms > kWaitMaxMs) return fail(invalid("wait 1 to 30000 ms, or for one condition"));
  } else if (conditions != 1) {
    return fail(invalid("wait for exactly one condition"));
  }
  // The whole wait is one operation, so other operations on this tab have to wait until it ends.
  return WithPage(ctx, tab, "wait", [&](const Context& op, page::Client& p) -> Result<void> {
    if (w.Ms != 0) {
      // A sleep cut short reports the context's own error, or a cancellation if it has none.
      if (!SleepFor(op, {}, std::chrono::milliseconds(w.Ms))) return fail(op.err().value_or(Error(ErrCanceled)));
      return {};
    }
    // Derived from the operation's context, so the caller's cancellation still ends the wait
    // before the limit does. The page calls in the loop share this limit.
    const Context limit = op.with_timeout(kWaitLimit);
    for (;;) {
      if (!w.Text.empty()) {
        // Asks for the largest snapshot, since text cut off at the end could not be found. The
        // match is exact, including case.
        auto s = p.Snapshot(limit, page::SnapshotOptions{.MaxChars = page::kSnapshotMax});
        if (s && s->find(w.Text) != std::string::npos) return {};
        // A page still changing, or between documents, is looked at again.
        if (!s && s.error().is(model::ErrCrashed)) return fail(s.error());
      } else if (!w.Ref.empty()) {
        auto box = p.HasBox(limit, w.Ref);
        if (box) return {};
        // Unlike the other two conditions, an error here ends the wait while time is left. Once
        // the limit has passed, control falls to the sleep below, which reports the limit's error
        // instead.
        if (!limit.done()) return fail(box.error());
      } else {
        auto loc = p.Location(limit);
        // The whole address must be equal, so a trailing slash or a fragment makes a difference.
        if (loc && loc->first == w.URL) return {};
        if (!loc && loc.error().is(model::ErrCrashed)) return fail(loc.error());
      }
      // Pausing 100 ms between looks gives at most about 300 of them in the 30 seconds.
      if (!SleepFor(limit, {}, kWaitPoll)) return fail(limit.err().value_or(Error(ErrDeadlineExceeded)));
    }
  });
}

Result<std::vector<model::Intent>> Agent::Effects(const std::string& tab) {
  return svc_->effects(actor_, tab);
}

Result<void> Agent::Viewport(const Context& ctx, const std::string& tab, const browser::Viewport& v) {
  // Both ends of each range are allowed. The scale test is a negated range check so that NaN,
  // which fails every comparison, is refused as well.
  if (v.Width < kViewportMin || v.Width > kViewportMax || v.Height < kViewportMin || v.Height > kViewportMax ||
      !(v.DeviceScaleFactor >= kScaleMin && v.DeviceScaleFactor <= kScaleMax)) {
    return fail(Error(model::ErrInvalidViewport));
  }
  auto r = WithPage(ctx, tab, "viewport", [&](const Context& op, page::Client& p) {
    return p.SetViewport(op, v.Width, v.Height, v.Mobile, v.DeviceScaleFactor);
  });
  // The choice is noted only after the page took the new size, so a failed change leaves no trace
  // in the service.
  if (r) svc_->chose_viewport(tab);
  return r;
}

// The flag belongs to the run, not to this object: once one agent has read it, another agent of
// the same run gets false.
bool Agent::PageChanged() { return svc_->PageChanged(actor_.RunID); }

}  // namespace morvalix::browser
