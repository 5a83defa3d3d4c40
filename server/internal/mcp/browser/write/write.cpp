/*
 * Implements the browser tools that act on a tab, each as a schema, a handler and a definition
 * that joins them. A handler decodes the raw arguments, checks them, makes sure the call has a
 * browser, runs the page operation and answers with text. Argument checks come before the browser
 * check, so bad input gives ErrInvalid even when no browser is there. Any failed step returns its
 * error at once and the later steps do not run. Opening and clicking also read the page
 * afterwards, so the agent gets fresh refs without another call.
 */
#include "server/internal/mcp/browser/write/write.h"

#include "server/internal/mcp/browser/context.h"
#include "server/internal/mcp/browser/policy.h"

namespace morvalix::mcp::browser::write {

namespace {

namespace model = ::morvalix::browser::model;
namespace page = ::morvalix::browser::page;
using Ctx = morvalix::Context;

// Only tab_id is required here, because the choice between a ref and an x, y pair is not expressed
// in the schema; the click handler enforces it.
constexpr std::string_view kClickSchema =
    R"({"type":"object","properties":{"tab_id":{"type":"string","minLength":1},"ref":{"type":"string"},)"
    R"("x":{"type":"number"},"y":{"type":"number"}},"required":["tab_id"],"additionalProperties":false})";
// The schema does not say that url and action exclude each other; the navigate handler checks
// that.
constexpr std::string_view kNavigateSchema =
    R"({"type":"object","properties":{"tab_id":{"type":"string","minLength":1},"url":{"type":"string"},)"
    R"("action":{"enum":["back","forward","reload"]}},"required":["tab_id"],"additionalProperties":false})";
constexpr std::string_view kOpenSchema =
    R"({"type":"object","properties":{"url":{"type":"string"}},"required":["url"],"additionalProperties":false})";
constexpr std::string_view kPressSchema =
    R"({"type":"object","properties":{"tab_id":{"type":"string","minLength":1},"key":{"type":"string"}},)"
    R"("required":["tab_id","key"],"additionalProperties":false})";
constexpr std::string_view kSelectSchema =
    R"({"type":"object","properties":{"tab_id":{"type":"string","minLength":1},"ref":{"type":"string"},)"
    R"("value":{"type":"string"}},"required":["tab_id","ref","value"],"additionalProperties":false})";
constexpr std::string_view kTypeSchema =
    R"({"type":"object","properties":{"tab_id":{"type":"string","minLength":1},"ref":{"type":"string"},)"
    R"("text":{"type":"string"},"submit":{"type":"boolean"}},"required":["tab_id","ref","text"],)"
    R"("additionalProperties":false})";
// The 320 and 2560 limits are written out here, while side() compares with kViewportMin and
// kViewportMax, so a change to the range has to be made in both places. The preset names likewise
// have to match kPresets.
constexpr std::string_view kViewportSchema =
    R"({"type":"object","properties":{"tab_id":{"type":"string","minLength":1},)"
    R"("preset":{"type":"string","enum":["phone","tablet","desktop"]},)"
    R"("width":{"type":"integer","minimum":320,"maximum":2560},)"
    R"("height":{"type":"integer","minimum":320,"maximum":2560}},)"
    R"("required":["preset"],"additionalProperties":false})";

// Has to run before the first use of call.Browser, which the handlers dereference without a
// further test.
morvalix::Result<void> need_browser(const tool::Call& call) {
  if (!call.Browser) return fail(model::ErrChromeMissing);
  return {};
}

// A URL an agent may name: http or https with a host, about:blank or data:.
morvalix::Result<void> web_address(const std::string& url) {
  if (url.empty()) return fail(tool::ErrInvalid);
  // Origin does the parsing; its value is dropped here and just its error is passed on.
  if (auto o = Origin(url); !o) return fail(o.error());
  return {};
}

// An optional member: null when absent (or sent as null).
bool given(const json::Value& v) { return !v.is_null(); }

morvalix::Result<tool::Result> open(const Ctx& ctx, const tool::Call& call, std::string_view raw) {
  std::string url;
  if (auto in = tool::DecodeInto(raw, {{"url", &url}}); !in) return fail(in.error());
  if (auto ok = web_address(url); !ok) return fail(ok.error());
  if (auto b = need_browser(call); !b) return fail(b.error());
  // The tab id is empty because the tab does not exist until Open returns; the page layer supplies
  // the id to the permission check once it has one.
  auto tab = call.Browser->Open(Context(ctx, call, "", "open"), url);
  if (!tab) return fail(tab.error());
  // Reading the new tab uses the plain ctx, without the permission check attached for the open. No
  // MaxChars is set, unlike in click.
  auto snap = call.Browser->Snapshot(ctx, tab->id, page::SnapshotOptions{.InteractiveOnly = true});
  if (!snap) return fail(snap.error());
  // The id stands on a line of its own ahead of the page data, so the agent can pick it up for
  // later calls without parsing the JSON.
  return tool::Text("tab_id: " + tab->id + "\n" + PageJSON(*tab) + "\n" + *snap);
}

morvalix::Result<tool::Result> navigate(const Ctx& ctx, const tool::Call& call, std::string_view raw) {
  std::string tab;
  ::morvalix::browser::Navigation n;
  if (auto in = tool::DecodeInto(raw, {{"tab_id", &tab}, {"url", &n.URL}, {"action", &n.Action}}); !in) {
    return fail(in.error());
  }
  // Comparing the two empty() results refuses both wrong cases at once: neither given is true ==
  // true, both given is false == false. Just one of them given makes the sides differ and passes.
  if (tab.empty() || n.URL.empty() == n.Action.empty()) return fail(tool::ErrInvalid);
  // Only a URL is checked here. An action goes on as received, and a name such as "home" is left
  // for the page layer to refuse.
  if (!n.URL.empty()) {
    if (auto ok = web_address(n.URL); !ok) return fail(ok.error());
  }
  if (auto b = need_browser(call); !b) return fail(b.error());
  if (auto r = call.Browser->Navigate(Context(ctx, call, tab, "navigate"), tab, n); !r) return fail(r.error());
  return tool::Text("Navigation complete");
}

morvalix::Result<tool::Result> click(const Ctx& ctx, const tool::Call& call, std::string_view raw) {
  std::string tab, ref;
  // Held as JSON values so that an absent coordinate can be told from 0, which is a valid
  // position.
  json::Value x, y;
  if (auto in = tool::DecodeInto(raw, {{"tab_id", &tab}, {"ref", &ref}, {"x", &x}, {"y", &y}}); !in) {
    return fail(in.error());
  }
  if ((given(x) && !x.is_number()) || (given(y) && !y.is_number())) return fail(tool::ErrInvalid);
  // Exactly one way of aiming is accepted. A ref with x = 3 fails both tests, and so does x
  // without y; x = 0, y = 0 without a ref is a valid point.
  const bool by_ref = !ref.empty() && !given(x) && !given(y);
  const bool by_point = ref.empty() && given(x) && given(y);
  if (tab.empty() || !(by_ref || by_point)) return fail(tool::ErrInvalid);
  if (auto b = need_browser(call); !b) return fail(b.error());
  page::Click c{.Ref = ref};
  // The numbers are read only for a click by point; with a ref, x and y are null and converting
  // them would fail.
  if (by_point) {
    c.X = x.get<double>();
    c.Y = y.get<double>();
  }
  if (auto r = call.Browser->Click(Context(ctx, call, tab, "click"), tab, c); !r) return fail(r.error());
  // Asked after the click, since it reports what the click led to. The snapshot follows for the
  // same reason: it must show the page as the click left it.
  auto effects = call.Browser->Effects(tab);
  if (!effects) return fail(effects.error());
  auto snap = call.Browser->Snapshot(ctx, tab,
                                     page::SnapshotOptions{.InteractiveOnly = true, .MaxChars = kClickSnapshotChars});
  if (!snap) return fail(snap.error());
  return tool::Text("Click complete\n" + PageJSON(*effects) + "\n" + *snap);
}

morvalix::Result<tool::Result> type(const Ctx& ctx, const tool::Call& call, std::string_view raw) {
  std::string tab, ref;
  // Kept as a JSON value so that a missing text is refused while an empty string is accepted, for
  // instance to submit a field without typing.
  json::Value text;
  bool submit = false;
  if (auto in = tool::DecodeInto(raw, {{"tab_id", &tab}, {"ref", &ref}, {"text", &text}, {"submit", &submit}}); !in) {
    return fail(in.error());
  }
  // The is_string test must stay ahead of get_ref, which needs a string. The length is counted in
  // bytes, so text outside ASCII reaches the limit with fewer characters.
  if (tab.empty() || ref.empty() || !text.is_string() ||
      text.get_ref<const std::string&>().size() > page::kMaxTypeText) {
    return fail(tool::ErrInvalid);
  }
  if (auto b = need_browser(call); !b) return fail(b.error());
  page::Typing t{.Ref = ref, .Text = text.get<std::string>(), .Submit = submit};
  if (auto r = call.Browser->Type(Context(ctx, call, tab, "type"), tab, t); !r) return fail(r.error());
  return tool::Text("Typing complete");
}

morvalix::Result<tool::Result> press(const Ctx& ctx, const tool::Call& call, std::string_view raw) {
  std::string tab, key;
  if (auto in = tool::DecodeInto(raw, {{"tab_id", &tab}, {"key", &key}}); !in) return fail(in.error());
  if (tab.empty() || key.empty() || key.size() > page::kMaxKey) return fail(tool::ErrInvalid);
  if (auto b = need_browser(call); !b) return fail(b.error());
  if (auto r = call.Browser->Press(Context(ctx, call, tab, "press"), tab, key); !r) return fail(r.error());
  return tool::Text("Key press complete");
}

morvalix::Result<tool::Result> select(const Ctx& ctx, const tool::Call& call, std::string_view raw) {
  std::string tab, ref;
  // An empty value is a legal choice, so absence has to be visible as null rather than as an empty
  // string.
  json::Value value;
  if (auto in = tool::DecodeInto(raw, {{"tab_id", &tab}, {"ref", &ref}, {"value", &value}}); !in) {
    return fail(in.error());
  }
  if (tab.empty() || ref.empty() || !value.is_string()) return fail(tool::ErrInvalid);
  if (auto b = need_browser(call); !b) return fail(b.error());
  page::Selection s{.Ref = ref, .Value = value.get<std::string>()};
  if (auto r = call.Browser->Select(Context(ctx, call, tab, "select"), tab, s); !r) return fail(r.error());
  return tool::Text("Selection complete");
}

// A page side given in place of the preset's, within the viewport's bounds.
morvalix::Result<void> side(const json::Value& v, int& out) {
  // An absent side leaves out untouched, so the caller must have put the preset's value there
  // first.
  if (!given(v)) return {};
  if (!v.is_number_integer()) return fail(tool::ErrInvalid);
  // Read as 64 bits and range-checked before the cast, so a large number is refused instead of
  // being cut down to an int that might fit.
  const auto n = v.get<std::int64_t>();
  if (n < ::morvalix::browser::kViewportMin || n > ::morvalix::browser::kViewportMax) return fail(tool::ErrInvalid);
  out = static_cast<int>(n);
  return {};
}

morvalix::Result<tool::Result> viewport(const Ctx& ctx, const tool::Call& call, std::string_view raw) {
  std::string tab, preset;
  json::Value width, height;
  if (auto in = tool::DecodeInto(raw, {{"tab_id", &tab}, {"preset", &preset}, {"width", &width}, {"height", &height}});
      !in) {
    return fail(in.error());
  }
  // A missing preset decodes to an empty name, matches no entry and is refused like an unknown
  // one.
  const Preset* p = nullptr;
  for (const auto& candidate : kPresets) {
    if (candidate.name == preset) p = &candidate;
  }
  if (p == nullptr) return fail(tool::ErrInvalid);
  ::morvalix::browser::Viewport v{.Width = p->width, .Height = p->height, .Mobile = p->mobile,
                                  .DeviceScaleFactor = p->scale};
  // Each side replaces its preset value separately: "phone" with width 1000 gives 1000 x 844,
  // still mobile and at scale 3.
  if (auto ok = side(width, v.Width); !ok) return fail(ok.error());
  if (auto ok = side(height, v.Height); !ok) return fail(ok.error());
  if (auto b = need_browser(call); !b) return fail(b.error());
  // Without a tab_id the resize goes to the sole open tab. With none or several there is no clear
  // target, so the call is refused. This needs the browser, hence its place after need_browser.
  if (tab.empty()) {
    const auto tabs = call.Browser->Tabs();
    if (tabs.size() != 1) return fail(tool::ErrInvalid);
    tab = tabs[0].id;
  }
  // Passes ctx as it is, so a resize raises no permission question.
  if (auto r = call.Browser->Viewport(ctx, tab, v); !r) return fail(r.error());
  return tool::Text("Page size updated");
}

}  // namespace

const tool::Definition& Click() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. C++ makes the initialisation of a local static thread-safe. The other accessors below
  // work the same way.
  static const tool::Definition d = tool::Define(
      "browser_click",
      "Click an accessibility ref or the last viewport screenshot pixel coordinates. Native tabs require a fresh "
      "viewport screenshot for coordinate clicks.",
      kClickSchema, click);
  return d;
}

