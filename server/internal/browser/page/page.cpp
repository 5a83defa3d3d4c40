/*
 * Drives one browser page, or a desktop's guest page, through DevTools protocol calls. A pump
 * thread drains the event subscription and records the document generation, address, latest frame,
 * console and effects under mu_, where the calling threads read them. Snapshot hands out refs
 * bound to a generation; click, type and select turn a ref into a node, work out an Intent, put it
 * to Authorize and compare the generation again before acting. Navigations subscribe first, act,
 * then go through wait_load, which lets the pump catch up before anything reads the page.
 */
#include "server/internal/browser/page/page.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "common/chromium/jpeg.h"
#include "common/log/log.h"

namespace morvalix::browser::page {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keys of the values this package keeps in a Context.
const char kPermissionKey = 0;
// Only the addresses of the two constants serve as keys, so it does not matter that both hold 0.
// They must stay separate objects: one shared constant would make the tab id overwrite the
// permission.
const char kTabKey = 0;

// Used in two ways: world() creates a world of this name in an ordinary page, and on_event() looks
// for it among the contexts a guest reports. A guest's world is found only while the desktop uses
// the same name.
constexpr std::string_view kWorldName = "morvalix";

inline constexpr Sentinel ErrNoWorld{"browser_page_world_missing"};

const std::set<std::string, std::less<>> kInteractiveRoles{
    "button", "link",     "textbox", "combobox", "checkbox", "radio",  "slider",
    "spinbutton", "menuitem", "tab", "searchbox", "listbox", "option", "switch"};

// Counts the document's mutations from the isolated world, where the page's
// own scripts cannot reach the counter. Installed on first use.
constexpr std::string_view kMutations = R"JS((() => {
  if (!window.__mvx) {
    window.__mvx = {n: 0};
    new MutationObserver(r => { window.__mvx.n += r.length; })
        .observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
  }
  return window.__mvx.n;
})())JS";

// Why an element may not be typed into, selected or pressed at: "" when it may.
constexpr std::string_view kCredentialReason = R"JS(const reason = e => {
  if (!e || e.nodeType !== 1) return '';
  const tag = e.tagName;
  if (tag === 'IFRAME' || tag === 'FRAME') return 'frame_focus';
  if (tag === 'INPUT' && (e.getAttribute('type') || '').toLowerCase() === 'password') return 'password_field';
  const ac = (e.getAttribute('autocomplete') || '').toLowerCase().split(/\s+/);
  if (ac.includes('current-password') || ac.includes('new-password')) return 'password_field';
  if (ac.includes('one-time-code')) return 'one_time_code';
  if (ac.some(t => t.startsWith('cc-'))) return 'payment_field';
  return '';
};)JS";

// Checks the node and then its nearest input, textarea or select, so a ref to something inside a
// field is judged by the field as well. A text node has no attributes, so its parent element
// stands in for it.
std::string element_credential_fn() {
  return "function() {" + std::string(kCredentialReason) +
         "const e = this.nodeType === 1 ? this : this.parentElement;"
         "return reason(e) || reason(e && e.closest('input, textarea, select'));}";
}

// activeElement stops at a shadow host, so the loop goes down through the open shadow roots to the
// element that really has the focus. When the focus is inside a frame, the frame element is what
// is seen here, and the answer is frame_focus whatever the field in it may be.
std::string focused_credential_expr() {
  return "(() => {" + std::string(kCredentialReason) +
         "let e = document.activeElement;"
         "while (e && e.shadowRoot && e.shadowRoot.activeElement) e = e.shadowRoot.activeElement;"
         "return reason(e);})()";
}

// What acting on the element may do beyond the page.
constexpr std::string_view kIntentFn = R"JS(function(mode, submit) {
  const t = this.nodeType === 1 ? this : this.parentElement;
  const here = location.href;
  if (!t) return {current_url: here, form_submit: false, download: false, url: ''};
  const el = t.closest('button, input, a[href], area[href]') || t;
  const link = t.closest('a[href], area[href]');
  const form = el.form || el.closest('form');
  const type = (el.getAttribute('type') || '').toLowerCase();
  const submitControl = (el.tagName === 'BUTTON' && (type === '' || type === 'submit')) ||
                        (el.tagName === 'INPUT' && (type === 'submit' || type === 'image'));
  let formSubmit = !!form && (submitControl || el.tagName === 'INPUT');
  if (mode === 'type') formSubmit = formSubmit && submit;
  let url = link ? link.href : (form ? ((submitControl && el.formAction) || form.action || '') : '');
  const download = !!link && link.hasAttribute('download');
  if (mode === 'type' && !formSubmit && !download) url = '';
  return {current_url: here, form_submit: formSubmit, download: download, url: url};
})JS";

// Same walk through the shadow roots as focused_credential_expr, but it yields the element itself,
// for Press to work out its intent. With nothing focused it falls back to the body or the root
// element.
constexpr std::string_view kFocused = R"JS((() => {
  let e = document.activeElement || document.body || document.documentElement;
  while (e && e.shadowRoot && e.shadowRoot.activeElement) e = e.shadowRoot.activeElement;
  return e;
})())JS";

// Matches an option's value, not its visible label, and takes the first when several share it.
// Setting `selected` from a script fires no events, so input and change are sent by hand for the
// page's listeners. In a multiple list the other selected options stay selected. An empty string
// means success; other text is the reason Select reports.
constexpr std::string_view kSelectFn = R"JS(function(value) {
  if (this.tagName !== 'SELECT') return 'not a select list';
  const o = Array.from(this.options).find(o => o.value === value);
  if (!o) return 'no option with that value';
  o.selected = true;
  this.dispatchEvent(new Event('input', {bubbles: true}));
  this.dispatchEvent(new Event('change', {bubbles: true}));
  return '';
})JS";

// `name` is what callers pass, `code` the physical key and `vk` the Windows virtual key code.
// `text` is the character the press yields; when it is empty, key() sends no text at all, as for
// the arrows.
struct Key {
  std::string_view name;
  std::string_view code;
  int vk;
  std::string_view text;
};
// Searched by exact name. The space bar is listed twice because callers may write it as " " or
// "Space"; key() sends " " as the key value for both.
constexpr Key kKeys[] = {
    {"Enter", "Enter", 13, "\r"},       {" ", "Space", 32, " "},           {"Space", "Space", 32, " "},
    {"Tab", "Tab", 9, ""},              {"Escape", "Escape", 27, ""},      {"Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", 46, ""},       {"ArrowUp", "ArrowUp", 38, ""},    {"ArrowDown", "ArrowDown", 40, ""},
    {"ArrowLeft", "ArrowLeft", 37, ""}, {"ArrowRight", "ArrowRight", 39, ""}, {"Home", "Home", 36, ""},
    {"End", "End", 35, ""},             {"PageUp", "PageUp", 33, ""},      {"PageDown", "PageDown", 34, ""},
};

// Every coordinate from a caller goes through this before the scaling: NaN fails every comparison,
// so a plain range test could let it through.
bool finite(double v) { return std::isfinite(v); }

// A missing key, a value of another type and a non-object all give `def`, so a reply lacking a
// size reads as 0, which the callers' checks for a positive size then reject.
double number(const json::Value& v, const char* key, double def = 0) {
  if (!v.is_object()) return def;
  auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<double>() : def;
}

