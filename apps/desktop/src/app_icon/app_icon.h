// The application's own icon at 32, 128 and 256 pixels, compiled into the
// program: every window's default icon and what a chosen dock icon gives way
// to. In the icon theme (installed, or beside the build's programs) it is
// named by the application identifier. GTK calls: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <span>
#include <string_view>

namespace morvalix::desktop::app_icon {

struct Png {
  int size;
  std::string_view bytes;
};

// Smallest first.
std::span<const Png> pngs();

// The icons as a new list of new pixbufs (free with g_list_free_full and
// g_object_unref); an image that does not decode is left out.
GList* pixbufs();

// Makes the icons every window's default icon.
void set_default();

// The theme folder holding the installed icons for a program in `bin`:
// <bin>/../share/icons, as an install prefix and the build folder lay them out.
std::filesystem::path theme_dir(const std::filesystem::path& bin);

}  // namespace morvalix::desktop::app_icon