const tool::Definition& Navigate() {
  static const tool::Definition d =
      tool::Define("browser_navigate", "Navigate to a URL or back, forward, reload.", kNavigateSchema, navigate);
  return d;
}

const tool::Definition& Open() {
  static const tool::Definition d = tool::Define(
      "browser_open", "Open a URL in a new owned tab and return its first snapshot.", kOpenSchema, open);
  return d;
}

const tool::Definition& Press() {
  static const tool::Definition d = tool::Define(
      "browser_press", "Press a key in the tab. Credential fields are always blocked.", kPressSchema, press);
  return d;
}

const tool::Definition& Select() {
  static const tool::Definition d = tool::Define(
      "browser_select", "Select a value using a ref. Credential fields are always blocked.", kSelectSchema, select);
  return d;
}

const tool::Definition& Type() {
  static const tool::Definition d = tool::Define(
      "browser_type", "Type into a ref; optionally submit. Credential fields are always blocked.", kTypeSchema, type);
  return d;
}

const tool::Definition& Viewport() {
  // The description is Turkish for showing the page at phone, tablet or desktop size. It is part
  // of what the agent is given, and a test compares it word for word.
  static const tool::Definition d = tool::Define(
      "browser_viewport", "Sayfayı telefon, tablet veya masaüstü boyutunda göster", kViewportSchema, viewport);
  return d;
}

}  // namespace morvalix::mcp::browser::write
