/*
 * Encodes a frame as an RGBA PNG in memory with libpng, then passes the bytes to the atomic file
 * writer.
 */
#include "tessdrive/src/device/png.h"

#include <png.h>

#include <string>

#include "common/fs/fs.h"

namespace morvalix::tessdrive::device {

Result<void> write_png(const std::filesystem::path& path, const Frame& frame) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = frame.width;
  image.height = frame.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer, libpng only reports in `size` the memory that the image needs.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, frame.rgba.data(), 0, nullptr)) {
    return std::unexpected(Error(std::string("png: ") + image.message));
  }
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, frame.rgba.data(), 0, nullptr)) {
    return std::unexpected(Error(std::string("png: ") + image.message));
  }
  // The second call sets `size` to the bytes it wrote.
  bytes.resize(size);
  return fs::write_file_atomic(path, bytes, 0600);
}

}  // namespace morvalix::tessdrive::device
