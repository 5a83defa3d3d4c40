/*
 * Streams a page's screencast into a GTK widget. A tap on the engine session acknowledges each
 * frame and leaves it in a one-place slot, a detached worker decodes what it finds there, and an
 * idle callback hands the picture to the main thread to be drawn. The slot, its mutex and the end
 * flag live in a Work object shared by tap, worker and painter, so the worker can outlive the
 * painter. Map, unmap and size signals start, stop or resize the stream. The widget owns its
 * painter through attached object data.
 */
#include "apps/desktop/src/native_browser/paint/paint.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/chromium/jpeg.h"

namespace morvalix::desktop::native_browser::paint {

namespace {

constexpr const char* kKey = "morvalix-native-painter";

double number(const json::Value& v, const char* key, double fallback) {
  auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<double>() : fallback;
}

// Owns one reference to a pixbuf and can only be moved, so a decoded frame is released exactly
// once, whether it is shown or its painter has gone.
struct PixbufRef {
  GdkPixbuf* p = nullptr;
  explicit PixbufRef(GdkPixbuf* q = nullptr) : p(q) {}
  PixbufRef(PixbufRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  PixbufRef& operator=(PixbufRef&& o) noexcept {
    if (this != &o) {
      if (p) g_object_unref(p);
      p = std::exchange(o.p, nullptr);
    }
    return *this;
  }
  ~PixbufRef() {
    if (p) g_object_unref(p);
  }
};

}  // namespace

std::pair<double, double> to_page(double x, double y, int width, int height, const Metadata& m) {
  // Without a usable area or viewport size there is no ratio to apply, and a zero area would
  // divide by zero, so the point passes unchanged. Otherwise (320, 200) in a 640×400 area showing
  // a 1280×800 viewport becomes (640, 400).
  if (width <= 0 || height <= 0 || m.device_width <= 0 || m.device_height <= 0) return {x, y};
  return {x * m.device_width / width, y * m.device_height / height};
}

GdkPixbuf* decode(std::string_view jpeg) {
  auto size = chromium::JPEGSize(jpeg);
  if (!size || size->first <= 0 || size->second <= 0) return nullptr;
  // Widened before multiplying so large header sizes cannot overflow an int. 4096×4096 is exactly
  // the limit and passes; 4097×4096 is refused.
  if (std::int64_t{size->first} * size->second > kMaxPixels) return nullptr;
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", &err);
  if (loader == nullptr) {
    if (err) g_error_free(err);
    return nullptr;
  }
  GdkPixbuf* out = nullptr;
  const bool wrote =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(jpeg.data()), jpeg.size(), &err) != 0;
  // GLib expects an empty error for each call, so the write's error is cleared before the close.
  if (err) g_clear_error(&err);
  // A loader must be closed before its last reference goes, even after a failed write. Closing
  // also reports data that ended too early.
  const bool closed = gdk_pixbuf_loader_close(loader, &err) != 0;
  if (err) g_clear_error(&err);
  if (wrote && closed) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it returns; this extra reference keeps it alive past the unref
    // below and belongs to the caller.
    if (out) g_object_ref(out);
  }
  g_object_unref(loader);
  return out;
}

json::Value screencast(int width, int height, int scale) {
  // A scale of zero or less counts as 1. An 800×600 area at scale 2 asks for at most 1600×1200.
  const int s = scale > 0 ? scale : 1;
  return json::Value{{"format", "jpeg"}, {"quality", kQuality}, {"maxWidth", width * s}, {"maxHeight", height * s}};
}

class Painter : public std::enable_shared_from_this<Painter> {
 public:
  Painter(GtkWidget* area, std::shared_ptr<engine::Guest> page) : area_(area), page_(std::move(page)) {}

  ~Painter() {
    // The tap goes first so that no new frames are taken in, then the worker is told to end. It is
    // not joined: it holds its own share of Work and only a weak reference to the painter.
    tap_.reset();
    {
      std::lock_guard lock(w_->mu);
      w_->ended = true;
    }
    w_->cv.notify_all();
    if (streaming_) page_->engine_send("Page.stopScreencast");
  }

