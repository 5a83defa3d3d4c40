// Checking an image before anything is stored: the format and size come from
// the header, so an oversized image is refused before any pixel memory is
// taken; then the whole image is decoded row by row into one reused row
// buffer, and the first error (or libjpeg warning: a truncated file would
// otherwise decode with gray filler) ends it.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "server/internal/clips/clips.h"
#include "server/internal/imagecodec/imagecodec.h"

namespace morvalix::clips {
namespace {

using imagecodec::JPEGErrors;
using imagecodec::jpeg_errors;
using imagecodec::PNGSource;
using imagecodec::png_fail;
using imagecodec::png_quiet;
using imagecodec::png_read;

constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";

std::int64_t be32(std::string_view d, std::size_t at) {
  return (std::int64_t{static_cast<unsigned char>(d[at])} << 24) |
         (std::int64_t{static_cast<unsigned char>(d[at + 1])} << 16) |
         (std::int64_t{static_cast<unsigned char>(d[at + 2])} << 8) | std::int64_t{static_cast<unsigned char>(d[at + 3])};
}

Result<void> check_size(std::int64_t width, std::int64_t height) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
    return fail(ErrLarge);
  }
  return {};
}

// ---- PNG ----


// Only plain C values live in this frame, so the long jump back from libpng
// skips no destructor. The row buffer belongs to the caller.
bool decode_png(png_structp png, png_infop info, PNGSource* src, std::vector<unsigned char>* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, src, png_read);
  // The sides were checked from the header already; libpng's own smaller
  // default limit must not refuse what the header check allowed.
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_read_info(png, info);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row->resize(png_get_rowbytes(png, info));
  const png_uint_32 height = png_get_image_height(png, info);
  for (int p = 0; p < passes; ++p) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row->data(), nullptr);
  }
  png_read_end(png, nullptr);
  return true;
}

Result<Inspected> inspect_png(std::string_view data) {
  // Signature, then the IHDR chunk: length, type, width, height.
  if (data.size() < 33 || data.substr(12, 4) != "IHDR") return fail(ErrImage);
  Inspected out{"png", be32(data, 16), be32(data, 20)};
  if (auto ok = check_size(out.width, out.height); !ok) return fail(ok.error());
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (png == nullptr) return fail(Error("png decoder unavailable"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail(Error("png decoder unavailable"));
  }
  PNGSource src{data};
  std::vector<unsigned char> row;
  const bool ok = decode_png(png, info, &src, &row);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return fail(ErrImage);
  return out;
}

// ---- JPEG ----

enum class JPEGResult { ok, invalid, large };

JPEGResult decode_jpeg(jpeg_decompress_struct* cinfo, JPEGErrors* errs, std::string_view data,
                       std::vector<unsigned char>* row, Inspected* out) {
  if (setjmp(errs->jump)) return JPEGResult::invalid;
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return JPEGResult::invalid;
  out->width = cinfo->image_width;
  out->height = cinfo->image_height;
  if (!check_size(out->width, out->height)) return JPEGResult::large;
  jpeg_start_decompress(cinfo);
  row->resize(static_cast<std::size_t>(cinfo->output_width) * static_cast<std::size_t>(cinfo->output_components));
  JSAMPROW rows[1] = {row->data()};
  while (cinfo->output_scanline < cinfo->output_height) {
    if (jpeg_read_scanlines(cinfo, rows, 1) != 1) return JPEGResult::invalid;
  }
  jpeg_finish_decompress(cinfo);
  return JPEGResult::ok;
}

Result<Inspected> inspect_jpeg(std::string_view data) {
  jpeg_decompress_struct cinfo{};
  JPEGErrors errs{};
  jpeg_errors(&cinfo, &errs);
  jpeg_create_decompress(&cinfo);
  Inspected out{"jpeg", 0, 0};
  std::vector<unsigned char> row;
  const JPEGResult r = decode_jpeg(&cinfo, &errs, data, &row, &out);
  jpeg_destroy_decompress(&cinfo);
  if (r == JPEGResult::large) return fail(ErrLarge);
  if (r != JPEGResult::ok) return fail(ErrImage);
  return out;
}

}  // namespace

Result<Inspected> inspect(std::string_view data, bool png_only) {
  if (data.size() > kMaxBytes) return fail(ErrLarge);
  if (data.starts_with(kPNGSignature)) return inspect_png(data);
  if (!png_only && data.starts_with("\xFF\xD8\xFF")) return inspect_jpeg(data);
  return fail(ErrImage);
}

}  // namespace morvalix::clips