// Cuts at a character boundary at or below `limit` bytes.
std::string cut_utf8(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[limit] exists because the size is above the limit. If that byte continues a character, the
  // cut moves back to the character's first byte and drops it whole: "abcé" is 5 bytes, so with a
  // limit of 4 the cut goes from 4 to 3 and leaves "abc".
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// Counts the bytes that do not continue a UTF-8 character, so "é" counts as 1 though it takes 2
// bytes. The snapshot budget and the one-character test in key() both go by this count.
std::size_t chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// One line of text: blanks collapsed, ends trimmed.
std::string one_line(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v') {
      // A blank is only remembered here and written when the next visible character comes. Leading
      // blanks find `out` empty and trailing ones never meet another character, so "  a \n b "
      // becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Applied to each snapshot line, so text from the page cannot put a raw "<" between the opening
// and closing markers that Snapshot writes around it.
std::string escape_lt(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '<') {
      out += "&lt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Accessibility properties come wrapped in an object with a `value` member. A property that is
// absent or not a string gives an empty string, and a node whose name is empty gets no line in the
// snapshot.
std::string ax_value(const json::Value& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end() || !it->is_object()) return {};
  auto v = it->find("value");
  return v != it->end() && v->is_string() ? v->get<std::string>() : std::string();
}

// Text of one console argument, from the most exact form to the vaguest: a string as it is, other
// JSON values dumped (5 gives "5"), then values JSON cannot hold such as NaN, then an object's
// description, and last the bare type, as for undefined.
std::string remote_text(const json::Value& arg) {
  if (auto v = arg.find("value"); v != arg.end()) return v->is_string() ? v->get<std::string>() : v->dump();
  if (auto u = chromium::cdp::String(arg, "unserializableValue"); !u.empty()) return u;
  if (auto d = chromium::cdp::String(arg, "description"); !d.empty()) return d;
  return chromium::cdp::String(arg, "type");
}

Error invalid(std::string why) { return Error(model::ErrInvalidRequest).with_message("invalid_request: " + why); }

}  // namespace

// The check is stored behind a shared pointer to const Permission. Authorize casts the untyped
// value back to exactly that type, so the two have to change together.
Context WithPermission(const Context& ctx, Permission check) {
  return ctx.with_value(&kPermissionKey, std::make_shared<const Permission>(std::move(check)));
}

Context WithTab(const Context& ctx, std::string tab_id) {
  return ctx.with_value(&kTabKey, std::make_shared<const std::string>(std::move(tab_id)));
}

// Gives an empty string when the context carries no tab. The cast relies on WithTab being the one
// writer under this key.
std::string TabID(const Context& ctx) {
  auto v = ctx.value(&kTabKey);
  return v ? *static_cast<const std::string*>(v.get()) : std::string();
}

// A context without a permission, or with an empty one, lets the action through. A caller that
// wants its actions checked must therefore wrap the context with WithPermission before it calls
// the client.
Result<void> Authorize(const Context& ctx, const model::Intent& intent) {
  auto v = ctx.value(&kPermissionKey);
  if (!v) return {};
  const auto& check = *static_cast<const Permission*>(v.get());
  if (!check) return {};
  return check(ctx, intent);
}

bool NavigableURL(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("data:") ||
         url.starts_with("about:blank");
}

Client::Client(std::shared_ptr<Transport> transport, chromium::cdp::Page page, Options opts, bool guest)
    : transport_(std::move(transport)), page_(std::move(page)), opts_(std::move(opts)), guest_(guest) {
  // In Chromium a page target's id is also the id of its main frame. A guest is built with a
  // default Page, so start() and on_event() supply its frame id instead.
  frame_id_ = page_.target;
}

Result<std::unique_ptr<Client>> Client::Attach(const Context& ctx, std::shared_ptr<chromium::cdp::Connection> conn,
                                               chromium::cdp::Page page, Options opts) {
  // The transport is made while `page` is still whole; the next statement moves it into the
  // client.
  auto transport = PipeTransport(std::move(conn), page);
  std::unique_ptr<Client> c(new Client(std::move(transport), std::move(page), std::move(opts), false));
  // On failure the half-started client is destroyed here. Its destructor copes with that, since it
  // tests both the subscription and the thread before using them.
  if (auto r = c->start(ctx); !r) return fail(r.error());
  return c;
}

Result<std::unique_ptr<Client>> Client::AttachGuest(const Context& ctx, std::shared_ptr<Guest> guest, Options opts) {
  // A guest has no screencast: coordinates go by the last viewport screenshot.
  opts.Screencast = false;
  std::unique_ptr<Client> c(new Client(std::move(guest), chromium::cdp::Page{}, std::move(opts), true));
  if (auto r = c->start(ctx); !r) return fail(r.error());
  return c;
}

Result<void> Client::start(const Context& ctx) {
  // Subscribed before the domains are on, so no event of theirs is missed.
  events_ = transport_->Subscribe(kPageEventQueue);
  std::vector<std::pair<std::string_view, json::Value>> steps{
      {"Page.enable", json::Value::object()},
      {"Runtime.enable", json::Value::object()},
      {"Inspector.enable", json::Value::object()},
      {"Accessibility.enable", json::Value::object()},
  };
  // A download the page starts is reported, never written anywhere (the
  // desktop denies a guest's downloads itself).
  if (!guest_) steps.emplace_back("Page.setDownloadBehavior", json::Value{{"behavior", "deny"}});
  // Each step must succeed before the next is sent, and the first failure ends the attach. The
  // parameters are moved out, so the list can be walked only once.
  for (auto& [method, params] : steps) {
    if (auto r = Do(ctx, method, std::move(params)); !r) return fail(r.error().wrap("attach page"));
  }
  if (guest_) {
    // The main frame's id, until a main-frame navigation tells a newer one.
    auto doc = Do(ctx, "DOM.getDocument", {{"depth", 1}});
    if (!doc) return fail(doc.error().wrap("attach page"));
    const auto& root = doc->value("root", json::Value::object());
    std::string frame = chromium::cdp::String(root, "frameId");
    // The root's own frame id is preferred. When it is empty, the first child named HTML that
    // carries one supplies it. If neither does, frame_id_ stays empty until a frameNavigated event
    // fills it.
    if (auto kids = root.find("children"); frame.empty() && kids != root.end() && kids->is_array()) {
      for (const auto& k : *kids) {
        if (frame.empty() && chromium::cdp::String(k, "nodeName") == "HTML") frame = chromium::cdp::String(k, "frameId");
      }
    }
    std::lock_guard lock(mu_);
    if (frame_id_.empty()) frame_id_ = frame;
  }
  // Started once frame_id_ is set, because on_event() compares events with it; what arrived
  // earlier waits in the queue. It also has to run before the screencast begins, since this thread
  // acknowledges the frames.
  thread_ = std::jthread([p = this](std::stop_token stop) { p->pump(stop); });
  if (opts_.Screencast) {
    if (auto r = Do(ctx, "Page.startScreencast",
                    {{"format", "jpeg"}, {"quality", kShotQuality}, {"maxWidth", kShotLongestSide},
                     {"maxHeight", kShotLongestSide}});
        !r) {
      return fail(r.error().wrap("attach page"));
    }
  }
  return {};
}

std::string Client::main_frame() const {
  std::lock_guard lock(mu_);
  return frame_id_;
}

// Stop and close both serve to wake the pump out of its wait, and the join keeps the members alive
// until it has left them. The pump runs the callbacks, so a callback must not destroy the client:
// the thread would be joining itself.
Client::~Client() {
  thread_.request_stop();
  if (events_) events_->Close();
  if (thread_.joinable()) thread_.join();
}

bool Client::Crashed() const {
  std::lock_guard lock(mu_);
  return crashed_;
}

void Client::Close(const Context& ctx) { transport_->Close(ctx); }

// Body of the event thread and the one consumer of events_. It alternates between handling an
// event and, when a wait runs out, sending a frame acknowledgement that has come due.
void Client::pump(std::stop_token stop) {
  const Context ctx = Context::Background().with_stop(stop);
  std::optional<std::int64_t> ack;  // the frame waiting for its acknowledgement
  Clock::time_point ack_due{};
  // Callers waiting in settle() learn that nothing more will be handled.
  struct Ended {
    // A destructor does this so that every way out of the loop sets pump_ended_. Without it
    // settle() would keep waiting for events nobody is going to handle.
    Client* c;
    ~Ended() {
      {
        std::lock_guard lock(c->mu_);
        c->pump_ended_ = true;
      }
      c->handled_cv_.notify_all();
    }
  } ended{this};
  for (;;) {
    auto limit = 200ms;
    // With an acknowledgement pending, the wait shrinks or grows to the time left until it is due:
    // 30 ms left means a 30 ms wait. One already overdue still gives 1 ms, so the timeout is never
    // zero or negative.
    if (ack) limit = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(ack_due - Clock::now()), 1ms);
    auto ev = events_->Next(ctx.with_timeout(limit));
    if (!ev) {
      // Only the wait's own timeout is routine. If the outer context is done as well, the client
      // is shutting down and the loop must end.
      if (ev.error().is(ErrDeadlineExceeded) && !ctx.done()) {
        if (ack && Clock::now() >= ack_due) {
          // Acknowledged late on purpose: the next frame comes after this.
          (void)Do(ctx.with_timeout(5s), "Page.screencastFrameAck", {{"sessionId", *ack}});
          ack.reset();
        }
        continue;
      }
      // A stream that ends with neither a stop nor an orderly close counts as a crash. The
      // exchange reports it once: if Inspector.targetCrashed already set the flag, OnCrash is not
      // called again from here.
      if (!ctx.done() && !ev.error().is(chromium::cdp::ErrClosed)) {
        bool notify = false;
        {
          std::lock_guard lock(mu_);
          notify = !std::exchange(crashed_, true);
        }
        if (notify && opts_.OnCrash) opts_.OnCrash();
      }
      return;
    }
    if (ev->method == "Page.screencastFrame") {
      auto data = chromium::cdp::DecodeBase64(chromium::cdp::String(ev->params, "data"));
      const auto& meta = ev->params.value("metadata", json::Value::object());
      if (data) {
        auto size = chromium::JPEGSize(*data);
        Frame f;
        f.width = size ? size->first : 0;
        f.height = size ? size->second : 0;
        f.css_width = number(meta, "deviceWidth");
        f.css_height = number(meta, "deviceHeight");
        f.jpeg = std::move(*data);
        // Points are scaled by dividing by these sizes, so a frame with an unreadable JPEG header
        // or no metadata is dropped and the previous one stays. It is still acknowledged below, or
        // the browser would send no more.
        if (f.width > 0 && f.height > 0 && f.css_width > 0 && f.css_height > 0) {
          std::lock_guard lock(mu_);
          frame_ = std::move(f);
        }
      }
      if (auto id = ev->params.find("sessionId"); id != ev->params.end() && id->is_number_integer()) {
        ack = id->get<std::int64_t>();
        // Holding the acknowledgement back for kFrameInterval paces the screencast. A newer frame
        // replaces both the pending id and its due time.
        ack_due = Clock::now() + kFrameInterval;
      }
    } else if (ev->method == nativehost::kEventUserInput) {
      if (opts_.OnUserInput) opts_.OnUserInput();
    } else if (ev->method == "Inspector.targetCrashed") {
      {
        std::lock_guard lock(mu_);
        crashed_ = true;
      }
      if (opts_.OnCrash) opts_.OnCrash();
    } else if (auto moved = on_event(*ev); moved && opts_.OnNavigated) {
      // Called after on_event() has released mu_, so the callback may use methods that lock it. It
      // still runs on the pump thread.
      opts_.OnNavigated(moved->first, moved->second);
    }
    {
      std::lock_guard lock(mu_);
      // Counted only after the state is updated and the callbacks have returned, which is what
      // makes settle() meaningful. A callback must not itself wait in settle(): the event it is
      // handling is not counted yet.
      ++handled_;
    }
    handled_cv_.notify_all();
  }
}

