/*
 * Carries out flow commands on one browser tab. Open makes the tab, wraps its id and the options
 * in a Driver and sizes the viewport; after that each command passes its context through policy
 * and reaches the tab by the agent's WithPage or Navigate. Work on the page itself runs in a
 * callback that is given a page client and hands results out through captured locals. Agent errors
 * go through flowError, so callers see a flow error code where one can be found.
 */
#include "server/internal/flows/web/web.h"

#include <re2/re2.h>

#include <string_view>
#include <utility>

#include "common/chromium/cdp.h"
#include "common/url/url.h"
#include "server/internal/flows/flowfile/flowfile.h"
#include "server/internal/flows/web/tree/tree.h"

namespace morvalix::flows::web {

namespace page = browser::page;
namespace command = run::command;

namespace {

// A browser error's code: lower-case words joined by "_" ("invalid_request",
// "browser_user_denied"), never a sentence or a method name.
bool is_code(std::string_view s) {
  // The underscore is required so that a message opening with one plain word, such as "timeout",
  // is not taken for a code.
  if (s.empty() || s.find('_') == std::string_view::npos) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Without a colon, find gives npos and the whole text comes back; "invalid_request: bad url" gives
// "invalid_request". The view points into the caller's text.
std::string_view head(std::string_view text) { return text.substr(0, text.find(':')); }

page::InputEvent mouse(std::string event, std::pair<double, double> at) {
  page::InputEvent in;
  in.Type = "mouse";
  in.Event = std::move(event);
  in.X = at.first;
  in.Y = at.second;
  return in;
}

// The ref of the focused element in a fresh snapshot of the page. The
// element's remote object is let go on every way out, a step that ran out of
// time included, so repeated typing leaves nothing behind in the page.
Result<std::string> focusedRef(const Context& ctx, page::Client& p) {
  auto active = p.Do(ctx, "Runtime.evaluate", {{"expression", "document.activeElement"}});
  if (!active) return fail(active.error());
  // Has to be declared before release, whose destructor still reads it on the way out.
  const std::string object = chromium::cdp::String((*active).value("result", json::Value::object()), "objectId");
  struct Release {
    page::Client& p;
    const Context& ctx;
    const std::string& object;
    ~Release() {
      if (object.empty()) return;
      (void)p.Do(ctx.without_cancel().with_timeout(kReleaseLimit), "Runtime.releaseObject", {{"objectId", object}});
    }
  } release{p, ctx, object};
  if (object.empty()) return fail(command::FlowError(command::ErrElementNotFound.text));

  // Refs resolve to backend node ids, so the focused object is first turned into one to compare
  // with them.
  auto described = p.Do(ctx, "DOM.describeNode", {{"objectId", object}});
  if (!described) return fail(described.error());
  const json::Value node = described->value("node", json::Value::object());
  auto backend = node.find("backendNodeId");
  if (backend == node.end() || !backend->is_number_integer()) {
    return fail(command::FlowError(command::ErrElementNotFound.text));
  }
  const std::int64_t focused = backend->get<std::int64_t>();

  auto snapshot = p.Snapshot(ctx, {.InteractiveOnly = false, .MaxChars = kSnapshotBudget});
  if (!snapshot) return fail(snapshot.error());
  static const RE2 kRef(R"(\[(e[0-9]+)\])");
  re2::StringPiece rest(snapshot->data(), snapshot->size());
  std::string ref;
  while (RE2::FindAndConsume(&rest, kRef, &ref)) {
    auto b = p.Backend(ref);
    // Page text that merely looks like "[e12]" is passed over unless Backend resolves it to the
    // focused node.
    if (b && *b == focused) return ref;
  }
  return fail(command::FlowError(command::ErrElementNotFound.text));
}

// Deletes every cookie the browser would send to the app and clears its
// origin's storage; other origins keep theirs.
Result<void> clear(const Context& ctx, page::Client& p, const std::string& app) {
  // Asks about the app's URL, not the page now open, and does so before anything is deleted.
  if (auto ok = page::Authorize(ctx, browser::model::Intent{.url = app}); !ok) return fail(ok.error());
  auto u = url::parse(app);
  if (!u) return fail(u.error());
  std::string origin = u->scheme + "://" + u->host;
  if (u->port) origin += ":" + std::to_string(*u->port);

  // The app is named in urls because the tab may be on another page, such as the about:blank it
  // was opened with.
  auto got = p.Do(ctx, "Network.getCookies", {{"urls", json::Value::array({app})}});
  if (!got) return fail(got.error());
  const json::Value cookies = got->value("cookies", json::Value::array());
  for (const auto& c : cookies) {
    // Name, domain and path together identify a cookie. A failure ends the loop, and cookies
    // deleted before it stay deleted.
    auto r = p.Do(ctx, "Network.deleteCookies",
                  {{"name", chromium::cdp::String(c, "name")},
                   {"domain", chromium::cdp::String(c, "domain")},
                   {"path", chromium::cdp::String(c, "path")}});
    if (!r) return fail(r.error());
  }
  auto r = p.Do(ctx, "Storage.clearDataForOrigin", {{"storageTypes", "all"}, {"origin", origin}});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

// Cancellation, deadline and flow file errors pass unchanged, so callers can still tell them
// apart. Otherwise a code is sought in the sentinels first and then in the message; an error with
// neither is returned as it is.
Error flowError(const Error& e) {
  if (e.is(ErrCanceled) || e.is(ErrDeadlineExceeded) || flowfile::as_error(e) != nullptr) return e;
  for (const Sentinel* s : e.sentinels()) {
    if (auto code = head(s->text); is_code(code)) return command::FlowError(code);
  }
  if (auto code = head(e.message()); is_code(code)) return command::FlowError(code);
  return e;
}

Driver::Driver(Options options, std::string tab) : options_(std::move(options)), tab_(std::move(tab)) {}

Context Driver::policy(const Context& ctx, const std::string& action) const {
  return options_.Policy ? options_.Policy(ctx, tab_, action) : ctx;
}

// Shared path of the commands that need a page client. OpenURL and Button call Navigate directly
// and so repeat the policy and error steps themselves.
Result<void> Driver::operation(const Context& ctx, const std::string& action, const PageFunction& fn) {
  auto r = options_.Agent->WithPage(policy(ctx, action), tab_, action, fn);
  if (!r) return fail(flowError(r.error()));
  return {};
}

command::Capabilities Driver::Capabilities() {
  command::Capabilities caps;
  for (auto name : {command::kTree, command::kTap, command::kLongPress, command::kType, command::kSwipe,
                    command::kButton, command::kLaunch, command::kOpenURL, command::kScreenshot}) {
    caps.commands.emplace_back(name);
  }
  // Button refuses other names, so the two must change together.
  caps.buttons = {"back"};
  return caps;
}

// The fixed fields are set first, so a device comes back even when the version cannot be read.
// That failure shows only through error, when one is given; success resets it.
history::Device Driver::Device(const Context& ctx, std::optional<Error>* error) {
  history::Device d;
  d.id = std::string(kDeviceID);
  d.name = std::string(kDeviceName);
  d.viewport = history::Viewport{kWidth, kHeight};
  auto r = operation(ctx, "snapshot", [&](const Context& c, page::Client& p) -> Result<void> {
    auto v = p.Do(c, "Browser.getVersion");
    if (!v) return fail(v.error());
    d.browser = chromium::cdp::String(*v, "product");
    return {};
  });
  // WithPage may report an error after the callback has stored the product, so a failed call is
  // made to leave it empty.
  if (!r) d.browser.clear();
  if (error != nullptr) *error = r ? std::nullopt : std::optional<Error>(r.error());
  return d;
}

Result<std::string> Driver::Screenshot(const Context& ctx) {
  std::string png;
  auto r = operation(ctx, "screenshot", [&](const Context& c, page::Client& p) -> Result<void> {
    auto shot = p.Do(c, "Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", false}});
    if (!shot) return fail(shot.error());
    auto bytes = chromium::cdp::DecodeBase64(chromium::cdp::String(*shot, "data"));
    if (!bytes) return fail(bytes.error());
    png = std::move(*bytes);
    return {};
  });
  if (!r) return fail(r.error());
  return png;
}

// Clearing comes before navigation so that the page loads without the old cookies and storage; if
// it fails, the app is not opened.
Result<void> Driver::Launch(const Context& ctx, const std::string& app, bool clear_state) {
  if (clear_state) {
    auto r = operation(ctx, "navigate", [&](const Context& c, page::Client& p) { return clear(c, p, app); });
    if (!r) return r;
  }
  return OpenURL(ctx, app);
}

Result<void> Driver::OpenURL(const Context& ctx, const std::string& url) {
  auto r = options_.Agent->Navigate(policy(ctx, "navigate"), tab_, browser::Navigation{.URL = url});
  if (!r) return fail(flowError(r.error()));
  return {};
}

Result<void> Driver::Button(const Context& ctx, const std::string& name) {
  if (name != "back") return fail(command::FlowError(command::ErrUnsupportedOnPlatform.text));
  auto r = options_.Agent->Navigate(policy(ctx, "navigate"), tab_, browser::Navigation{.Action = "back"});
  if (!r) return fail(flowError(r.error()));
  return {};
}

Result<void> Driver::Tap(const Context& ctx, flowfile::Point at) {
  return operation(ctx, "click", [&](const Context& c, page::Client& p) {
    auto [x, y] = p.FramePoint(at.x, at.y);
    return p.ClickAt(c, page::Click{.X = x, .Y = y});
  });
}

Result<void> Driver::LongPress(const Context& ctx, flowfile::Point at) {
  return operation(ctx, "click", [&](const Context& c, page::Client& p) -> Result<void> {
    const auto point = p.FramePoint(at.x, at.y);
    // The page client looks the element up in CSS pixels.
    auto intent = p.DetectClick(c, at.x, at.y);
    if (!intent) return fail(intent.error());
    // Checked before the first event, so a refused press sends no mouse input to the page.
    if (auto ok = page::Authorize(c, *intent); !ok) return fail(ok.error());
    if (auto r = p.Input(c, mouse("down", point)); !r) return fail(r.error());
    (void)SleepFor(c, {}, kHold);
    // The button goes up whatever ended the hold: a tab that later steps and
    // agents use must never keep it down.
    (void)p.Input(c.without_cancel().with_timeout(kReleaseLimit), mouse("up", point));
    // The result of SleepFor is dropped, so a hold cut short by the context is reported here,
    // after the button's release was sent.
    if (auto e = c.err()) return fail(*e);
    return {};
  });
}

Result<void> Driver::Swipe(const Context& ctx, flowfile::Point from, flowfile::Point to) {
  return operation(ctx, "press", [&](const Context& c, page::Client& p) -> Result<void> {
    if (auto ok = page::Authorize(c, {}); !ok) return fail(ok.error());
    page::InputEvent wheel = mouse("wheel", p.FramePoint(from.x, from.y));
    // An upward swipe scrolls the page down, as a finger drags it.
    wheel.DX = from.x - to.x;
    // A swipe from y 600 up to y 200 gives a DY of 400.
    wheel.DY = from.y - to.y;
    return p.Input(c, wheel);
  });
}

Result<void> Driver::Type(const Context& ctx, const std::string& text) {
  return operation(ctx, "type", [&](const Context& c, page::Client& p) -> Result<void> {
    // The ref is looked up and used within one callback, since it belongs to the snapshot
    // focusedRef has just taken.
    auto ref = focusedRef(c, p);
    if (!ref) return fail(ref.error());
    return p.Type(c, page::Typing{.Ref = *ref, .Text = text, .Submit = false});
  });
}

// Each call fills a new root and gives it out as const, so trees from earlier reads do not change.
// A failed read drops the partly filled root.
Result<std::shared_ptr<const match::Node>> Driver::Tree(const Context& ctx) {
  auto root = std::make_shared<match::Node>(tree::Screen());
  auto r = operation(ctx, "snapshot", [&](const Context& c, page::Client& p) { return tree::Read(c, p, *root); });
  if (!r) return fail(r.error());
  return std::shared_ptr<const match::Node>(std::move(root));
}

Opened Open(const Context& ctx, Options options) {
  // The tab has no id yet, so the policy is asked with an empty one.
  const Context open = options.Policy ? options.Policy(ctx, "", "open") : ctx;
  auto tab = options.Agent->Open(open, "about:blank");
  if (!tab) return {nullptr, flowError(tab.error())};
  // Copied before options is moved into the driver, because the viewport call below still needs
  // it.
  auto agent = options.Agent;
  auto driver = std::make_shared<Driver>(std::move(options), tab->id);
  auto v = agent->Viewport(ctx, driver->Tab(), browser::Viewport{kWidth, kHeight, false, 1.0});
  // The tab exists by now, so the driver is returned beside the error and the caller still has the
  // tab's id.
  if (!v) return {driver, flowError(v.error())};
  return {driver, std::nullopt};
}

}  // namespace morvalix::flows::web
