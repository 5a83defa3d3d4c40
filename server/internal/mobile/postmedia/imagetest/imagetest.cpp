/*
 * Builds small single-colour PNG and GIF images in memory and decodes JPEGs back to RGB rows. The
 * encoders hand their output to callbacks that append to a std::string, so no file is involved.
 * JPEG errors leave the library by a long jump into decode, and DecodeJPEG then frees the decoder
 * and returns nothing.
 */
#include "server/internal/mobile/postmedia/imagetest/imagetest.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

namespace morvalix::mobile::postmedia::imagetest {
namespace {

void png_write(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// The string needs no flushing, but libpng would put its own stdio flush in place of a null
// callback.
void png_flush(png_structp) {}

int gif_write(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  // giflib takes a count other than n as a write error.
  return n;
}

// mgr must stay the first member: libjpeg passes back a pointer to it, and jpeg_fail casts that
// pointer to the whole struct.
struct JPEGErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
// Must not return; libjpeg's default handler would end the process here.
void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JPEGErrors*>(c->err)->jump, 1); }
void jpeg_message(j_common_ptr c, int level) {
  // A negative level is a warning about damaged data, after which libjpeg would fill in and carry
  // on. Failing instead turns away a JPEG that is cut short.
  if (level < 0) jpeg_fail(c);
}

bool decode(jpeg_decompress_struct* c, JPEGErrors* e, std::string_view data, Decoded* out) {
  // Errors from the calls below come back here. The function keeps no local object with a
  // destructor, so the jump skips no cleanup.
  if (setjmp(e->jump)) return false;
  jpeg_mem_src(c, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(c, TRUE) != JPEG_HEADER_OK) return false;
  // Has to be set after the header is read and before decompression starts; it fixes three bytes
  // per pixel, which the buffer size depends on.
  c->out_color_space = JCS_RGB;
  jpeg_start_decompress(c);
  out->width = c->output_width;
  out->height = c->output_height;
  out->rgb.resize(static_cast<std::size_t>(out->width) * out->height * 3);
  while (c->output_scanline < c->output_height) {
    // Rows are packed without padding, so row y starts at y * width * 3: for a width of 120, row 2
    // starts at byte 720.
    JSAMPROW row[1] = {out->rgb.data() + static_cast<std::size_t>(c->output_scanline) * out->width * 3};
    jpeg_read_scanlines(c, row, 1);
  }
  jpeg_finish_decompress(c);
  return true;
}

}  // namespace

std::string RGBA(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                 std::uint8_t a) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_byte> row(static_cast<std::size_t>(width) * 4);
  // libpng reports an error in the calls below by jumping here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "";
  }
  png_set_write_fn(png, &out, png_write, png_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t x = 0; x < width; ++x) {
    row[x * 4] = r;
    row[x * 4 + 1] = g;
    row[x * 4 + 2] = b;
    row[x * 4 + 3] = a;
  }
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string GIF(std::uint16_t width, std::uint16_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                bool transparent) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &err);
  if (gif == nullptr) return "";
  // The second colour is the inverse of the first, (200, 20, 20) giving (55, 235, 235), so showing
  // the wrong frame is easy to tell.
  GifColorType colors[2] = {{r, g, b}, {static_cast<GifByteType>(255 - r), static_cast<GifByteType>(255 - g),
                                        static_cast<GifByteType>(255 - b)}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, width, height, 1, 0, map);
  std::vector<GifPixelType> line(width);
  for (int frame = 0; frame < 2; ++frame) {
    // The extension applies to the image that follows it, so it goes out before the descriptor of
    // frame 0, whose pixels are all index 0.
    if (frame == 0 && transparent) {
      const GifByteType gce[4] = {0x01, 0, 0, 0};  // transparent colour index 0
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    }
    EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
    std::fill(line.begin(), line.end(), static_cast<GifPixelType>(frame));
    for (int y = 0; y < height; ++y) EGifPutLine(gif, line.data(), width);
  }
  // Writes the closing byte through gif_write, so out is complete only after this call.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

std::optional<Decoded> DecodeJPEG(std::string_view jpeg) {
  jpeg_decompress_struct c{};
  JPEGErrors e{};
  c.err = jpeg_std_error(&e.mgr);
  // jpeg_std_error fills in the default handlers, so the replacements have to come after it.
  e.mgr.error_exit = jpeg_fail;
  e.mgr.emit_message = jpeg_message;
  jpeg_create_decompress(&c);
  Decoded out;
  const bool ok = decode(&c, &e, jpeg, &out);
  jpeg_destroy_decompress(&c);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace morvalix::mobile::postmedia::imagetest