// Waits until the pump has handled what was queued at the time of the call. The target is read
// once, so later events do not lengthen the wait: with 12 delivered and 10 handled, it returns
// after two more. A pump that has ended also counts as success.
Result<void> Client::settle(const Context& ctx) {
  const std::uint64_t queued = events_->Delivered();
  std::unique_lock lock(mu_);
  while (handled_ < queued && !pump_ended_) {
    if (auto e = ctx.err()) return fail(*e);
    // Cancelling a context does not signal handled_cv_, so the wait is cut into slices of at most
    // 50 ms and ctx is looked at between them. A nearer deadline shortens the slice.
    auto until = Clock::now() + 50ms;
    if (auto d = ctx.deadline(); d && *d < until) until = *d;
    handled_cv_.wait_until(lock, until);
  }
  return {};
}

// Records one event under mu_. The result is the new address of the main frame plus whether the
// document stayed the same; it is empty for every event that is not a main-frame move.
std::optional<std::pair<std::string, bool>> Client::on_event(const chromium::cdp::Event& ev) {
  const auto& p = ev.params;
  std::lock_guard lock(mu_);
  auto add_effect = [&](model::Intent i) {
    // Keeps the latest kEffects entries: the oldest goes first when nobody collects them with
    // Effects().
    effects_.push_back(std::move(i));
    while (effects_.size() > kEffects) effects_.pop_front();
  };
  if (ev.method == "Page.frameNavigated") {
    const auto& frame = p.value("frame", json::Value::object());
    // A frame with a parent is a subframe. Its navigation leaves the main document in place, so
    // the generation must not rise and the refs stay valid.
    if (frame.contains("parentId")) return std::nullopt;
    if (guest_) frame_id_ = chromium::cdp::String(frame, "id");
    // This one step makes the refs of the last snapshot and the cached isolated world out of date,
    // since both are compared with the generation.
    ++generation_;
    // The protocol reports the fragment apart from the address, so "/a" and "#b" are joined to
    // "/a#b", the form navigatedWithinDocument already gives.
    url_ = chromium::cdp::String(frame, "url") + chromium::cdp::String(frame, "urlFragment");
    return std::pair{url_, false};
  } else if (ev.method == "Page.navigatedWithinDocument") {
    if (chromium::cdp::String(p, "frameId") != frame_id_) return std::nullopt;
    // The document and its nodes remain, so only the address changes. The generation is left alone
    // and existing refs go on working.
    url_ = chromium::cdp::String(p, "url");
    return std::pair{url_, true};
  } else if (ev.method == "Page.frameRequestedNavigation") {
    if (chromium::cdp::String(p, "frameId") != frame_id_) return std::nullopt;
    // click_and_follow() compares this counter before and after a click to learn whether the click
    // asked for a navigation. At this point url_ still holds the page being left, which is what
    // the effect records as its current address.
    ++navigations_;
    add_effect(model::Intent{.current_url = url_,
                             .form_submit = chromium::cdp::String(p, "reason").starts_with("formSubmission"),
                             .url = chromium::cdp::String(p, "url")});
  } else if (ev.method == "Page.downloadWillBegin") {
    add_effect(model::Intent{.current_url = url_, .download = true, .url = chromium::cdp::String(p, "url")});
  } else if (ev.method == "Runtime.executionContextCreated") {
    // Only the desktop's own world counts; a page cannot name its contexts.
    const auto& c = p.value("context", json::Value::object());
    const auto& aux = c.value("auxData", json::Value::object());
    auto id = c.find("id");
    if (guest_ && chromium::cdp::String(c, "name") == kWorldName && id != c.end() && id->is_number_integer() &&
        !aux.value("isDefault", false)) {
      // Keyed by frame, so a new document's world replaces the entry of the one before it in the
      // same frame. guest_world() looks up the entry of the main frame.
      guest_worlds_[chromium::cdp::String(aux, "frameId")] = id->get<std::int64_t>();
    }
  } else if (ev.method == "Runtime.executionContextDestroyed") {
    const auto id = p.value("executionContextId", std::int64_t{0});
    // The event names only the context, while the map is keyed by frame, hence the search by
    // value. An id that was already replaced matches nothing and leaves the newer entry alone.
    std::erase_if(guest_worlds_, [&](const auto& kv) { return kv.second == id; });
  } else if (ev.method == "Runtime.executionContextsCleared") {
    guest_worlds_.clear();
  } else if (ev.method == "Runtime.consoleAPICalled") {
    std::string text;
    if (auto args = p.find("args"); args != p.end() && args->is_array()) {
      for (const auto& a : *args) {
        if (!text.empty()) text.push_back(' ');
        text += remote_text(a);
        // Stops once there is more than will be kept, so a call with very many arguments does not
        // build a huge string. The exact cut to kConsoleText bytes follows below.
        if (text.size() > kConsoleText) break;
      }
    }
    console_.push_back({chromium::cdp::String(p, "type"), cut_utf8(std::move(text), kConsoleText)});
    while (console_.size() > kConsoleEntries) console_.pop_front();
  } else if (ev.method == "Runtime.exceptionThrown") {
    const auto& d = p.value("exceptionDetails", json::Value::object());
    std::string text = chromium::cdp::String(d.value("exception", json::Value::object()), "description");
    // A thrown value that is not an Error may carry no description; the general text of the
    // exception details is used then.
    if (text.empty()) text = chromium::cdp::String(d, "text");
    console_.push_back({"error", cut_utf8(std::move(text), kConsoleText)});
    while (console_.size() > kConsoleEntries) console_.pop_front();
  }
  return std::nullopt;
}

std::uint64_t Client::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

