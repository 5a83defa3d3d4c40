/*
 * Supplies the callbacks through which libpng and libjpeg read memory and leave a failed decode
 * without returning to the library.
 */
#include "server/internal/imagecodec/imagecodec.h"

#include <cstring>

namespace morvalix::imagecodec {
namespace {

// The cast holds only while mgr is the first member of JPEGErrors. The decoding frame must have
// called setjmp on jump beforehand.
void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JPEGErrors*>(cinfo->err)->jump, 1); }

void jpeg_message(j_common_ptr cinfo, int level) {
  // Level -1 is a warning: corrupt or truncated data libjpeg would paper over.
  if (level < 0) jpeg_fail(cinfo);
}

}  // namespace

void png_read(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PNGSource*>(png_get_io_ptr(png));
  // Subtracting avoids overflow in at + n: with 10 bytes and at 8, a read of 4 fails since 2 < 4.
  if (src->data.size() - src->at < n) png_error(png, "unexpected end of image");
  std::memcpy(out, src->data.data() + src->at, n);
  src->at += n;
}

void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

void jpeg_errors(jpeg_compress_struct* c, JPEGErrors* e) {
  // jpeg_std_error fills in every handler, so the overrides must follow it.
  c->err = jpeg_std_error(&e->mgr);
  e->mgr.error_exit = jpeg_fail;
  e->mgr.emit_message = jpeg_message;
}

void jpeg_errors(jpeg_decompress_struct* c, JPEGErrors* e) {
  c->err = jpeg_std_error(&e->mgr);
  e->mgr.error_exit = jpeg_fail;
  e->mgr.emit_message = jpeg_message;
}

}  // namespace morvalix::imagecodec
