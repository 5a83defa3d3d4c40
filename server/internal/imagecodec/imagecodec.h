// The libpng and libjpeg-turbo glue every decoder of untrusted images shares:
// reading from memory, and every error, libjpeg's warnings included, ended by
// a long jump back to the frame that set it up (corrupt or truncated data is
// refused, never papered over). Plain functions; safe from any thread.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <string_view>

#include <jpeglib.h>
#include <png.h>

namespace morvalix::imagecodec {

// A PNG read from memory: set it with png_set_read_fn(png, &source, png_read).
struct PNGSource {
  std::string_view data;
  std::size_t at = 0;
};
void png_read(png_structp png, png_bytep out, png_size_t n);
// The error and warning handlers for png_create_read_struct.
void png_fail(png_structp png, png_const_charp);
void png_quiet(png_structp, png_const_charp);

// libjpeg's error manager with the jump of the frame that decodes.
struct JPEGErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
void jpeg_errors(jpeg_compress_struct* c, JPEGErrors* e);
void jpeg_errors(jpeg_decompress_struct* c, JPEGErrors* e);

}  // namespace morvalix::imagecodec