// The common gate for protocol calls. A finished context or a crashed page is answered here
// without reaching the transport, so nobody waits on a page that can no longer reply.
Result<json::Value> Client::Do(const Context& ctx, std::string_view method, json::Value params) {
  if (auto e = ctx.err()) return fail(*e);
  if (Crashed()) return fail(Error(model::ErrCrashed).wrap(method));
  auto r = transport_->Call(ctx, method, std::move(params));
  if (!r) return fail(r.error());
  return r;
}

Result<std::int64_t> Client::guest_world(const Context& ctx) {
  // The desktop makes the world in every document; a new document's comes
  // a moment after its navigation. The page's main world is never used
  // instead: the page's own scripts rule it.
  const auto until = Clock::now() + 2s;
  for (;;) {
    // Contexts are recorded by the pump, so it has to catch up before the map is read. Otherwise
    // the world of the document just left could still be found under the frame.
    if (auto r = settle(ctx); !r) return fail(r.error());
    {
      std::lock_guard lock(mu_);
      if (auto it = guest_worlds_.find(frame_id_); it != guest_worlds_.end()) return it->second;
      // With the pump gone no new context can be recorded, so waiting out the two seconds would be
      // pointless.
      if (crashed_ || pump_ended_) return fail(Error(model::ErrCrashed).wrap("page world"));
    }
    if (auto e = ctx.err()) return fail(*e);
    if (Clock::now() >= until) return fail(Error(ErrNoWorld));
    std::this_thread::sleep_for(20ms);
  }
}

Result<std::int64_t> Client::world(const Context& ctx) {
  if (guest_) return guest_world(ctx);
  {
    std::lock_guard lock(mu_);
    // The cached world serves as long as the generation it was made for is the current one; an id
    // of 0 means there is none.
    if (world_ != 0 && world_generation_ == generation_) return world_;
  }
  // Read before the call on purpose. If the page navigates while the world is being made, the id
  // is filed under the older generation and the next call makes a fresh one, instead of trusting
  // an id from the document that went away.
  const auto gen = generation();
  auto r = Do(ctx, "Page.createIsolatedWorld", {{"frameId", page_.target}, {"worldName", kWorldName}});
  if (!r) return fail(r.error().wrap("page world"));
  auto id = r->find("executionContextId");
  if (id == r->end() || !id->is_number_integer()) return fail(Error("page world: no context id"));
  std::lock_guard lock(mu_);
  world_ = id->get<std::int64_t>();
  world_generation_ = gen;
  return world_;
}

