#include "apps/desktop/src/clips/clipboard/clipboard.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <set>

#include "apps/desktop/src/clips/upload/upload.h"

namespace morvalix::desktop::clips {

namespace {

using namespace std::chrono_literals;

// One answer the main loop gives a waiting thread; the first one counts.
template <class T>
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  void finish(T v) {
    std::lock_guard l(mu);
    if (!value) value.emplace(std::move(v));
    cv.notify_all();
  }
};

gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void drop_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Hands start to the main loop and waits for the answer it finishes with;
// nothing once the clipboard was closed (the loop no longer runs).
template <class T>
std::optional<T> on_main(const std::atomic<bool>& closed, std::function<void(std::shared_ptr<Call<T>>)> start) {
  if (closed.load()) return std::nullopt;
  auto call = std::make_shared<Call<T>>();
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job,
                             new std::function<void()>([call, start = std::move(start)] { start(call); }), drop_job);
  std::unique_lock l(call->mu);
  while (!call->value) {
    if (closed.load()) return std::nullopt;
    call->cv.wait_for(l, 50ms);
  }
  return std::move(*call->value);
}

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

void raise_count(GtkClipboard*, GdkEvent*, gpointer count) {
  static_cast<std::atomic<std::int64_t>*>(count)->fetch_add(1);
}

// The MIME types of the formats GdkPixbuf can read.
std::set<std::string> readable_types() {
  std::set<std::string> out;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* f = formats; f != nullptr; f = f->next) {
    gchar** types = gdk_pixbuf_format_get_mime_types(static_cast<GdkPixbufFormat*>(f->data));
    for (gchar** t = types; t != nullptr && *t != nullptr; ++t) out.insert(*t);
    g_strfreev(types);
  }
  g_slist_free(formats);
  return out;
}

std::string atom_name(GdkAtom atom) {
  gchar* n = gdk_atom_name(atom);
  std::string out = n ? n : "";
  g_free(n);
  return out;
}

// Whether a window of this process holds the clipboard. GDK also wraps
// another program's owner in a window, a foreign one.
bool desktop_owns() {
  GdkWindow* owner = gdk_selection_owner_get(GDK_SELECTION_CLIPBOARD);
  return owner != nullptr && gdk_window_get_window_type(owner) != GDK_WINDOW_FOREIGN;
}

struct SizeCheck {
  bool too_large = false;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width < 0 ? 0 : width) * (height < 0 ? 0 : height);
  if (pixels >= 1 && pixels <= kMaxPixels) return;
  static_cast<SizeCheck*>(data)->too_large = true;
  // A size of nothing makes the decoder stop before it takes pixel memory.
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

}  // namespace

constexpr const char* kPng = "image/png";
constexpr const char* kJpeg = "image/jpeg";

struct SystemClipboard::Fetched {
  std::string type;
  std::string data;
};

Result<std::string> to_png(std::string_view data) {
  if (data.size() > kMaxConvertBytes) return fail(ErrClipTooLarge);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  SizeCheck size;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &size);
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data()), data.size(), &err);
  g_clear_error(&err);
  // Closed whatever happened: an open loader complains when it is dropped.
  ok = gdk_pixbuf_loader_close(loader, ok ? &err : nullptr) && ok;
  g_clear_error(&err);
  struct Unref {
    GdkPixbufLoader* l;
    ~Unref() { g_object_unref(l); }
  } unref{loader};
  if (size.too_large) return fail(ErrClipTooLarge);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) return fail(ErrClipboardReadFailed);
  gchar* buffer = nullptr;
  gsize length = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &err, nullptr)) {
    g_clear_error(&err);
    return fail(ErrClipboardReadFailed);
  }
  std::string png(buffer, length);
  g_free(buffer);
  if (png.size() > kMaxClipBytes) return fail(ErrClipTooLarge);
  return png;
}

Result<std::uint32_t> Images::add(Rgba image) {
  std::lock_guard l(mu_);
  if (live_.size() >= kMaxLive) return fail(ErrImageTableFull);
  const std::uint32_t id = next_++;
  live_.emplace(id, std::make_shared<const Rgba>(std::move(image)));
  return id;
}

bool Images::close(std::uint32_t id) {
  std::lock_guard l(mu_);
  return live_.erase(id) > 0;
}

