/*
 * Runs web pages in native WebKitGTK views laid over the application's window. Opening a tab
 * checks the request, builds a view in its project's web context, adds it to the window under a
 * label and only then records it in the shared tab table. Later calls look the tab up by id and
 * act on its view or label. What happens in the page travels the other way: signal handlers turn
 * it into JSON events and emit them on the window. GTK and the context table tie opening, placing
 * and navigating to the main thread.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include "apps/desktop/src/native_tabs/native_tabs.h"
#include "common/json/json.h"

namespace morvalix::desktop::native_tabs {

namespace {

constexpr double kMaxOffset = 32768;
constexpr double kMaxSide = 16384;

// What a view's handlers know: the tab's id and where its events go.
struct Hooks {
  std::string id;
  // Weak, so that a view's handlers never keep the window alive; once it is gone, send() drops the
  // event.
  std::weak_ptr<Window> window;

  void send(const char* name, std::string payload) const {
    if (auto w = window.lock()) w->emit(name, std::move(payload));
  }
};

// Runs when GObject lets go of the closure, on disconnection or with the view's end, and frees the
// copy made in connect().
void drop_hooks(gpointer data, GClosure*) { delete static_cast<Hooks*>(data); }

void optional_string(json::Writer& w, std::string_view key, const char* s) {
  w.key(key);
  if (s) {
    w.string(s);
  } else {
    w.null();
  }
}

// A missing action, request or address comes back as an empty string, so both callers still put it
// to allowed().
std::string requested(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  const auto* hooks = static_cast<const Hooks*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // FALSE leaves the decision to WebKit's default handling; TRUE tells it that this handler has
    // settled the matter.
    if (allowed(requested(decision))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The engine opens no window of its own: the interface decides whether
    // a tab opens for the page.
    const std::string url = requested(decision);
    webkit_policy_decision_ignore(decision);
    if (allowed(url)) {
      json::Writer w;
      w.begin_object().member("from", hooks->id).member("url", url).end_object();
      hooks->send(kOpened, w.take());
    }
    return TRUE;
  }
  return FALSE;
}

// Whatever reaches the engine's own window creation past the policy.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // Redirects and commits in between are not reported: the interface hears of a load once when it
  // starts and once when it finishes.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  const auto* hooks = static_cast<const Hooks*>(data);
  json::Writer w;
  w.begin_object().member("id", hooks->id);
  optional_string(w, "url", webkit_web_view_get_uri(view));
  // Null marks a field this event says nothing about. on_title does the reverse and leaves url and
  // loading null.
  w.key("title").null();
  w.member("loading", event == WEBKIT_LOAD_STARTED).end_object();
  hooks->send(kChanged, w.take());
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  const auto* hooks = static_cast<const Hooks*>(data);
  json::Writer w;
  w.begin_object().member("id", hooks->id);
  w.key("url").null();
  optional_string(w, "title", webkit_web_view_get_title(view));
  w.key("loading").null().end_object();
  hooks->send(kChanged, w.take());
}

// Nobody is asked: camera, microphone, location and notifications stay off.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void connect(GtkWidget* view, const char* signal, GCallback handler, const Hooks& hooks) {
  // Every connection gets its own heap copy, because each closure deletes its data by itself; one
  // shared copy would be freed several times.
  g_signal_connect_data(view, signal, handler, new Hooks(hooks), drop_hooks, GConnectFlags{});
}

Result<std::shared_ptr<Window>> window_of(const NativeTabs& tabs) {
  auto w = tabs.window();
  if (!w || !w->exists()) return fail(Error(ErrWindowMissing));
  return w;
}

}  // namespace

// The ranges are checked on the doubles, before rounding, since NaN or a huge value has no
// meaningful int. Offsets may be negative, sides must be above zero: a width of 0.3 passes, rounds
// to 0 and is raised to 1, while a width of 0 is refused.
Result<Place> place(const Bounds& b) {
  const auto offset = [](double v) { return std::isfinite(v) && std::fabs(v) <= kMaxOffset; };
  const auto side = [](double v) { return std::isfinite(v) && v > 0 && v <= kMaxSide; };
  if (!offset(b.x) || !offset(b.y) || !side(b.width) || !side(b.height)) return fail(Error(ErrInvalidRequest));
  // A size below one pixel still shows the view.
  return Place{static_cast<int>(std::lround(b.x)), static_cast<int>(std::lround(b.y)),
               std::max(1, static_cast<int>(std::lround(b.width))), std::max(1, static_cast<int>(std::lround(b.height)))};
}

NativeTabs::~NativeTabs() {
  // The table holds the one reference context() got when it created each entry.
  for (auto& [folder, context] : contexts_) g_object_unref(context);
}

// The caller gets a copy made under the lock, so later changes to the table do not show in it.
Result<Tab> NativeTabs::get(const std::string& id) const {
  auto held = tabs_.lock();
  if (!held) return fail(Error(ErrBusy));
  auto it = (*held)->find(id);
  if (it == (*held)->end()) return fail(Error(ErrTabMissing));
  return it->second;
}

// An entry already held under this id is overwritten, so open() looks the id up first.
Result<void> NativeTabs::insert(const std::string& id, Tab tab) const {
  auto held = tabs_.lock();
  if (!held) return fail(Error(ErrBusy));
  (**held)[id] = std::move(tab);
  return {};
}

// An unknown id is a success with an empty optional, unlike in get(); close() relies on this to
// accept a repeated call.
Result<std::optional<Tab>> NativeTabs::remove(const std::string& id) const {
  auto held = tabs_.lock();
  if (!held) return fail(Error(ErrBusy));
  auto it = (*held)->find(id);
  if (it == (*held)->end()) return std::optional<Tab>{};
  // Moved out before the erase, which destroys the element the iterator points to.
  std::optional<Tab> out = std::move(it->second);
  (*held)->erase(it);
  return out;
}

// Tabs with the same folder share one context, and with it their cookies and cache. The returned
// pointer is borrowed: the table keeps the reference. Nothing here takes a lock, so calls must
// stay on one thread.
WebKitWebContext* NativeTabs::context(const std::filesystem::path& folder) {
  if (auto it = contexts_.find(folder); it != contexts_.end()) return it->second;
  const std::string data = folder.string();
  const std::string cache = (folder / "Cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // Cookies outlive the session, in the profile like the rest of its data.
  const std::string cookies = (folder / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // The context holds its own reference to the manager, so only the local one is given up.
  g_object_unref(manager);
  contexts_[folder] = context;
  return context;
}

// The result is neither in the window nor in the tab table yet; open() does both, in that order.
Result<Tab> build(NativeTabs& tabs, Window& window, const std::string& id, std::string_view project,
                  const std::string& url) {
  auto cache = window.cache();
  if (!cache || cache->empty()) return fail(Error(ErrNoCacheDir));
  WebKitWebContext* context = tabs.context(directory(*cache, project));
  // A context of its own: no "morvalix" scheme and no bridge reach the page.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  const Hooks hooks{id, tabs.window()};
  connect(view, "decide-policy", G_CALLBACK(on_policy), hooks);
  connect(view, "create", G_CALLBACK(on_create), hooks);
  connect(view, "load-changed", G_CALLBACK(on_load_changed), hooks);
  connect(view, "notify::title", G_CALLBACK(on_title), hooks);
  connect(view, "permission-request", G_CALLBACK(on_permission), hooks);
  // The view asks for at least the size of its page's contents: over an
  // overlay's empty base it takes the size the layer gives, smaller or not.
  GtkWidget* frame = gtk_overlay_new();
  gtk_overlay_add_overlay(GTK_OVERLAY(frame), view);
  gtk_widget_show(view);
  Tab tab{std::string(kLabelPrefix) + id, frame, view, webview_devtools::Webview::of(WEBKIT_WEB_VIEW(view))};
  // Loading starts last, with the handlers already connected, so the first navigation also passes
  // on_policy and its start is reported.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  return tab;
}

// The id becomes part of the view's label. The ASCII ranges are spelled out so that the locale
// cannot widen them.
bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An id that is already open counts as success and keeps its page and place: the new address and
// bounds are checked at most, not applied.
Result<void> open(NativeTabs& tabs, const Open& tab) {
  auto url = page(tab.url);
  if (!url) return fail(url.error());
  if (!valid_id(tab.id)) return fail(Error(ErrTabInvalid));
  // The lookup, the view and the insert are one step of the main thread:
  // two opens of one new id cannot both build a view.
  if (tabs.get(tab.id)) return {};
  auto window = window_of(tabs);
  if (!window) return fail(window.error());
  auto at = place(tab.bounds);
  if (!at) return fail(at.error());
  // Address, id, window and bounds have all been checked by now, so a refusal on their account
  // leaves no widget behind.
  auto built = build(tabs, **window, tab.id, tab.project, *url);
  if (!built) return fail(built.error());
  if (auto added = (*window)->add(built->label, built->frame, *at); !added) return fail(added.error());
  if (auto in = tabs.insert(tab.id, *built); !in) {
    // No entry would ever close it.
    (void)(*window)->close(built->label);
    return fail(in.error());
  }
  return {};
}

// No bounds means hide: the view leaves the screen but keeps its page and its entry.
Result<void> place(NativeTabs& tabs, const std::string& id, const std::optional<Bounds>& bounds) {
  auto tab = tabs.get(id);
  if (!tab) return fail(tab.error());
  auto window = window_of(tabs);
  if (!window) return fail(window.error());
  if (!bounds) return (*window)->hide(tab->label);
  auto at = place(*bounds);
  if (!at) return fail(at.error());
  // Position and size are set before the view is shown, so it does not appear at its old place
  // first. A failed step ends the call and leaves the earlier ones in effect.
  if (auto r = (*window)->move(tab->label, at->x, at->y); !r) return r;
  if (auto r = (*window)->size(tab->label, at->width, at->height); !r) return r;
  return (*window)->show(tab->label);
}

Result<void> go(NativeTabs& tabs, const std::string& id, const Navigate& to) {
  auto tab = tabs.get(id);
  if (!tab) return fail(tab.error());
  auto* view = WEBKIT_WEB_VIEW(tab->view);
  // An address wins over an action when both are given.
  if (to.url) {
    auto url = page(*to.url);
    if (!url) return fail(url.error());
    webkit_web_view_load_uri(view, url->c_str());
    return {};
  }
  if (to.action == "reload") {
    webkit_web_view_reload(view);
    return {};
  }
  const char* script = to.action == "back" ? "history.back()" : to.action == "forward" ? "history.forward()" : nullptr;
  if (!script) return fail(Error(ErrInvalidRequest));
  // Without a callback the script's outcome is not reported: success here means only that the step
  // was asked for, even with no history to go to.
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

// The entry goes first, so from then on other calls find the tab missing, whatever becomes of the
// view. Closing an unknown id succeeds.
Result<void> close(NativeTabs& tabs, const std::string& id) {
  auto removed = tabs.remove(id);
  if (!removed) return fail(removed.error());
  if (!*removed) return {};
  auto window = tabs.window();
  // The window gone took its children with it.
  if (!window || !window->exists()) return {};
  return window->close((*removed)->label);
}

}  // namespace morvalix::desktop::native_tabs
