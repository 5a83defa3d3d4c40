/*
 * Serves the embedded PNG images as bytes and decodes them into pixbufs, which become GTK's
 * default window icons.
 */
#include "apps/desktop/src/app_icon/app_icon.h"

#include <array>

namespace morvalix::desktop::app_icon {

namespace assets {
std::string_view png_32();
std::string_view png_128();
std::string_view png_256();
}  // namespace assets

std::span<const Png> pngs() {
  static const std::array<Png, 3> all{
      Png{32, assets::png_32()}, Png{128, assets::png_128()}, Png{256, assets::png_256()}};
  return all;
}

GList* pixbufs() {
  GList* list = nullptr;
  for (const Png& p : pngs()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(p.bytes.data()), p.bytes.size(),
                                            nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
    if (GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
      // The loader owns the pixbuf it returns, so the list takes its own reference before the
      // loader is released.
      list = g_list_append(list, g_object_ref(image));
    }
    g_object_unref(loader);
  }
  return list;
}

void set_default() {
  GList* list = pixbufs();
  gtk_window_set_default_icon_list(list);
  // GTK has taken its own references by now, so the list and the ones it holds can be released.
  g_list_free_full(list, g_object_unref);
}

std::filesystem::path theme_dir(const std::filesystem::path& bin) {
  return bin.parent_path() / "share" / "icons";
}

}  // namespace morvalix::desktop::app_icon