// Runs a script in the isolated world and returns its value as JSON, null when it yields nothing.
// A promise is awaited. A script that throws becomes an error with its text and is not tried
// again; only a protocol error is, and only once.
Result<json::Value> Client::evaluate(const Context& ctx, std::string_view expression) {
  for (int attempt = 0;; ++attempt) {
    auto w = world(ctx);
    if (!w) return fail(w.error());
    auto r = Do(ctx, "Runtime.evaluate",
                {{"expression", expression}, {"contextId", *w}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!r) {
      // The document went away under the world: once more in the new one.
      if (attempt == 0 && r.error().is(chromium::cdp::ErrProtocol)) {
        if (guest_) {
          // Its context went with the document: wait for the new one's.
          std::this_thread::sleep_for(50ms);
          continue;
        }
        std::lock_guard lock(mu_);
        // Clearing the id makes world() create a new one on the second attempt, even if the pump
        // has not yet raised the generation.
        world_ = 0;
        continue;
      }
      return fail(r.error());
    }
    if (auto ex = r->find("exceptionDetails"); ex != r->end()) {
      return fail(Error("page script: " + chromium::cdp::String(*ex, "text")));
    }
    return r->value("result", json::Value::object()).value("value", json::Value());
  }
}

// Calls `fn` with the node as `this`. The node is resolved inside the isolated world, so the
// function sees the DOM without what the page's scripts changed on its prototypes. The remote
// object is released before the result is examined, so a failed call does not keep it alive.
Result<json::Value> Client::call_on(const Context& ctx, std::int64_t backend, std::string_view fn, json::Value args) {
  auto w = world(ctx);
  if (!w) return fail(w.error());
  auto node = Do(ctx, "DOM.resolveNode", {{"backendNodeId", backend}, {"executionContextId", *w}});
  if (!node) {
    // The node is gone (or its document): the ref is stale.
    if (node.error().is(chromium::cdp::ErrProtocol)) return fail(Error(model::ErrStaleRef));
    return fail(node.error());
  }
  const auto object = chromium::cdp::String(node->value("object", json::Value::object()), "objectId");
  if (object.empty()) return fail(Error(model::ErrStaleRef));
  json::Value call_args = json::Value::array();
  // The protocol wants each argument wrapped as an object with a `value` member; the order is
  // kept.
  for (auto& a : args) call_args.push_back({{"value", a}});
  auto r = Do(ctx, "Runtime.callFunctionOn",
              {{"objectId", object}, {"functionDeclaration", fn}, {"arguments", call_args}, {"returnByValue", true}});
  (void)Do(ctx, "Runtime.releaseObject", {{"objectId", object}});
  if (!r) return fail(r.error());
  if (auto ex = r->find("exceptionDetails"); ex != r->end()) {
    return fail(Error("page script: " + chromium::cdp::String(*ex, "text")));
  }
  return r->value("result", json::Value::object()).value("value", json::Value());
}

// Asks the page what the action would lead to, without performing it. In mode "type" a form counts
// only when `submit` is set: typing into a form's text input gives form_submit false and an empty
// url, while the same with submit gives true and the form's action. A click on an input in a form
// counts as a submit whatever the input's type.
Result<model::Intent> Client::intent_of(const Context& ctx, std::int64_t backend, std::string_view mode, bool submit) {
  auto v = call_on(ctx, backend, kIntentFn, json::Value::array({mode, submit}));
  if (!v) return fail(v.error());
  model::Intent i;
  i.current_url = chromium::cdp::String(*v, "current_url");
  i.form_submit = v->value("form_submit", false);
  i.download = v->value("download", false);
  i.url = chromium::cdp::String(*v, "url");
  return i;
}

// The script returns the reason as text, which becomes the field error; an empty string lets the
// caller go on. If the script itself fails, the error is passed on, so a field that could not be
// examined is not typed into.
Result<void> Client::refuse_credential(const Context& ctx, std::int64_t backend) {
  auto v = call_on(ctx, backend, element_credential_fn(), json::Value::array());
  if (!v) return fail(v.error());
  if (v->is_string() && !v->get_ref<const std::string&>().empty()) {
    return fail(model::FieldError(v->get<std::string>()));
  }
  return {};
}

Result<void> Client::refuse_focused_credential(const Context& ctx) {
  auto v = evaluate(ctx, focused_credential_expr());
  if (!v) return fail(v.error());
  if (v->is_string() && !v->get_ref<const std::string&>().empty()) {
    return fail(model::FieldError(v->get<std::string>()));
  }
  return {};
}

// Resolves a ref of the latest snapshot. Both a document newer than that snapshot and a name it
// did not hand out give ErrStaleRef, which tells the caller to take another snapshot.
Result<std::int64_t> Client::Backend(const std::string& ref) const {
  std::lock_guard lock(mu_);
  if (refs_generation_ != generation_) return fail(Error(model::ErrStaleRef));
  auto it = refs_.find(ref);
  if (it == refs_.end()) return fail(Error(model::ErrStaleRef));
  return it->second;
}

// Scrolls the element into view and returns a point in CSS pixels of the viewport. A failed scroll
// is ignored, because a node that is gone shows up in the next call. Protocol errors there are
// read as a stale ref; others, such as a timeout, are passed on unchanged.
Result<std::pair<double, double>> Client::centre(const Context& ctx, std::int64_t backend) {
  (void)Do(ctx, "DOM.scrollIntoViewIfNeeded", {{"backendNodeId", backend}});
  if (guest_) {
    // A guest answers the box model, not the quads: its content quad.
    auto box = Do(ctx, "DOM.getBoxModel", {{"backendNodeId", backend}});
    if (!box) {
      if (box.error().is(chromium::cdp::ErrProtocol)) return fail(Error(model::ErrStaleRef));
      return fail(box.error());
    }
    const auto& quad = box->value("model", json::Value::object()).value("content", json::Value::array());
    if (!quad.is_array() || quad.size() < 8) {
      return fail(Error(model::ErrStaleRef).with_message("browser_stale_ref: the element has no box"));
    }
    double x = 0, y = 0;
    for (int i = 0; i < 4; ++i) {
      x += quad[2 * i].get<double>();
      y += quad[2 * i + 1].get<double>();
    }
    // The mean of the four corners also holds for a rotated box. Corners (0,0), (100,0), (100,40)
    // and (0,40) add up to 200 and 80, which gives (50, 20).
    return std::pair{x / 4, y / 4};
  }
  auto q = Do(ctx, "DOM.getContentQuads", {{"backendNodeId", backend}});
  if (!q) {
    if (q.error().is(chromium::cdp::ErrProtocol)) return fail(Error(model::ErrStaleRef));
    return fail(q.error());
  }
  auto quads = q->find("quads");
  if (quads == q->end() || !quads->is_array() || quads->empty() || !(*quads)[0].is_array() || (*quads)[0].size() < 8) {
    return fail(Error(model::ErrStaleRef).with_message("browser_stale_ref: the element has no box"));
  }
  // Text that wraps, such as a link over two lines, has one quad per piece. Taking the first puts
  // the click on the element, where the middle of its whole bounding box might fall beside it.
  const auto& quad = (*quads)[0];
  double x = 0, y = 0;
  for (int i = 0; i < 4; ++i) {
    x += quad[2 * i].get<double>();
    y += quad[2 * i + 1].get<double>();
  }
  return std::pair{x / 4, y / 4};
}

// Tells whether the ref still has a layout box, without scrolling or clicking. A node that exists
// but is not rendered gives the same stale-ref error as one that is gone.
Result<void> Client::HasBox(const Context& ctx, const std::string& ref) {
  auto b = Backend(ref);
  if (!b) return fail(b.error());
  auto q = Do(ctx, "DOM.getBoxModel", {{"backendNodeId", *b}});
  if (!q) {
    if (q.error().is(chromium::cdp::ErrProtocol)) return fail(Error(model::ErrStaleRef));
    return fail(q.error());
  }
  return {};
}

Result<void> Client::mouse_click(const Context& ctx, double x, double y) {
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    if (auto r = Do(ctx, "Input.dispatchMouseEvent",
                    {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
        !r) {
      return fail(r.error());
    }
  }
  return {};
}

// The picture that a caller's coordinates refer to, with its size in pixels and in CSS pixels. A
// result with zero sizes means there is none, and ClickAt and Input answer that with
// ErrStaleFrame.
Frame Client::CurrentFrame(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (frame_) return *frame_;
  }
  // A guest's points are in the last viewport screenshot; none yet is none.
  if (guest_) return Frame{};
  Frame f;
  if (auto m = Do(ctx, "Page.getLayoutMetrics"); m) {
    const auto& vv = m->value("cssVisualViewport", json::Value::object());
    f.css_width = number(vv, "clientWidth");
    f.css_height = number(vv, "clientHeight");
  }
  // With no picture yet, the frame takes the size of the CSS viewport itself, so the scale is
  // about 1 and points are read as CSS pixels. If the metrics call failed, both sizes stay 0.
  f.width = static_cast<int>(f.css_width);
  f.height = static_cast<int>(f.css_height);
  return f;
}

// The reverse of the scaling in ClickAt: from CSS pixels to pixels of the current frame. For a
// frame 800 pixels wide that shows 1600 CSS pixels, x 800 becomes 400. Without a usable frame the
// point comes back unchanged.
std::pair<double, double> Client::FramePoint(double x, double y) const {
  std::lock_guard lock(mu_);
  if (!frame_ || frame_->css_width <= 0 || frame_->css_height <= 0) return {x, y};
  return {x * frame_->width / frame_->css_width, y * frame_->height / frame_->css_height};
}

Result<void> Client::ClickAt(const Context& ctx, const Click& c) {
  // Taken before anything else, so that a navigation at any moment up to the check after Authorize
  // is noticed.
  const auto gen = generation();
  if (!c.Ref.empty()) {
    auto b = Backend(c.Ref);
    if (!b) return fail(b.error());
    auto intent = intent_of(ctx, *b, "click", false);
    if (!intent) return fail(intent.error());
    if (auto ok = Authorize(ctx, *intent); !ok) return fail(ok.error());
    // The intent was worked out, and allowed, for the document seen at the start. Authorize may
    // take a while, and if the page has moved on since, the permission does not cover what is
    // there now.
    if (generation() != gen) return fail(Error(model::ErrStaleRef));
    auto at = centre(ctx, *b);
    if (!at) return fail(at.error());
    return click_and_follow(ctx, at->first, at->second);
  }
  if (!finite(c.X) || !finite(c.Y)) return fail(invalid("the point is not a finite number"));
  const Frame f = CurrentFrame(ctx);
  if (f.width <= 0 || f.height <= 0) return fail(Error(model::ErrStaleFrame));
  // From picture pixels to CSS pixels: in a frame 800 pixels wide that shows 1600 CSS pixels, x
  // 400 becomes 800.
  const double x = c.X * f.css_width / f.width, y = c.Y * f.css_height / f.height;
  auto intent = DetectClick(ctx, x, y);
  if (!intent) return fail(intent.error());
  if (auto ok = Authorize(ctx, *intent); !ok) return fail(ok.error());
  if (generation() != gen) return fail(Error(model::ErrStaleRef));
  return click_and_follow(ctx, x, y);
}

// A click that sets off a navigation of the page returns once the new page
// has loaded, as a navigation does: whoever reads the page next reads that one.
Result<void> Client::click_and_follow(const Context& ctx, double x, double y) {
  // Subscribed before the click, since a fast page could finish loading before a later
  // subscription began, and wait_load would then wait for an event already past.
  auto loads = transport_->Subscribe(chromium::cdp::kEventQueue);
  std::uint64_t before = 0;
  {
    std::lock_guard lock(mu_);
    before = navigations_;
  }
  if (auto r = mouse_click(ctx, x, y); !r) return fail(r.error());
  // The click's answer comes from the browser, what it set off in the page
  // over the page's own session: a round trip there brings those reports in
  // first. Its result does not matter (the document may be going).
  (void)evaluate(ctx, "0");
  if (auto e = ctx.err()) return fail(*e);
  // The navigation counter is raised by the pump, so it can be compared only after the pump has
  // handled what the round trip brought in.
  if (auto r = settle(ctx); !r) return fail(r.error());
  {
    std::lock_guard lock(mu_);
    if (navigations_ == before) return {};
  }
  // The requested navigation may turn out to be a move within the document, which loads nothing,
  // so that also ends the wait.
  return wait_load(ctx, *loads, true);
}

// Works out what a click at a point in CSS pixels would do, by finding the node there and asking
// intent_of. A point that hits nothing gives an intent with only the current address.
Result<model::Intent> Client::DetectClick(const Context& ctx, double x, double y) {
  // The guest branch prints the numbers into a script, where an infinite or NaN value would not
  // come out as a number literal.
  if (!finite(x) || !finite(y)) return fail(invalid("the point is not a finite number"));
  if (guest_) {
    auto w = world(ctx);
    if (!w) return fail(w.error());
    auto at = Do(ctx, "Runtime.evaluate",
                 {{"expression", fmt::format("document.elementFromPoint({}, {})", x, y)}, {"contextId", *w}});
    if (!at) return fail(at.error());
    const auto object = chromium::cdp::String(at->value("result", json::Value::object()), "objectId");
    // elementFromPoint gives null for a point outside the viewport, and null carries no object id.
    if (object.empty()) {
      std::lock_guard lock(mu_);
      return model::Intent{.current_url = url_};
    }
    auto desc = Do(ctx, "DOM.describeNode", {{"objectId", object}});
    (void)Do(ctx, "Runtime.releaseObject", {{"objectId", object}});
    if (!desc) return fail(desc.error());
    const auto& node = desc->value("node", json::Value::object());
    auto b = node.find("backendNodeId");
    if (b == node.end() || !b->is_number_integer()) return fail(Error("detect click: no node"));
    return intent_of(ctx, b->get<std::int64_t>(), "click", false);
  }
  // This call takes whole pixels. Rounding down rather than towards zero keeps a point just
  // outside the page outside: -0.5 becomes -1, not 0.
  auto n = Do(ctx, "DOM.getNodeForLocation",
              {{"x", static_cast<int>(std::floor(x))}, {"y", static_cast<int>(std::floor(y))},
               {"includeUserAgentShadowDOM", false}});
  if (!n) {
    // Nothing there (outside the page): a click that goes nowhere.
    if (n.error().is(chromium::cdp::ErrProtocol)) {
      std::lock_guard lock(mu_);
      return model::Intent{.current_url = url_};
    }
    return fail(n.error());
  }
  auto b = n->find("backendNodeId");
  if (b == n->end() || !b->is_number_integer()) return fail(Error("detect click: no node"));
  return intent_of(ctx, b->get<std::int64_t>(), "click", false);
}

Result<model::Intent> Client::Detect(const Context& ctx, const std::string& ref) {
  auto b = Backend(ref);
  if (!b) return fail(b.error());
  return intent_of(ctx, *b, "click", false);
}

Result<void> Client::Input(const Context& ctx, const InputEvent& in) {
  if (!finite(in.X) || !finite(in.Y) || !finite(in.DX) || !finite(in.DY)) {
    return fail(invalid("a coordinate is not a finite number"));
  }
  // The modifiers are a mask of four bits, so 0 to 15 covers every combination.
  if (in.Mods < 0 || in.Mods > 15) return fail(invalid("modifiers above 15"));
  if (in.Text.size() > kMaxTypeText) return fail(invalid("text over 64 KiB"));
  if (in.Type != "mouse") return fail(invalid("input type must be mouse"));
  static const std::map<std::string, std::string, std::less<>> events{
      {"down", "mousePressed"}, {"up", "mouseReleased"}, {"move", "mouseMoved"}, {"wheel", "mouseWheel"}};
  auto ev = events.find(in.Event);
  if (ev == events.end()) return fail(invalid("unknown mouse event"));
  // An empty button means left, for moves as well, and "left" is reported as held. A caller that
  // wants a plain move without dragging has to pass "none".
  const std::string button = in.Button.empty() ? "left" : in.Button;
  if (button != "left" && button != "right" && button != "middle" && button != "none") {
    return fail(invalid("unknown mouse button"));
  }
  const Frame f = CurrentFrame(ctx);
  if (f.width <= 0 || f.height <= 0) return fail(Error(model::ErrStaleFrame));
  json::Value p{{"type", ev->second},
                {"x", in.X * f.css_width / f.width},
                {"y", in.Y * f.css_height / f.height},
                {"button", button},
                // The buttons held, as a real mouse reports them with the event.
                {"buttons", button == "left" ? 1 : button == "right" ? 2 : button == "middle" ? 4 : 0},
                {"clickCount", std::clamp(in.Clicks, 1, 3)},
                {"modifiers", in.Mods}};
  if (in.Event == "wheel") {
    p["deltaX"] = in.DX;
    p["deltaY"] = in.DY;
  }
  auto r = Do(ctx, "Input.dispatchMouseEvent", std::move(p));
  if (!r) return fail(r.error());
  return {};
}

// Sends a key down and then a key up, and does not wait for any navigation they cause. A name that
// is neither in the table nor a single character, such as "F5", goes out as the key name alone,
// without code or text.
Result<void> Client::key(const Context& ctx, std::string_view name) {
  json::Value down{{"type", "keyDown"}, {"key", name}};
  auto k = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const Key& k) { return k.name == name; });
  if (k != std::end(kKeys)) {
    down["key"] = k->name == "Space" ? " " : k->name;
    down["code"] = k->code;
    down["windowsVirtualKeyCode"] = k->vk;
    if (!k->text.empty()) down["text"] = k->text;
  } else if (chars(name) == 1) {
    // One printable character types itself.
    down["text"] = name;
  }
  // The release repeats the key, code and virtual key code of the press, so the page sees the same
  // key go up that went down. It carries no text, as the character belongs to the press.
  json::Value up{{"type", "keyUp"}, {"key", down["key"]}};
  if (down.contains("code")) up["code"] = down["code"];
  if (down.contains("windowsVirtualKeyCode")) up["windowsVirtualKeyCode"] = down["windowsVirtualKeyCode"];
  if (auto r = Do(ctx, "Input.dispatchKeyEvent", std::move(down)); !r) return fail(r.error());
  if (auto r = Do(ctx, "Input.dispatchKeyEvent", std::move(up)); !r) return fail(r.error());
  return {};
}

