// Screenshots as agents get them: bounded by the JPEG's header before any
// pixel memory is taken, then scaled down by nearest neighbour when their
// longer side passes kScreenshotSide. The decoders' errors jump out through
// longjmp: the functions that call setjmp hold nothing with a destructor.
#include <jpeglib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "server/internal/browser/nativehost/nativehost.h"

namespace morvalix::browser::nativehost {

namespace {

// The error manager has to stay the first member: libjpeg hands on_error only a pointer to it,
// which is cast back to Errors to reach the jump buffer.
struct Errors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void on_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<Errors*>(cinfo->err)->jump, 1); }

// Warnings are corrupt or truncated data libjpeg would paper over.
void on_message(j_common_ptr cinfo, int level) {
  // Levels from zero up are trace messages and are dropped; a warning comes as -1 and ends the
  // decode as a real error does.
  if (level < 0) on_error(cinfo);
}

// Goes after jpeg_std_error, which fills in every hook and would undo these two. The stock
// error_exit ends the whole process.
void quiet(jpeg_error_mgr& mgr) {
  mgr.error_exit = on_error;
  mgr.emit_message = on_message;
}

struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
};

// The sides are widened to 64 bits before they are multiplied, so the product of two large header
// values cannot wrap round to a small one.
bool bounded(std::uint64_t w, std::uint64_t h) { return w > 0 && h > 0 && w * h <= kMaxScreenshotPixels; }

