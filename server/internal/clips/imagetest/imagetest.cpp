/*
 * Builds PNG and JPEG byte strings in memory, with pixels worked out from position and seed, so
 * equal arguments give the same picture. PNG and JPEG run the real encoders one row at a time
 * through a reused row buffer. PNGHeader and WithText join chunks by hand instead, and chunk
 * supplies the length and checksum a decoder verifies.
 */
#include "server/internal/clips/imagetest/imagetest.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace morvalix::clips::imagetest {
namespace {

// The io pointer is the string PNG gave to png_set_write_fn, so encoded bytes pile up there.
void png_append(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void png_flush(png_structp) {}

// Big-endian, as PNG stores its integers: 258 becomes the bytes 0, 0, 1, 2.
void put32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The length counts the body alone while the CRC covers type and body, hence the joined copy. An
// empty body gives 4 + 4 + 0 + 4 = 12 bytes.
std::string chunk(std::string_view type, std::string_view body) {
  std::string out;
  put32(out, static_cast<std::uint32_t>(body.size()));
  std::string typed(type);
  typed += body;
  out += typed;
  put32(out, static_cast<std::uint32_t>(
                 ::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
  return out;
}

// The sum wraps at 256: x=2, y=1, seed=1 gives 22, 24 and 26 for channels 0 to 2. Seeds 256 apart
// give the same pixels.
unsigned char pixel(std::uint32_t x, std::uint32_t y, int c, int seed) {
  return static_cast<unsigned char>((x * (c + 1) + y * 3 + static_cast<std::uint32_t>(seed) * 17) & 0xFF);
}

}  // namespace

std::string PNG(std::uint32_t width, std::uint32_t height, int seed, bool flat) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png encode failed");
  }
  png_set_write_fn(png, &out, png_append, png_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3, 0x80);
  for (std::uint32_t y = 0; y < height; ++y) {
    if (!flat) {
      for (std::uint32_t x = 0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) row[x * 3 + c] = pixel(x, y, c, seed);
      }
    } else if (y == 0) {
      // In a flat image the seed reaches just this byte, the first pixel's red. It goes back to
      // 0x80 once row 0 is written, so the later rows stay uniform.
      row[0] = static_cast<unsigned char>(seed);
    }
    png_write_row(png, row.data());
    if (flat && y == 0) row[0] = 0x80;
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string JPEG(std::uint32_t width, std::uint32_t height, int seed) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) row[x * 3 + c] = pixel(x, y, c, seed);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  // buf and size are final only after jpeg_finish_compress. libjpeg leaves the buffer to the
  // caller, so it is copied here and then freed.
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buf);
  return out;
}

std::string PNGHeader(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  // The explicit length keeps the zero bytes, at which a plain C string would end; IHDR needs all
  // 13 bytes.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IEND", "");
}

// The input must be a whole PNG ending in IEND; with fewer than 12 bytes the subtraction wraps and
// the second substr throws.
std::string WithText(std::string_view png, std::string_view text) {
  // IEND is the last 12 bytes: length, type and CRC of an empty chunk.
  std::string out(png.substr(0, png.size() - 12));
  std::string body = "Comment";
  body += '\0';
  body += text;
  out += chunk("tEXt", body);
  out += png.substr(png.size() - 12);
  return out;
}

}  // namespace morvalix::clips::imagetest
