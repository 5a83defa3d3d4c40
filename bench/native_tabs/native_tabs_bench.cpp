// A tab's open to its page loaded (the command's checks, the profile's
// context, the view in a window's layer, the load to "loading" false heard
// as the page hears it) against a bare WebKitWebView in a fresh context of
// its own loading the same local page, in the same run. Each open is of a
// project not seen before, so both sides start a context (and its web
// process) every time. 20 of each after one warm-up; p50s. Needs a display.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/desktop/src/native_tabs/native_tabs.h"
#include "server/internal/browser/browsertest/browsertest.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
namespace nt = morvalix::desktop::native_tabs;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 20;

// A window with a layer, as the shell's: events are only looked at for the
// load's end.
class BenchWindow : public nt::Window {
 public:
  BenchWindow(std::filesystem::path cache) : cache_(std::move(cache)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1024, 768);
    layer_ = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window_), layer_);
    gtk_widget_show_all(window_);
  }
  // Destroying the toplevel also destroys the layer and any view still in it.
  ~BenchWindow() override { gtk_widget_destroy(window_); }
  bool exists() override { return true; }
  std::optional<std::filesystem::path> cache() override { return cache_; }
  // Puts the view at its place and keeps it under its label, which close needs to find it again.
  morvalix::Result<void> add(const std::string& label, GtkWidget* widget, const nt::Place& at) override {
    gtk_widget_set_size_request(widget, at.width, at.height);
    gtk_fixed_put(GTK_FIXED(layer_), widget, at.x, at.y);
    gtk_widget_show(widget);
    children_[label] = widget;
    return {};
  }
  // Moving, sizing, showing and hiding just report success: a tab here stays where add put it
  // until it is closed.
  morvalix::Result<void> move(const std::string&, int, int) override { return {}; }
  morvalix::Result<void> size(const std::string&, int, int) override { return {}; }
  morvalix::Result<void> show(const std::string&) override { return {}; }
  morvalix::Result<void> hide(const std::string&) override { return {}; }
  // The entry is erased with its widget so no dangling pointer stays behind. An unknown label
  // counts as closed.
  morvalix::Result<void> close(const std::string& label) override {
    if (auto it = children_.find(label); it != children_.end()) {
      gtk_widget_destroy(it->second);
      children_.erase(it);
    }
    return {};
  }
  void emit(std::string_view name, std::string payload) override {
    // Matches the payload as text, so it relies on JSON written without a space after the colon.
    if (name == nt::kChanged && payload.find("\"loading\":false") != std::string::npos) loaded = true;
  }
  GtkWidget* layer() const { return layer_; }
  // Set by emit and never cleared here: the caller resets it before each open, or the previous
  // tab's load would end the next wait at once.
  bool loaded = false;

 private:
  std::filesystem::path cache_;
  GtkWidget* window_;
  GtkWidget* layer_;
  std::map<std::string, GtkWidget*> children_;
};

// Runs the default main context until a callback dispatched from it sets done, which is why done
// is a reference. Each iteration blocks until there is something to dispatch, rather than
// spinning; the limit is looked at between iterations.
bool pump(const bool& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  return done;
}

// Takes a copy to sort. For an even count it gives the upper of the two middle values: with 20
// samples, index 10, the 11th smallest.
double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void on_bare_load(WebKitWebView*, WebKitLoadEvent event, gpointer done) {
  if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
}

// Times one plain view from creating its data manager to the end of its load. The folder must be
// new for each call, so that nothing cached by an earlier one helps. took is set on a timeout too,
// but counts only when the result is true.
bool bare(BenchWindow& window, const std::filesystem::path& folder, const std::string& url, double& took) {
  const auto start = Clock::now();
  const std::string data = folder.string();
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", data.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager, so this one can go.
  g_object_unref(manager);
  // The context can only be given at construction, hence g_object_new.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  bool done = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_bare_load), &done);
  gtk_widget_set_size_request(view, 800, 600);
  // The same place and size as the tab's in main, so both sides lay out and paint the same area.
  gtk_fixed_put(GTK_FIXED(window.layer()), view, 0, 40);
  gtk_widget_show(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  const bool ok = pump(done, 30s);
  // Read before the teardown, which is not part of the load.
  took = ms_since(start);
  // done lives on this stack frame, so the handler must be gone before the view is destroyed or
  // the function returns.
  g_signal_handlers_disconnect_by_data(view, &done);
  gtk_widget_destroy(view);
  g_object_unref(context);
  return ok;
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  morvalix::testing::TempDir tmp;
  morvalix::browser::browsertest::Loopback site([](const std::string&) {
    return morvalix::browser::browsertest::Loopback::ok("text/html", "<title>bench</title><p>a local page</p>");
  });
  const std::string url = site.url("/page");
  const std::filesystem::path cache = std::filesystem::path(tmp.path) / "cache";
  auto window = std::make_shared<BenchWindow>(cache);
  nt::NativeTabs tabs;
  tabs.attach(window);

  std::vector<double> opens, bares;
  // Round -1 is the warm-up, with id "b0"; the measured rounds are "b1" to "b20". The id is part
  // of the project name, so each open starts a new profile.
  for (int i = -1; i < kRuns; ++i) {
    const std::string id = "b" + std::to_string(i + 1);
    // Must come before the open, since the load may end at any time after it.
    window->loaded = false;
    const auto t = Clock::now();
    auto r = nt::open(tabs, {id, "project-" + id, url, {0, 40, 800, 600}});
    if (!r) {
      std::fprintf(stderr, "open: %s\n", r.error().message().c_str());
      return 1;
    }
    if (!pump(window->loaded, 30s)) {
      std::fprintf(stderr, "tab %s never loaded\n", id.c_str());
      return 1;
    }
    // Taken before the tab is closed, as the bare side leaves out its teardown.
    const double took = ms_since(t);
    (void)nt::close(tabs, id);
    double plain = 0;
    if (!bare(*window, cache / ("bare-" + id), url, plain)) {
      std::fprintf(stderr, "bare view never loaded\n");
      return 1;
    }
    // The warm-up runs both sides in full and only its times are dropped.
    if (i < 0) continue;
    opens.push_back(took);
    bares.push_back(plain);
  }
  const double o50 = p50(opens), b50 = p50(bares);
  // Above 1 the tab is faster than the bare view. A bare p50 of 300 ms against 400 ms for the tab
  // gives 0.75, which just meets the target.
  const double ratio = o50 > 0 ? b50 / o50 : 0;
  std::printf("native_tab_open to loaded p50 %.1f ms; bare view in a fresh context p50 %.1f ms; speed %.2fx\n", o50,
              b50, ratio);
  std::printf("target: at least 0.75x the bare view: %s\n", ratio >= 0.75 ? "met" : "NOT met");
  tabs.attach(nullptr);
  return 0;
}