Result<void> Client::Type(const Context& ctx, const Typing& t) {
  if (t.Text.size() > kMaxTypeText) return fail(invalid("text over 65536 bytes"));
  const auto gen = generation();
  auto b = Backend(t.Ref);
  if (!b) return fail(b.error());
  // Comes before Authorize and before the focus moves, so a refused field is left untouched and
  // nobody is asked about it.
  if (auto r = refuse_credential(ctx, *b); !r) return fail(r.error());
  // The submit flag is part of the question, so the permission given covers the Enter pressed at
  // the end too.
  auto intent = intent_of(ctx, *b, "type", t.Submit);
  if (!intent) return fail(intent.error());
  if (auto ok = Authorize(ctx, *intent); !ok) return fail(ok.error());
  if (generation() != gen) return fail(Error(model::ErrStaleRef));
  if (auto r = Do(ctx, "DOM.focus", {{"backendNodeId", *b}}); !r) {
    if (r.error().is(chromium::cdp::ErrProtocol)) return fail(Error(model::ErrStaleRef).wrap("focus"));
    return fail(r.error());
  }
  // Focus may land elsewhere (a label, a script moving it): what is typed
  // into is what has the focus now.
  if (auto r = refuse_focused_credential(ctx); !r) return fail(r.error());
  if (!t.Text.empty()) {
    // The text goes in as one piece, without key events for its characters. Nothing here clears
    // the field first, so what it already holds is not removed by this step.
    if (auto r = Do(ctx, "Input.insertText", {{"text", t.Text}}); !r) return fail(r.error());
  }
  if (t.Submit) return key(ctx, "Enter");
  return {};
}

Result<void> Client::Press(const Context& ctx, const std::string& name) {
  if (name.empty() || name.size() > kMaxKey) return fail(invalid("a key is 1 to 64 bytes"));
  const auto gen = generation();
  if (auto r = refuse_focused_credential(ctx); !r) return fail(r.error());
  // Enter can submit a form, and the space bar activates a focused button. For these keys the
  // intent is worked out as a submit; for others the form does not count.
  const bool submits = name == "Enter" || name == " " || name == "Space";
  auto w = world(ctx);
  if (!w) return fail(w.error());
  auto focused = Do(ctx, "Runtime.evaluate", {{"expression", kFocused}, {"contextId", *w}});
  if (!focused) return fail(focused.error());
  const auto object = chromium::cdp::String(focused->value("result", json::Value::object()), "objectId");
  model::Intent intent;
  if (!object.empty()) {
    auto desc = Do(ctx, "DOM.describeNode", {{"objectId", object}});
    (void)Do(ctx, "Runtime.releaseObject", {{"objectId", object}});
    if (!desc) return fail(desc.error());
    auto b = desc->value("node", json::Value::object()).find("backendNodeId");
    if (b != desc->value("node", json::Value::object()).end() && b->is_number_integer()) {
      auto i = intent_of(ctx, b->get<std::int64_t>(), "type", submits);
      if (!i) return fail(i.error());
      intent = std::move(*i);
    }
  }
  if (auto ok = Authorize(ctx, intent); !ok) return fail(ok.error());
  if (generation() != gen) return fail(Error(model::ErrStaleRef));
  return key(ctx, name);
}

Result<void> Client::Select(const Context& ctx, const Selection& s) {
  const auto gen = generation();
  auto b = Backend(s.Ref);
  if (!b) return fail(b.error());
  if (auto r = refuse_credential(ctx, *b); !r) return fail(r.error());
  auto intent = intent_of(ctx, *b, "select", false);
  if (!intent) return fail(intent.error());
  if (auto ok = Authorize(ctx, *intent); !ok) return fail(ok.error());
  // The last point at which a navigation is noticed before the page is changed: call_on below
  // already alters the list.
  if (generation() != gen) return fail(Error(model::ErrStaleRef));
  auto r = call_on(ctx, *b, kSelectFn, json::Value::array({s.Value}));
  if (!r) return fail(r.error());
  if (r->is_string() && !r->get_ref<const std::string&>().empty()) return fail(invalid(r->get<std::string>()));
  return {};
}