  // Kept apart from the constructor because weak_from_this() works only once a shared_ptr owns the
  // painter.
  void start() {
    std::weak_ptr<Painter> weak = weak_from_this();
    // The pipe's I/O thread: acknowledged at once, handed on undecoded.
    tap_ = page_->listen_engine([w = w_, page = std::weak_ptr<engine::Guest>(page_)](const chromium::cdp::Event& ev) {
      if (ev.method != "Page.screencastFrame") return;
      auto p = page.lock();
      if (!p) return;
      auto sid = ev.params.find("sessionId");
      if (sid != ev.params.end() && sid->is_number_integer()) {
        // Sent before the frame's data is looked at, so even a frame without usable data is
        // acknowledged and the stream goes on.
        p->engine_send("Page.screencastFrameAck", {{"sessionId", sid->get<std::int64_t>()}});
      }
      auto data = ev.params.find("data");
      if (data == ev.params.end() || !data->is_string()) return;
      Metadata m;
      if (auto md = ev.params.find("metadata"); md != ev.params.end() && md->is_object()) {
        m.device_width = number(*md, "deviceWidth", 0);
        m.device_height = number(*md, "deviceHeight", 0);
        m.offset_top = number(*md, "offsetTop", 0);
        m.page_scale = number(*md, "pageScaleFactor", 1);
      }
      w->arrived.fetch_add(1);
      std::lock_guard lock(w->mu);
      // Overwrites a frame the worker has not taken yet. If three arrive during one decode, only
      // the third is decoded next, and arrived runs ahead of decoded.
      w->pending = Work::Frame{data->get<std::string>(), m};
      w->cv.notify_all();
    });
    worker_ = std::thread([w = w_, weak] { run(w, weak); });
    worker_.detach();
    g_signal_connect(area_, "map", G_CALLBACK(on_map), this);
    g_signal_connect(area_, "unmap", G_CALLBACK(on_unmap), this);
    g_signal_connect(area_, "size-allocate", G_CALLBACK(on_size), this);
    g_signal_connect(area_, "draw", G_CALLBACK(on_draw), this);
    // An area that is already mapped will not emit "map" now, so its stream is started here.
    if (gtk_widget_get_mapped(area_)) restart();
  }

  Metadata metadata() const {
    std::lock_guard lock(w_->mu);
    return shown_meta_;
  }
  Counts counts() const {
    return Counts{w_->arrived.load(), w_->decoded.load(), painted_.load()};
  }

 private:
  struct Work {
    struct Frame {
      std::string data;
      Metadata meta;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Frame> pending;
    bool ended = false;
    std::atomic<std::uint64_t> arrived{0};
    std::atomic<std::uint64_t> decoded{0};
  };

