#include "apps/desktop/src/dock_icon/dock_icon.h"

#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "apps/desktop/src/app_icon/app_icon.h"

namespace morvalix::desktop::dock_icon {

namespace {

constexpr std::uint8_t kSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::string_view kMainWindow = "main";
// The main thread answers at its next turn of the loop; one that does not
// within this long is taken as gone.
constexpr auto kDispatchLimit = std::chrono::seconds(10);

bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

GtkWindow* main_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (std::string_view(gtk_widget_get_name(GTK_WIDGET(l->data))) == kMainWindow) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

// Main thread only.
Result<void> apply(std::span<const std::uint8_t> png) {
  if (!on_main_thread()) return fail(ErrDispatchFailed);
  GdkPixbuf* image = nullptr;
  if (!png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return fail(ErrNotPng);
    const bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
    if (ok) image = gdk_pixbuf_loader_get_pixbuf(loader);
    if (image) g_object_ref(image);
    g_object_unref(loader);
    if (!image) return fail(ErrNotPng);
  }
  if (GtkWindow* w = main_window()) gtk_window_set_icon(w, image);
  if (!image) {
    // The program's own icon set, which "main" falls back to without one of its own.
    app_icon::set_default();
    return {};
  }
  GList* list = g_list_append(nullptr, image);
  gtk_window_set_default_icon_list(list);
  g_list_free(list);
  g_object_unref(image);
  return {};
}

struct Job {
  std::vector<std::uint8_t> png;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<void>> answer;
};

gboolean run_job(gpointer data) {
  auto job = *static_cast<std::shared_ptr<Job>*>(data);
  auto r = apply(job->png);
  std::lock_guard lock(job->mu);
  job->answer = std::move(r);
  job->cv.notify_all();
  return G_SOURCE_REMOVE;
}

void drop_job(gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); }

}  // namespace

Result<void> set_dock_icon(std::span<const std::uint8_t> png) {
  if (png.size() > kMaxBytes) return fail(ErrTooLarge);
  if (!png.empty() && (png.size() < sizeof kSignature || !std::equal(std::begin(kSignature), std::end(kSignature),
                                                                     png.begin()))) {
    return fail(ErrNotPng);
  }
  return set(png);
}

Result<void> set(std::span<const std::uint8_t> png) {
  if (on_main_thread()) return apply(png);
  auto job = std::make_shared<Job>();
  job->png.assign(png.begin(), png.end());
  // An idle source of the default context, never g_main_context_invoke: that
  // runs the job right here when no thread holds the context at the moment.
  // The job keeps its own share: a caller that stopped waiting leaves it
  // whole for the main thread.
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, run_job, new std::shared_ptr<Job>(job), drop_job);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  std::unique_lock lock(job->mu);
  if (!job->cv.wait_for(lock, kDispatchLimit, [&] { return job->answer.has_value(); })) return fail(ErrDispatchFailed);
  return std::move(*job->answer);
}

}  // namespace morvalix::desktop::dock_icon