std::shared_ptr<const Rgba> Images::find(std::uint32_t id) const {
  std::lock_guard l(mu_);
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : it->second;
}

std::shared_ptr<SystemClipboard> SystemClipboard::open() {
  std::shared_ptr<SystemClipboard> c(new SystemClipboard());
  // The counter outlives the clipboard object: the handler goes with it.
  c->handler_ = g_signal_connect(clipboard(), "owner-change", G_CALLBACK(raise_count), c->count_.get());
  return c;
}

SystemClipboard::~SystemClipboard() {
  close();
  // The last holder may be a thread other than the main one only after the
  // loop ended, when no signal is dispatched any more.
  if (handler_ != 0) g_signal_handler_disconnect(clipboard(), handler_);
}

void SystemClipboard::close() { closed_->store(true); }

Result<std::optional<std::string>> SystemClipboard::read_image() {
  using Answer = Result<std::optional<Fetched>>;
  using Held = std::shared_ptr<Call<Answer>>;
  auto got = on_main<Answer>(*closed_, [](Held call) {
    // The desktop's own image: what it wrote is not the user's copy.
    if (desktop_owns()) {
      call->finish(std::optional<Fetched>());
      return;
    }
    gtk_clipboard_request_targets(
        clipboard(),
        [](GtkClipboard* cb, GdkAtom* atoms, gint n, gpointer data) {
          auto* held = static_cast<Held*>(data);
          Held call = std::move(*held);
          delete held;
          std::vector<std::string> names;
          for (gint i = 0; atoms != nullptr && i < n; ++i) names.push_back(atom_name(atoms[i]));
          std::string pick;
          for (const char* want : {kPng, kJpeg}) {
            for (const auto& name : names)
              if (pick.empty() && name == want) pick = name;
          }
          if (pick.empty()) {
            const auto readable = readable_types();
            for (const auto& name : names)
              if (pick.empty() && readable.contains(name)) pick = name;
          }
          if (pick.empty()) {
            call->finish(std::optional<Fetched>());
            return;
          }
          gtk_clipboard_request_contents(
              cb, gdk_atom_intern(pick.c_str(), FALSE),
              [](GtkClipboard*, GtkSelectionData* sel, gpointer data) {
                auto* held = static_cast<Held*>(data);
                Held call = std::move(*held);
                delete held;
                const gint length = sel ? gtk_selection_data_get_length(sel) : -1;
                if (length < 0) {
                  call->finish(fail(ErrClipboardReadFailed));
                  return;
                }
                const guchar* bytes = gtk_selection_data_get_data(sel);
                std::string got;
                if (bytes != nullptr) got.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
                call->finish(std::optional<Fetched>(Fetched{atom_name(gtk_selection_data_get_target(sel)), std::move(got)}));
              },
              new Held(std::move(call)));
        },
        new Held(std::move(call)));
  });
  if (!got) return fail(ErrClipboardReadFailed);
  if (!*got) return fail(got->error());
  auto& fetched = **got;
  if (!fetched) return std::optional<std::string>();
  if (fetched->type == kPng || fetched->type == kJpeg) {
    if (fetched->data.size() > kMaxClipBytes) return fail(ErrClipTooLarge);
    return std::optional<std::string>(std::move(fetched->data));
  }
  // Decoded here, on the asking thread: the main loop goes on meanwhile.
  auto png = to_png(fetched->data);
  if (!png) return fail(png.error());
  return std::optional<std::string>(std::move(*png));
}

Result<void> SystemClipboard::write(const Rgba& image) {
  auto pixels = std::make_shared<std::string>(image.pixels);
  const int width = static_cast<int>(image.width);
  const int height = static_cast<int>(image.height);
  auto done = on_main<bool>(*closed_, [pixels, width, height](std::shared_ptr<Call<bool>> call) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        reinterpret_cast<const guchar*>(pixels->data()), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
        [](guchar*, gpointer data) { delete static_cast<std::shared_ptr<std::string>*>(data); },
        new std::shared_ptr<std::string>(pixels));
    if (pixbuf == nullptr) {
      call->finish(false);
      return;
    }
    gtk_clipboard_set_image(clipboard(), pixbuf);
    g_object_unref(pixbuf);
    call->finish(desktop_owns());
  });
  if (!done || !*done) return fail(ErrClipboardFailed);
  return {};
}

}  // namespace morvalix::desktop::clips