Result<void> Client::SetViewport(const Context& ctx, int width, int height, bool mobile, double scale) {
  auto r = Do(ctx, "Emulation.setDeviceMetricsOverride",
              {{"width", width}, {"height", height}, {"deviceScaleFactor", scale}, {"mobile", mobile}});
  if (!r) return fail(r.error().wrap("viewport"));
  if (auto t = Do(ctx, "Emulation.setTouchEmulationEnabled", {{"enabled", mobile}}); !t) {
    return fail(t.error().wrap("viewport"));
  }
  std::lock_guard lock(mu_);
  // The next screencast frame shows the new size.
  frame_.reset();
  return {};
}

// The load's end: its load event, or the main frame stopping (a page from
// the back-forward cache fires no load event).
Result<void> Client::wait_load(const Context& ctx, Events& loads, bool same_document_ends) {
  // Two limits apply: when kLoadWait runs out, the loop ends and the page is used as it is, but
  // when the caller's own context ends, that is an error. The loop therefore tests ctx and not
  // `limit`.
  const Context limit = ctx.with_timeout(kLoadWait);
  for (;;) {
    auto ev = loads.Next(limit);
    if (!ev && ctx.done()) return fail(*ctx.err());
    if (!ev && ev.error().is(model::ErrCrashed)) return fail(ev.error());
    // Past the wait, or too many events to follow: the page is usable as it is.
    if (!ev) break;
    if (ev->method == "Page.loadEventFired") break;
    if (ev->method == "Page.frameStoppedLoading" && chromium::cdp::String(ev->params, "frameId") == main_frame()) break;
    // A move to a fragment of the same document loads nothing.
    if (same_document_ends && ev->method == "Page.navigatedWithinDocument" &&
        chromium::cdp::String(ev->params, "frameId") == main_frame()) {
      break;
    }
  }
  // The event thread reads the same events on its own queue: the new
  // document's generation and address are its to record. Until it has caught
  // up, a snapshot would hand out refs of the document before, which its
  // late frameNavigated then makes stale.
  if (auto r = settle(ctx); !r) return fail(r.error());
  // A guest's admission holds for the document it was given on: the desktop
  // refuses every act on the new one, the operation's own reads among them,
  // until the operation prepares again.
  if (guest_) {
    if (auto p = transport_->Prepare(ctx); !p) return fail(p.error());
  }
  return human_check(ctx);
}

// Looks for a frame in the page's document whose host is on the list and answers ErrHumanCheck if
// there is one. Hosts must match whole, so a listed name does not cover its subdomains. An empty
// list skips the script entirely.
Result<void> Client::human_check(const Context& ctx) {
  if (opts_.HumanCheckHosts.empty()) return {};
  json::Value hosts = opts_.HumanCheckHosts;
  const std::string expr =
      "((hosts) => Array.from(document.querySelectorAll('iframe[src], frame[src]')).some(f => {"
      "try { return hosts.includes(new URL(f.getAttribute('src'), location.href).hostname); }"
      "catch (e) { return false; } }))(" +
      hosts.dump() + ")";
  auto v = evaluate(ctx, expr);
  if (!v) return fail(v.error().wrap("human check"));
  if (v->is_boolean() && v->get<bool>()) return fail(Error(model::ErrHumanCheck));
  return {};
}

Result<void> Client::Navigate(const Context& ctx, const std::string& url) {
  auto loads = transport_->Subscribe(chromium::cdp::kEventQueue);
  auto r = Do(ctx, "Page.navigate", {{"url", url}});
  if (!r) return fail(r.error().wrap("navigate"));
  // The call itself succeeds even when the address cannot be reached; the failure is told only in
  // this field.
  if (auto text = chromium::cdp::String(*r, "errorText"); !text.empty()) {
    return fail(Error(model::ErrNavigationFailed).with_message("browser_navigation_failed: " + text));
  }
  // A move within the document loads nothing.
  if (chromium::cdp::String(*r, "loaderId").empty()) return settle(ctx);
  return wait_load(ctx, *loads);
}

Result<void> Client::Reload(const Context& ctx) {
  // A reload has no target address or form to describe, so the permission is asked with an empty
  // intent.
  if (auto ok = Authorize(ctx, model::Intent{}); !ok) return fail(ok.error());
  auto loads = transport_->Subscribe(chromium::cdp::kEventQueue);
  if (auto r = Do(ctx, "Page.reload"); !r) return fail(r.error().wrap("reload"));
  return wait_load(ctx, *loads);
}

Result<void> Client::History(const Context& ctx, int delta) {
  auto h = Do(ctx, "Page.getNavigationHistory");
  if (!h) return fail(h.error().wrap("history"));
  const auto& entries = h->value("entries", json::Value::array());
  // The index may fall outside the list: at entry 0 a delta of -1 gives -1. There is nothing to go
  // back to then, and the call returns success without moving.
  const int at = h->value("currentIndex", 0) + delta;
  if (!entries.is_array() || at < 0 || at >= static_cast<int>(entries.size())) return {};
  const auto& entry = entries[static_cast<std::size_t>(at)];
  const auto url = chromium::cdp::String(entry, "url");
  // Checked before Authorize, so an entry for an internal browser page is refused without asking.
  if (!NavigableURL(url)) return fail(invalid("the history entry is not a web page"));
  if (auto ok = Authorize(ctx, model::Intent{.url = url}); !ok) return fail(ok.error());
  auto loads = transport_->Subscribe(chromium::cdp::kEventQueue);
  if (auto r = Do(ctx, "Page.navigateToHistoryEntry", {{"entryId", entry.value("id", 0)}}); !r) {
    return fail(r.error().wrap("history"));
  }
  return wait_load(ctx, *loads);
}

// The address and title of the current history entry, asked from the browser rather than taken
// from url_, which only the pump updates. Without a usable entry both strings are empty.
Result<std::pair<std::string, std::string>> Client::Location(const Context& ctx) {
  auto h = Do(ctx, "Page.getNavigationHistory");
  if (!h) return fail(h.error().wrap("location"));
  const auto& entries = h->value("entries", json::Value::array());
  const int at = h->value("currentIndex", 0);
  if (!entries.is_array() || at < 0 || at >= static_cast<int>(entries.size())) return std::pair<std::string, std::string>{};
  const auto& e = entries[static_cast<std::size_t>(at)];
  return std::pair{chromium::cdp::String(e, "url"), chromium::cdp::String(e, "title")};
}

