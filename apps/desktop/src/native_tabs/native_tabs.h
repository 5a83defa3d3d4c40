// native_tabs: the user's own web pages in the window "main", each a
// WebKitGTK view of the window's child layer under the id the interface
// chose, with one cookie and storage profile per project. The tabs stay on
// ordinary web pages (guard), keep their data in "User-" folders beside the
// guests' profiles (store), and tell the page "main" of loading, titles and
// pages that ask for a new window. Threads: everything that touches a view
// runs on the main thread; `get`, `insert` and `remove` of the registry and
// `take` run on any thread, and `take` waits (never on the main thread).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/desktop/src/guarded_mutex/guarded_mutex.h"
#include "apps/desktop/src/webview_devtools/observer.h"
#include "common/error/error.h"
#include "common/url/url.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;

namespace morvalix::desktop::native_tabs {

inline constexpr Sentinel ErrBusy{"busy"};
inline constexpr Sentinel ErrTabMissing{"tab_missing"};
inline constexpr Sentinel ErrTabInvalid{"tab_invalid"};
inline constexpr Sentinel ErrUrlInvalid{"url_invalid"};
inline constexpr Sentinel ErrWindowMissing{"window_missing"};
inline constexpr Sentinel ErrStillFailed{"still_failed"};
inline constexpr Sentinel ErrInvalidRequest{"invalid_request"};
inline constexpr Sentinel ErrNoCacheDir{"no_cache_dir"};

inline constexpr const char* kChanged = "native-tab-changed";
inline constexpr const char* kOpened = "native-tab-opened";
inline constexpr const char* kLabelPrefix = "tab-";

// ---- store: the profile folders.

using Key = unsigned __int128;

// A project id in UUID form (hyphens or not, either case) is its own 128
// bits; any other text its 128-bit FNV-1a hash.
Key id(std::string_view project);
// 32 lowercase hexadecimal digits.
std::string hex(Key key);
// {cache}/cef/User-<hex(id(project))>; `cache` is the application's cache
// folder ({user cache}/{identifier}). Creates nothing.
std::filesystem::path directory(const std::filesystem::path& cache, std::string_view project);

// ---- guard: which pages a tab may show.

// http or https with a host that is not one of the shell's own.
bool web(const url::Url& u);
// `web`, or exactly "about:blank".
bool allowed(std::string_view text);
// The text read as a URL `web` accepts, serialised; "url_invalid" otherwise.
Result<std::string> page(std::string_view text);
// scheme://[user[:password]@]host[:port]path[?query][#fragment]
std::string serialise(const url::Url& u);

// ---- the registry and the window.

struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Integers the window system can take: x and y within ±32768, width and
// height in (0, 16384], all finite; "invalid_request" otherwise.
struct Place {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
Result<Place> place(const Bounds& b);

// The window "main" as tabs use it: its child layer by label, its cache
// folder and its page's events. Main thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual bool exists() = 0;
  // None when the shell cannot tell it.
  virtual std::optional<std::filesystem::path> cache() = 0;
  // Takes the widget (a floating reference) whether or not it succeeds.
  virtual Result<void> add(const std::string& label, GtkWidget* widget, const Place& at) = 0;
  virtual Result<void> move(const std::string& label, int x, int y) = 0;
  virtual Result<void> size(const std::string& label, int width, int height) = 0;
  virtual Result<void> show(const std::string& label) = 0;
  virtual Result<void> hide(const std::string& label) = 0;
  virtual Result<void> close(const std::string& label) = 0;
  // To the page "main" only; a failure to deliver is nobody's concern.
  virtual void emit(std::string_view name, std::string payload) = 0;
};

// A tab's view: the label in the layer, the widget the layer holds (the
// view in a frame that lets the layer size it), the view itself (main thread
// only; both alive while the entry is) and its DevTools handle (any thread).
struct Tab {
  std::string label;
  GtkWidget* frame = nullptr;
  GtkWidget* view = nullptr;
  std::shared_ptr<webview_devtools::Webview> devtools;
};

// The tabs by id. A holder that failed leaves the lock broken: every later
// call answers "busy".
class NativeTabs {
 public:
  NativeTabs() = default;
  NativeTabs(const NativeTabs&) = delete;
  NativeTabs& operator=(const NativeTabs&) = delete;
  ~NativeTabs();

  Result<Tab> get(const std::string& id) const;
  Result<void> insert(const std::string& id, Tab tab) const;
  // The entry that was there, if any.
  Result<std::optional<Tab>> remove(const std::string& id) const;

  // Main thread: the window the tabs go into (none: "window_missing").
  void attach(std::shared_ptr<Window> window) { window_ = std::move(window); }
  const std::shared_ptr<Window>& window() const { return window_; }
  // Main thread: one web context per profile folder, made on first use.
  WebKitWebContext* context(const std::filesystem::path& folder);

 private:
  mutable guarded_mutex::Guarded<std::map<std::string, Tab>> tabs_;
  std::shared_ptr<Window> window_;
  std::map<std::filesystem::path, WebKitWebContext*> contexts_;
};

// Main thread: a new view of the tab on the page, in the project's profile,
// its navigations kept to `allowed` and its events sent through `window`.
// The view is a floating reference for the caller to add.
Result<Tab> build(NativeTabs& tabs, Window& window, const std::string& id, std::string_view project,
                  const std::string& url);

// ---- the commands. All but `still` run on the main thread.

struct Open {
  std::string id;
  std::string project;
  std::string url;
  Bounds bounds;
};

// Url form: `url` set; Action form: "back", "forward" or "reload".
struct Navigate {
  std::optional<std::string> url;
  std::string action;
};

// A tab id the tabs take: ASCII letters, digits, "_" and "-", not empty.
bool valid_id(std::string_view id);

Result<void> open(NativeTabs& tabs, const Open& tab);
Result<void> place(NativeTabs& tabs, const std::string& id, const std::optional<Bounds>& bounds);
Result<void> go(NativeTabs& tabs, const std::string& id, const Navigate& to);
Result<void> close(NativeTabs& tabs, const std::string& id);
// ---- still: a JPEG of the tab's visible page, as a data URL. Any thread
// but the main one.
Result<std::string> take(const NativeTabs& tabs, const std::string& id);
// The data URL of a "Page.captureScreenshot" answer; "still_failed" without data.
Result<std::string> data_url(const nlohmann::json& answer);

}  // namespace morvalix::desktop::native_tabs