// With `into`, decodes the pixels as RGB once the header's size is within
// bounds; without, reads the header only.
bool read_jpeg(jpeg_decompress_struct* cinfo, Errors* errs, std::string_view data, Image* out, bool pixels) {
  // A libjpeg error in any call below lands here a second time, with a nonzero value. The pixels
  // and the decoder belong to decode(), which cleans up on both paths.
  if (setjmp(errs->jump)) return false;
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
  // Set before the bounds check, so a header-only call reports the size of an oversized picture
  // too.
  out->width = static_cast<int>(cinfo->image_width);
  out->height = static_cast<int>(cinfo->image_height);
  if (!pixels) return true;
  if (!bounded(cinfo->image_width, cinfo->image_height)) return false;
  // Has to come between the header, which sets a default, and the start of decompression, which
  // fixes the output format. A grey JPEG then also yields three bytes a pixel.
  cinfo->out_color_space = JCS_RGB;
  jpeg_start_decompress(cinfo);
  // The buffer and the row addresses below assume three bytes a pixel and the header's own size;
  // any other output would write past the rows.
  if (cinfo->output_components != 3 || static_cast<int>(cinfo->output_width) != out->width ||
      static_cast<int>(cinfo->output_height) != out->height) {
    return false;
  }
  const std::size_t stride = static_cast<std::size_t>(out->width) * 3;
  out->rgb.resize(stride * static_cast<std::size_t>(out->height));
  while (cinfo->output_scanline < cinfo->output_height) {
    // libjpeg advances output_scanline itself, so each pass aims at the next unfilled row.
    JSAMPROW row = out->rgb.data() + stride * cinfo->output_scanline;
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

Result<Image> decode(std::string_view data, bool pixels) {
  jpeg_decompress_struct cinfo{};
  Errors errs{};
  cinfo.err = jpeg_std_error(&errs.mgr);
  quiet(errs.mgr);
  jpeg_create_decompress(&cinfo);
  Image img;
  const bool ok = read_jpeg(&cinfo, &errs, data, &img, pixels);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return fail(ErrScreenshotFailed);
  return img;
}

bool write_jpeg(jpeg_compress_struct* cinfo, Errors* errs, const Image& img, unsigned char** buf,
                unsigned long* size) {
  if (setjmp(errs->jump)) return false;
  // As encode() passes a null buffer, libjpeg allocates one with malloc and grows it as needed;
  // finishing the compression stores the final pointer and length.
  jpeg_mem_dest(cinfo, buf, size);
  cinfo->image_width = static_cast<JDIMENSION>(img.width);
  cinfo->image_height = static_cast<JDIMENSION>(img.height);
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first, and they reset the quality, so
  // the quality is set after them.
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, kScreenshotQuality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(img.width) * 3;
  while (cinfo->next_scanline < cinfo->image_height) {
    // libjpeg's row type is not const, but compression only reads the rows.
    JSAMPROW row = const_cast<unsigned char*>(img.rgb.data()) + stride * cinfo->next_scanline;
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

Result<std::string> encode(const Image& img) {
  jpeg_compress_struct cinfo{};
  Errors errs{};
  cinfo.err = jpeg_std_error(&errs.mgr);
  quiet(errs.mgr);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const bool ok = write_jpeg(&cinfo, &errs, img, &buf, &size);
  jpeg_destroy_compress(&cinfo);
  std::string out;
  if (ok && buf) out.assign(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  if (!ok) return fail(ErrScreenshotFailed);
  return out;
}

// Expects a source with both sides above zero and the longer one past the limit. Both sides shrink
// by the same ratio, rounded down: with a limit of 1280, 1280x2000 becomes 819x1280.
Image scale(const Image& src) {
  const int longer = std::max(src.width, src.height);
  Image dst;
  dst.width = std::max(1, static_cast<int>(std::int64_t{src.width} * kScreenshotSide / longer));
  // A very thin picture would round to nothing: 1281x1 gives 1 * 1280 / 1281 = 0, which is raised
  // to 1.
  dst.height = std::max(1, static_cast<int>(std::int64_t{src.height} * kScreenshotSide / longer));
  dst.rgb.resize(static_cast<std::size_t>(dst.width) * static_cast<std::size_t>(dst.height) * 3);
  for (int y = 0; y < dst.height; ++y) {
    // Rounding down keeps the index inside the source: from 2000 rows to 1280, the last y, 1279,
    // reads row 1998.
    const std::int64_t sy = std::int64_t{src.height} * y / dst.height;
    for (int x = 0; x < dst.width; ++x) {
      const std::int64_t sx = std::int64_t{src.width} * x / dst.width;
      const unsigned char* from = src.rgb.data() + (sy * src.width + sx) * 3;
      unsigned char* to = dst.rgb.data() + (static_cast<std::size_t>(y) * dst.width + x) * 3;
      std::copy(from, from + 3, to);
    }
  }
  return dst;
}

Result<std::string> from_base64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return fail(ErrScreenshotFailed);
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return fail(ErrScreenshotFailed);
  // The block decoder counts the padding as zero bytes.
  std::size_t pad = 0;
  // "QQ==" decodes to three bytes by the block decoder's count; taking off its two padding signs
  // leaves the one real byte.
  for (auto it = in.rbegin(); it != in.rend() && *it == '=' && pad < 2; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string to_base64(std::string_view in) {
  // Four characters for every three bytes begun, and one more for the NUL that EVP_EncodeBlock
  // writes but does not count: 5 bytes need 9, and the resize below leaves 8.
  std::string out((in.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// Applies no pixel bound: a caller that goes on to decode has to check the size itself.
Result<std::pair<int, int>> JPEGSize(std::string_view jpeg) {
  auto img = decode(jpeg, false);
  if (!img) return fail(img.error());
  return std::pair<int, int>(img->width, img->height);
}

Result<std::string> ScaleScreenshot(std::string_view result) {
  // With exceptions turned off, malformed text comes back as a discarded value.
  auto v = json::Value::parse(result, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return fail(ErrScreenshotFailed);
  auto data = v.find("data");
  if (data == v.end() || !data->is_string()) return fail(ErrScreenshotFailed);
  auto jpeg = from_base64(data->get_ref<const std::string&>());
  if (!jpeg) return fail(jpeg.error());
  auto size = JPEGSize(*jpeg);
  if (!size) return fail(size.error());
  const auto [w, h] = *size;
  if (!bounded(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h))) return fail(ErrScreenshotFailed);
  // A small picture goes back byte for byte with the other members of its object; its pixels are
  // never decoded, so damage after the header goes unnoticed here.
  if (std::max(w, h) <= kScreenshotSide) return std::string(result);
  auto img = decode(*jpeg, true);
  if (!img) return fail(img.error());
  auto out = encode(scale(*img));
  if (!out) return fail(out.error());
  json::Writer jw;
  // A scaled answer carries "data" alone; other members of the input are dropped.
  jw.begin_object().member("data", to_base64(*out)).end_object();
  return jw.take();
}

}  // namespace morvalix::browser::nativehost
