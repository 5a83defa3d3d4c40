// The desktop's window: the GTK window "main" with one web view showing the
// interface bundle served under the "morvalix" scheme, and the command bridge
// between that page and the command table. The view never leaves the
// bundle: a web link goes to the system's browser through the opener. Everything here runs on the main thread
// (the GTK loop's); answers that come from worker threads are moved there
// before they reach the page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <span>
#include <string_view>

#include "apps/desktop/src/commands/table.h"
#include "apps/desktop/src/shell/page_channel.h"
#include "apps/desktop/src/webview_devtools/observer.h"
#include "common/error/error.h"

namespace morvalix::desktop::shell {

inline constexpr Sentinel ErrNoCacheDir{"no_cache_dir"};
// The window "main" is gone, or has no child view of the label.
inline constexpr Sentinel ErrWindowMissing{"window_missing"};

inline constexpr const char* kProductName = "Halvorek";
inline constexpr const char* kWindowLabel = "main";
inline constexpr int kWindowWidth = 1440;
inline constexpr int kWindowHeight = 900;
inline constexpr const char* kScheme = "morvalix";
// The http(s) hosts the shell serves its own pages, bridge or assets under:
// none, all of them are on kScheme. Guest pages may load no host listed here.
inline constexpr std::array<std::string_view, 0> kHttpHosts{};
inline constexpr const char* kPageUri = "morvalix://localhost/";

// The policy of every HTML page the scheme serves. The page talks to the
// server this desktop reads from its connection file, which may be an
// unmanaged one on any loopback port (`server`, "host:port"; empty when
// there is none), besides the two instances' fixed ports; its scripts are
// its own files and the inline ones whose hashes are given; nothing outside
// the program is admitted.
std::string content_security_policy(std::span<const std::string_view> script_hashes, std::string_view server);

// Where the web view keeps its data and caches: {data}/{identifier}/webkit
// and {cache}/{identifier}/webkit, the folders from XDG_DATA_HOME and
// XDG_CACHE_HOME, else from HOME; no cache folder: "no_cache_dir".
struct WebFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};
Result<WebFolders> web_folders(std::string_view identifier);

inline constexpr Sentinel ErrWebFolderUnsafe{"webview_folder_unsafe"};

// Makes both folders and their {identifier} parents private (0700) before
// the web view writes there, whatever the user's umask: missing ones are
// made (missing XDG folders above them 0700 too), existing ones owned by the
// user tightened. A symbolic link, a file or another user's folder at any of
// the four refuses with "webview_folder_unsafe: <folder>: <why>".
Result<void> private_web_folders(const WebFolders& folders);

// Whether the web engine's GL would be Mesa's software renderer: no GPU
// render node in `dri` (/dev/dri), or LIBGL_ALWAYS_SOFTWARE set to anything
// but "0" or "false" (`always_software`, null when unset).
bool software_gl(const std::filesystem::path& dri, const char* always_software);
// Whether the view paints the page at `uri` without compositing where GL is
// in software (the view asks only then): the bundle's terminals screen
// ("#/terminal", and anything under it) is; every other page is composited
// as WebKit would.
bool paints_without_compositing(std::string_view uri);

// Runs work on the main thread's loop, later, whichever thread asks.
void post(std::function<void()> work);

class Shell {
 public:
  // GTK must be initialised. The table outlives the shell.
  static Result<std::unique_ptr<Shell>> open(commands::Table& table, const WebFolders& folders);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Sends an event to the page (payload: encoded JSON).
  void emit(std::string_view name, std::string_view payload = "null");

  // A close request of the window: true when handled (the window stays).
  std::function<bool()> on_close_request = [] { return false; };
  // The window is gone.
  std::function<void()> on_destroyed = [] {};

  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // The layer of child views over the page, by label (guests' widgets). A
  // label the layer does not hold, or a window that is gone, answers
  // "window_missing". Main thread only.
  Result<void> add_child(const std::string& label, GtkWidget* widget, int x, int y, int width, int height);
  Result<void> move_child(const std::string& label, int x, int y);
  Result<void> size_child(const std::string& label, int width, int height);
  Result<void> show_child(const std::string& label);
  Result<void> hide_child(const std::string& label);
  // Destroys the widget and forgets the label.
  Result<void> close_child(const std::string& label);
  GtkWidget* child(const std::string& label) const;
  GtkWidget* layer() const { return layer_; }
  // The window's vertical box: the menu bar's place above the view.
  GtkBox* box() const { return GTK_BOX(box_); }
  // The view as DevTools requests reach it (from threads other than this one).
  const std::shared_ptr<webview_devtools::Webview>& devtools() const { return devtools_; }

 private:
  Shell() = default;
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  // The page's word on one of its channels: {"channel", "taken"} or {"channel", "closed"}.
  void channel_word(const nlohmann::json& word);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  // The page's address changed (a screen of the bundle is one of its own):
  // compositing follows it.
  static void on_uri(GObject*, GParamSpec*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void serve(WebKitURISchemeRequest* request, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);

  commands::Table* table_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The view's policy for pages that are composited.
  WebKitHardwareAccelerationPolicy composited_ = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  GtkWidget* layer_ = nullptr;
  std::map<std::string, GtkWidget*> children_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<webview_devtools::Webview> devtools_;
  // Answers still on their way to the main thread hold a weak handle to it:
  // after the shell is gone they are dropped.
  std::shared_ptr<Shell*> alive_;
  // Counts the documents the view has shown; a channel belongs to one.
  std::shared_ptr<std::atomic<std::uint64_t>> page_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<PageChannels> channels_ = std::make_shared<PageChannels>();
};

}  // namespace morvalix::desktop::shell