  // The worker: the newest frame waiting, decoded, then carried to the
  // main thread, where only the newest decoded one is kept.
  static void run(std::shared_ptr<Work> w, std::weak_ptr<Painter> weak) {
    for (;;) {
      Work::Frame f;
      {
        std::unique_lock lock(w->mu);
        w->cv.wait(lock, [&] { return w->ended || w->pending.has_value(); });
        // The end flag wins over a waiting frame, which is dropped undecoded.
        if (w->ended) return;
        // Moved out under the lock and decoded after it, so the I/O thread never waits for a
        // decode.
        f = std::move(*w->pending);
        w->pending.reset();
      }
      gsize n = 0;
      guchar* bytes = g_base64_decode(f.data.c_str(), &n);
      GdkPixbuf* pix = decode(std::string_view(reinterpret_cast<const char*>(bytes), n));
      g_free(bytes);
      if (pix == nullptr) continue;
      w->decoded.fetch_add(1);
      struct Delivery {
        std::weak_ptr<Painter> painter;
        PixbufRef pix;
        Metadata meta;
      };
      auto* d = new Delivery{weak, PixbufRef(pix), f.meta};
      // Adding an idle source is allowed from other threads, and its callback runs on the main
      // loop. The destroy function frees the delivery, and with it any pixbuf not handed over.
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* d = static_cast<Delivery*>(data);
            if (auto p = d->painter.lock()) p->show(std::move(d->pix), d->meta);
            return G_SOURCE_REMOVE;
          },
          d, [](gpointer data) { delete static_cast<Delivery*>(data); });
    }
  }

  void show(PixbufRef pix, const Metadata& m) {
    // The surface gets its own copy of the pixels, so the pixbuf can go when this returns. On
    // failure the previous picture stays.
    cairo_surface_t* s = gdk_cairo_surface_create_from_pixbuf(pix.p, 1, nullptr);
    if (s == nullptr) return;
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = s;
    {
      // The surface is used on the main thread alone, but metadata() takes this lock to read the
      // metadata, so it is written under it.
      std::lock_guard lock(w_->mu);
      shown_meta_ = m;
    }
    gtk_widget_queue_draw(area_);
  }

  void restart() {
    const int width = gtk_widget_get_allocated_width(area_);
    const int height = gtk_widget_get_allocated_height(area_);
    if (width <= 0 || height <= 0) return;
    // Size signals also come when nothing changed; a running stream of the same size is left
    // alone.
    if (streaming_ && width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    // A new size needs a new stream, so the old one is stopped first.
    if (streaming_) page_->engine_send("Page.stopScreencast");
    page_->engine_send("Page.startScreencast", screencast(width, height, gtk_widget_get_scale_factor(area_)));
    streaming_ = true;
  }

  void stop() {
    if (!streaming_) return;
    page_->engine_send("Page.stopScreencast");
    streaming_ = false;
  }

  static void on_map(GtkWidget*, gpointer self) { static_cast<Painter*>(self)->restart(); }
  static void on_unmap(GtkWidget*, gpointer self) { static_cast<Painter*>(self)->stop(); }
  static void on_size(GtkWidget* w, GdkRectangle*, gpointer self) {
    if (gtk_widget_get_mapped(w)) static_cast<Painter*>(self)->restart();
  }
  static gboolean on_draw(GtkWidget* w, cairo_t* cr, gpointer self) {
    auto* p = static_cast<Painter*>(self);
    const double width = gtk_widget_get_allocated_width(w);
    const double height = gtk_widget_get_allocated_height(w);
    if (p->surface_ == nullptr) {
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_paint(cr);
      // TRUE ends the handling of the draw signal. Until a first frame arrives the area is plain
      // white, and that is not counted as painted.
      return TRUE;
    }
    const double sw = cairo_image_surface_get_width(p->surface_);
    const double sh = cairo_image_surface_get_height(p->surface_);
    if (sw <= 0 || sh <= 0) return TRUE;
    cairo_save(cr);
    // Stretches the frame over the whole area: 1600×1200 pixels in an 800×600 area are scaled by
    // 0.5 each way.
    cairo_scale(cr, width / sw, height / sh);
    cairo_set_source_surface(cr, p->surface_, 0, 0);
    // The filter belongs to the current source, so it is set after the surface.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
    // Counts draws, not frames: redrawing the same picture adds one again.
    p->painted_.fetch_add(1);
    return TRUE;
  }

 public:
  // Run when the area lets go of its painter. The pointer is cleared so that later use finds no
  // surface, even if someone else still holds the painter.
  void drop_surface() {
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = nullptr;
  }

 private:
  GtkWidget* area_;
  std::shared_ptr<engine::Guest> page_;
  std::shared_ptr<Work> w_ = std::make_shared<Work>();
  std::shared_ptr<chromium::cdp::Tap> tap_;
  std::thread worker_;
  Metadata shown_meta_;
  cairo_surface_t* surface_ = nullptr;
  bool streaming_ = false;
  int width_ = 0;
  int height_ = 0;
  std::atomic<std::uint64_t> painted_{0};
};

std::shared_ptr<Painter> attach(GtkWidget* area, std::shared_ptr<engine::Guest> page) {
  // Its signals hold the painter's address: one painter per area, for good.
  if (auto existing = of(area)) return existing;
  auto p = std::make_shared<Painter>(area, std::move(page));
  p->start();
  // The area holds its painter; its signals end with it.
  g_object_set_data_full(G_OBJECT(area), kKey, new std::shared_ptr<Painter>(p), [](gpointer data) {
    auto* held = static_cast<std::shared_ptr<Painter>*>(data);
    (*held)->drop_surface();
    delete held;
  });
  return p;
}

std::shared_ptr<Painter> of(GtkWidget* area) {
  auto* held = static_cast<std::shared_ptr<Painter>*>(g_object_get_data(G_OBJECT(area), kKey));
  return held ? *held : nullptr;
}

Metadata metadata(const Painter& p) { return p.metadata(); }
Counts counts(const Painter& p) { return p.counts(); }

}  // namespace morvalix::desktop::native_browser::paint