// Lists the named nodes of the accessibility tree, one line each, and gives every listed node a
// ref. The budget counts characters of these lines, not bytes, and leaves out the two marker lines
// around them.
Result<std::string> Client::Snapshot(const Context& ctx, const SnapshotOptions& o) {
  const std::size_t budget = static_cast<std::size_t>(o.MaxChars <= 0 ? kSnapshotDefault
                                                                      : std::min(o.MaxChars, kSnapshotMax));
  const auto gen = generation();
  auto before = evaluate(ctx, kMutations);
  if (!before) return fail(before.error().wrap("snapshot"));
  auto tree = Do(ctx, "Accessibility.getFullAXTree");
  if (!tree) return fail(tree.error().wrap("snapshot"));
  auto after = evaluate(ctx, kMutations);
  if (!after) return fail(after.error().wrap("snapshot"));
  // A tree read while the page was changing may mix two states, so it is refused and the caller
  // tries again. The generation is compared as well because each document has its own counter: 0
  // in the old one and 0 in the new one would look like no change.
  if (*before != *after || generation() != gen) return fail(Error(model::ErrStaleRef).wrap("snapshot"));

  const auto& nodes = tree->value("nodes", json::Value::array());
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < nodes.size(); ++i) index.emplace(chromium::cdp::String(nodes[i], "nodeId"), i);

  std::lock_guard lock(mu_);
  // Numbering starts again at e1 only for a new document. Within one document ref_of_ is kept, so
  // an element has the same ref in each snapshot.
  if (refs_generation_ != gen) {
    ref_of_.clear();
    next_ref_ = 1;
    // Set to the generation the tree was read in. If the page moved on just before the lock was
    // taken, this differs from generation_ and Backend refuses these refs.
    refs_generation_ = gen;
  }
  // Only refs of this snapshot can be used afterwards. One that keeps to interactive elements thus
  // also retires the refs an earlier, fuller one gave to the other nodes.
  refs_.clear();
  std::string body;
  std::size_t used = 0;
  // Document order: depth first from the root, children in their order.
  std::vector<std::pair<std::size_t, std::string>> stack;  // node, its parent's name
  if (!nodes.empty()) stack.emplace_back(0, "");
  std::vector<bool> seen(nodes.size(), false);
  while (!stack.empty()) {
    auto [i, parent_name] = std::move(stack.back());
    stack.pop_back();
    // Guards against a node that is listed as a child more than once, which would repeat its line
    // or, in a cycle, never end.
    if (seen[i]) continue;
    seen[i] = true;
    const auto& n = nodes[i];
    const std::string role = ax_value(n, "role");
    const std::string name = one_line(ax_value(n, "name"));
    if (auto kids = n.find("childIds"); kids != n.end() && kids->is_array()) {
      // The stack gives back the last entry first, so the children are pushed in reverse to come
      // out in document order. This happens before the filters below, so a node that is skipped
      // still has its children visited.
      for (auto k = kids->rbegin(); k != kids->rend(); ++k) {
        if (!k->is_string()) continue;
        if (auto it = index.find(k->get<std::string>()); it != index.end()) stack.emplace_back(it->second, name);
      }
    }
    auto b = n.find("backendDOMNodeId");
    if (n.value("ignored", false) || b == n.end() || !b->is_number_integer() || name.empty()) continue;
    // Text that only repeats its parent's name adds nothing: a button "OK" with a text child "OK"
    // gives one line. Inline text boxes are fragments of such text.
    if (role == "InlineTextBox" || (role == "StaticText" && name == parent_name)) continue;
    if (o.InteractiveOnly && !kInteractiveRoles.contains(role)) continue;
    const auto backend = b->get<std::int64_t>();
    auto [slot, fresh] = ref_of_.try_emplace(backend, next_ref_);
    if (fresh) ++next_ref_;
    const std::string ref = "e" + std::to_string(slot->second);
    std::string line = escape_lt("[" + ref + "] " + role + " \"" + name + "\"");
    line.push_back('\n');
    // For example `[e1] button "OK"` with its newline counts as 17.
    const auto n_chars = chars(line);
    refs_[ref] = backend;
    // A line that does not fit is left out, but the walk goes on, so a shorter one later may still
    // get in. Its ref was stored just above and can be used although the text does not show it.
    if (used + n_chars > budget) continue;
    used += n_chars;
    body += line;
  }
  std::string out;
  out.reserve(body.size() + kUntrustedOpen.size() + kUntrustedClose.size() + 1);
  out.append(kUntrustedOpen).push_back('\n');
  out += body;
  out.append(kUntrustedClose);
  return out;
}

// Takes one of three areas: an element, the whole page, or by default the visible viewport. Only
// the viewport kind is remembered, since coordinates are read against the viewport.
Result<std::string> Client::Screenshot(const Context& ctx, const ShotOptions& o) {
  auto m = Do(ctx, "Page.getLayoutMetrics");
  if (!m) return fail(m.error().wrap("screenshot"));
  const auto& vv = m->value("cssVisualViewport", json::Value::object());
  auto dpr_v = evaluate(ctx, "window.devicePixelRatio");
  if (!dpr_v) return fail(dpr_v.error().wrap("screenshot"));
  // A ratio that is missing, zero or negative would spoil the scale computed below, so 1 is used
  // instead.
  const double dpr = dpr_v->is_number() && dpr_v->get<double>() > 0 ? dpr_v->get<double>() : 1;
  double x = number(vv, "pageX"), y = number(vv, "pageY");
  double w = number(vv, "clientWidth"), h = number(vv, "clientHeight");
  bool beyond = false;
  if (!o.Ref.empty()) {
    auto b = Backend(o.Ref);
    if (!b) return fail(b.error());
    (void)Do(ctx, "DOM.scrollIntoViewIfNeeded", {{"backendNodeId", *b}});
    auto box = Do(ctx, "DOM.getBoxModel", {{"backendNodeId", *b}});
    if (!box) return fail(box.error().is(chromium::cdp::ErrProtocol) ? Error(model::ErrStaleRef) : box.error());
    const auto& quad = box->value("model", json::Value::object()).value("border", json::Value::array());
    if (!quad.is_array() || quad.size() < 8) return fail(Error(model::ErrStaleRef));
    double x0 = quad[0].get<double>(), y0 = quad[1].get<double>(), x1 = x0, y1 = y0;
    // A transformed element's quad need not be upright, so the smallest upright rectangle around
    // it is taken. Corners (10,20), (110,20), (110,60) and (10,60) give x from 10 to 110 and y
    // from 20 to 60, so 100 by 40.
    for (std::size_t i = 0; i < 8; i += 2) {
      x0 = std::min(x0, quad[i].get<double>());
      x1 = std::max(x1, quad[i].get<double>());
      y0 = std::min(y0, quad[i + 1].get<double>());
      y1 = std::max(y1, quad[i + 1].get<double>());
    }
    // The box is in viewport coordinates after the scroll; the clip is in the page's.
    auto m2 = Do(ctx, "Page.getLayoutMetrics");
    if (!m2) return fail(m2.error().wrap("screenshot"));
    const auto& vv2 = m2->value("cssVisualViewport", json::Value::object());
    // The metrics are read again because the scroll moved the viewport: with pageY now 500, a box
    // starting at y 20 is clipped from y 520.
    x = number(vv2, "pageX") + x0;
    y = number(vv2, "pageY") + y0;
    w = x1 - x0;
    h = y1 - y0;
  } else if (o.FullPage) {
    const auto& content = m->value("cssContentSize", json::Value::object());
    x = y = 0;
    w = number(content, "width");
    h = number(content, "height");
    beyond = true;
  }
  // Catches an element without area and metrics that came back empty, and keeps `longest` from
  // being 0 in the division below.
  if (w < 1 || h < 1) return fail(Error("screenshot: nothing to capture"));
  const double longest = std::max(w, h) * dpr;
  // The longer side is measured in device pixels, as the picture will be: 1280 CSS pixels at a
  // ratio of 2 make 2560. If that is over kShotLongestSide the picture is shrunk to fit; a smaller
  // one is never enlarged.
  const double scale = std::min(1.0, kShotLongestSide / longest);
  auto shot = Do(ctx, "Page.captureScreenshot",
                 {{"format", "jpeg"},
                  {"quality", kShotQuality},
                  {"captureBeyondViewport", beyond},
                  {"clip", {{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"scale", scale}}}});
  if (!shot) return fail(shot.error().wrap("screenshot"));
  auto jpeg = chromium::cdp::DecodeBase64(chromium::cdp::String(*shot, "data"));
  if (!jpeg) return fail(jpeg.error().wrap("screenshot"));
  if (o.Ref.empty() && !o.FullPage) {
    std::lock_guard lock(mu_);
    last_shot_ = *jpeg;
    if (guest_) {
      // The frame a guest's coordinate clicks are read against.
      if (auto size = chromium::JPEGSize(*jpeg); size && size->first > 0 && size->second > 0) {
        // Pairs the picture's real pixel size with the CSS size it shows, which is the ratio
        // ClickAt and Input scale by. An unreadable size leaves the earlier frame in place.
        frame_ = Frame{*jpeg, size->first, size->second, w, h};
      }
    }
  }
  return jpeg;
}

std::string Client::LastScreenshot() const {
  std::lock_guard lock(mu_);
  // Frames keep coming while the page paints: the newest picture is the frame.
  if (frame_) return frame_->jpeg;
  return last_shot_;
}

// Copies out the matching entries, oldest first, and leaves the log as it is. An empty filter
// matches everything; the level must match exactly, and `grep` is a plain, case-sensitive
// substring, not a pattern.
std::vector<ConsoleEntry> Client::Console(const std::string& level, const std::string& grep) const {
  std::lock_guard lock(mu_);
  std::vector<ConsoleEntry> out;
  for (const auto& e : console_) {
    if (!level.empty() && e.level != level) continue;
    if (!grep.empty() && e.text.find(grep) == std::string::npos) continue;
    out.push_back(e);
  }
  return out;
}

// Hands over the recorded navigations and downloads and empties the list under the same lock, so
// each effect is returned once and none is lost between the copy and the clearing.
std::vector<model::Intent> Client::Effects() {
  std::lock_guard lock(mu_);
  std::vector<model::Intent> out(effects_.begin(), effects_.end());
  effects_.clear();
  return out;
}

}  // namespace morvalix::browser::page
