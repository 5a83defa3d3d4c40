// The preview: the size comes from the header and is checked before any
// pixel memory is taken; then the source is decoded row by row (a whole
// image only where the format needs it: interlaced PNG, GIF's index plane)
// and each row is sampled straight into the small canvas, so a large image
// never exists as a second full-size copy. libjpeg warnings count as errors:
// a truncated file would otherwise decode with gray filler.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include "server/internal/imagecodec/imagecodec.h"
#include "server/internal/mobile/postmedia/postmedia.h"

namespace morvalix::mobile::postmedia {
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
         (std::int64_t{static_cast<unsigned char>(d[at + 2])} << 8) |
         std::int64_t{static_cast<unsigned char>(d[at + 3])};
}

std::int64_t le16(std::string_view d, std::size_t at) {
  return std::int64_t{static_cast<unsigned char>(d[at])} | (std::int64_t{static_cast<unsigned char>(d[at + 1])} << 8);
}

// Each side is bounded first, so the product cannot overflow.
bool size_allowed(std::int64_t w, std::int64_t h) {
  return w > 0 && h > 0 && w <= kMaxPixels && h <= kMaxPixels && w * h <= kMaxPixels;
}

// ---- the canvas ----

// The white canvas and the nearest-neighbour mapping into it. Source rows
// arrive in order, each as RGBA; a destination row takes the source row
// height × y / new height, a destination column the source column
// width × x / new width.
class Canvas {
 public:
  Canvas(std::int64_t w, std::int64_t h) : w_(w), h_(h) {
    const std::int64_t longest = std::max(w, h);
    nw_ = w;
    nh_ = h;
    if (longest > kPreviewSide) {
      nw_ = std::max<std::int64_t>(1, w * kPreviewSide / longest);
      nh_ = std::max<std::int64_t>(1, h * kPreviewSide / longest);
    }
    pixels_.assign(static_cast<std::size_t>(nw_ * nh_ * 3), 0xFF);
    cols_.resize(static_cast<std::size_t>(nw_));
    for (std::int64_t x = 0; x < nw_; ++x) cols_[static_cast<std::size_t>(x)] = w * x / nw_;
  }

  // Source row sy (RGBA, w pixels), in order from 0.
  void row(std::int64_t sy, const unsigned char* rgba) {
    while (next_ < nh_ && h_ * next_ / nh_ == sy) {
      unsigned char* out = pixels_.data() + next_ * nw_ * 3;
      for (std::int64_t x = 0; x < nw_; ++x) {
        const unsigned char* p = rgba + cols_[static_cast<std::size_t>(x)] * 4;
        const unsigned a = p[3];
        for (int c = 0; c < 3; ++c) {
          // Over opaque white: transparent parts turn white.
          out[x * 3 + c] = static_cast<unsigned char>((p[c] * a + 255u * (255u - a) + 127u) / 255u);
        }
      }
      ++next_;
    }
  }
  // Whether the source row is sampled at all; others need no conversion.
  bool wanted(std::int64_t sy) const { return next_ < nh_ && h_ * next_ / nh_ == sy; }

  std::int64_t width() const { return nw_; }
  std::int64_t height() const { return nh_; }
  const std::vector<unsigned char>& rgb() const { return pixels_; }

 private:
  std::int64_t w_, h_, nw_ = 0, nh_ = 0, next_ = 0;
  std::vector<std::int64_t> cols_;
  std::vector<unsigned char> pixels_;
};

// ---- PNG ----


// Only plain C values live in this frame, so the long jump back from libpng
// skips no destructor; the buffers belong to the caller.
bool decode_png(png_structp png, png_infop info, PNGSource* src, std::vector<unsigned char>* buf, Canvas* canvas) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, src, png_read);
  // The size was checked from the header; libpng's smaller default limit
  // must not refuse a long thin image that check allowed.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t rowbytes = png_get_rowbytes(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (passes == 1) {
    buf->resize(rowbytes);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, buf->data(), nullptr);
      canvas->row(y, buf->data());
    }
  } else {
    // Every pass adds pixels to every row: the whole image is needed.
    buf->resize(rowbytes * height);
    for (int p = 0; p < passes; ++p) {
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, buf->data() + rowbytes * y, nullptr);
    }
    for (png_uint_32 y = 0; y < height; ++y) canvas->row(y, buf->data() + rowbytes * y);
  }
  png_read_end(png, nullptr);
  return true;
}

Result<void> draw_png(std::string_view data, Canvas& canvas) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (png == nullptr) return fail(Error("png decoder unavailable"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail(Error("png decoder unavailable"));
  }
  PNGSource src{data};
  std::vector<unsigned char> buf;
  const bool ok = decode_png(png, info, &src, &buf, &canvas);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return fail(Error("png: invalid image data"));
  return {};
}

// ---- JPEG ----

bool jpeg_header(jpeg_decompress_struct* cinfo, JPEGErrors* errs, std::string_view data) {
  if (setjmp(errs->jump)) return false;
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  return jpeg_read_header(cinfo, TRUE) == JPEG_HEADER_OK;
}

bool decode_jpeg(jpeg_decompress_struct* cinfo, JPEGErrors* errs, std::vector<unsigned char>* rgb,
                 std::vector<unsigned char>* rgba, Canvas* canvas) {
  if (setjmp(errs->jump)) return false;
  cinfo->out_color_space = JCS_RGB;
  jpeg_start_decompress(cinfo);
  const std::size_t w = cinfo->output_width;
  rgb->resize(w * 3);
  rgba->assign(w * 4, 0xFF);
  JSAMPROW rows[1] = {rgb->data()};
  while (cinfo->output_scanline < cinfo->output_height) {
    const std::int64_t y = cinfo->output_scanline;
    if (jpeg_read_scanlines(cinfo, rows, 1) != 1) return false;
    if (!canvas->wanted(y)) continue;
    for (std::size_t x = 0; x < w; ++x) std::memcpy(rgba->data() + x * 4, rgb->data() + x * 3, 3);
    canvas->row(y, rgba->data());
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

Result<Header> jpeg_size(std::string_view data) {
  jpeg_decompress_struct cinfo{};
  JPEGErrors errs{};
  jpeg_errors(&cinfo, &errs);
  jpeg_create_decompress(&cinfo);
  const bool ok = jpeg_header(&cinfo, &errs, data);
  Header h{"jpeg", cinfo.image_width, cinfo.image_height};
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return fail(ErrInvalid);
  return h;
}

Result<void> draw_jpeg(std::string_view data, Canvas& canvas) {
  jpeg_decompress_struct cinfo{};
  JPEGErrors errs{};
  jpeg_errors(&cinfo, &errs);
  jpeg_create_decompress(&cinfo);
  std::vector<unsigned char> rgb, rgba;
  const bool ok = jpeg_header(&cinfo, &errs, data) && decode_jpeg(&cinfo, &errs, &rgb, &rgba, &canvas);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return fail(Error("jpeg: invalid image data"));
  return {};
}

bool encode_jpeg(jpeg_compress_struct* cinfo, JPEGErrors* errs, const Canvas* canvas, unsigned char** out,
                 unsigned long* size) {
  if (setjmp(errs->jump)) return false;
  jpeg_mem_dest(cinfo, out, size);
  cinfo->image_width = static_cast<JDIMENSION>(canvas->width());
  cinfo->image_height = static_cast<JDIMENSION>(canvas->height());
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, kPreviewQuality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(canvas->width()) * 3;
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row[1] = {const_cast<unsigned char*>(canvas->rgb().data()) + stride * cinfo->next_scanline};
    jpeg_write_scanlines(cinfo, row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

Result<std::string> encode(const Canvas& canvas) {
  jpeg_compress_struct cinfo{};
  JPEGErrors errs{};
  jpeg_errors(&cinfo, &errs);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool ok = encode_jpeg(&cinfo, &errs, &canvas, &out, &size);
  jpeg_destroy_compress(&cinfo);
  std::string bytes;
  if (ok && out != nullptr) bytes.assign(reinterpret_cast<const char*>(out), size);
  std::free(out);
  if (!ok) return fail(Error("jpeg: encode failed"));
  return bytes;
}

// ---- GIF ----

struct GIFSource {
  std::string_view data;
  std::size_t at = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GIFSource*>(gif->UserData);
  const std::size_t take = std::min(static_cast<std::size_t>(std::max(n, 0)), src->data.size() - src->at);
  std::memcpy(out, src->data.data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

struct GIFCloser {
  GifFileType* gif;
  ~GIFCloser() {
    int err = 0;
    if (gif != nullptr) DGifCloseFile(gif, &err);
  }
};

// The first frame only: records are read up to its image data and no
// further, so later frames are never decoded.
Result<void> draw_gif(std::string_view data, std::int64_t screen_w, std::int64_t screen_h, Canvas& canvas) {
  const Error bad("gif: invalid image data");
  GIFSource src{data};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, gif_read, &err);
  if (gif == nullptr) return fail(bad);
  GIFCloser closer{gif};
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return fail(bad);
    if (type == TERMINATE_RECORD_TYPE) return fail(Error("gif: no image"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) != GIF_OK) return fail(bad);
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4 && (ext[1] & 0x01) != 0) {
        transparent = ext[4];
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) != GIF_OK) return fail(bad);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return fail(bad);
    if (DGifGetImageDesc(gif) != GIF_OK) return fail(bad);
    const GifImageDesc& d = gif->Image;
    const std::int64_t w = d.Width, h = d.Height;
    if (!size_allowed(w, h)) return fail(ErrInvalid);
    if (d.Left < 0 || d.Top < 0 || d.Left + w > screen_w || d.Top + h > screen_h) {
      return fail(Error("gif: frame bounds larger than image bounds"));
    }
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
    if (map == nullptr) return fail(Error("gif: no color table"));
    std::vector<GifPixelType> index(static_cast<std::size_t>(w * h));
    auto line = [&](std::int64_t y) {
      return DGifGetLine(gif, index.data() + y * w, static_cast<int>(w)) == GIF_OK;
    };
    if (d.Interlace) {
      constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p) {
        for (std::int64_t y = kStart[p]; y < h; y += kStep[p]) {
          if (!line(y)) return fail(bad);
        }
      }
    } else {
      for (std::int64_t y = 0; y < h; ++y) {
        if (!line(y)) return fail(bad);
      }
    }
    // Only the frame's pixels are the image: its bounds start at the
    // frame's origin, so the sampling runs over the frame alone.
    Canvas frame(w, h);
    canvas = std::move(frame);
    std::vector<unsigned char> rgba(static_cast<std::size_t>(w) * 4);
    for (std::int64_t y = 0; y < h; ++y) {
      if (!canvas.wanted(y)) continue;
      for (std::int64_t x = 0; x < w; ++x) {
        const int i = index[static_cast<std::size_t>(y * w + x)];
        unsigned char* p = rgba.data() + x * 4;
        if (i >= map->ColorCount) return fail(Error("gif: invalid pixel value"));
        if (i == transparent) {
          std::memset(p, 0, 4);
          continue;
        }
        p[0] = map->Colors[i].Red;
        p[1] = map->Colors[i].Green;
        p[2] = map->Colors[i].Blue;
        p[3] = 0xFF;
      }
      canvas.row(y, rgba.data());
    }
    return {};
  }
}

}  // namespace

Result<Header> ReadHeader(std::string_view data) {
  if (data.starts_with(kPNGSignature)) {
    // Signature, then the IHDR chunk: length, type, width, height.
    if (data.size() < 24 || data.substr(12, 4) != "IHDR") return fail(ErrInvalid);
    return Header{"png", be32(data, 16), be32(data, 20)};
  }
  if (data.starts_with("\xFF\xD8\xFF")) return jpeg_size(data);
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) {
    if (data.size() < 10) return fail(ErrInvalid);
    return Header{"gif", le16(data, 6), le16(data, 8)};
  }
  return fail(ErrInvalid);
}

Result<std::string> preview(std::string_view image) {
  auto h = ReadHeader(image);
  if (!h) return fail(h.error());
  if (!size_allowed(h->Width, h->Height)) return fail(ErrInvalid);
  Canvas canvas(h->Width, h->Height);
  Result<void> drawn = h->Format == "png"    ? draw_png(image, canvas)
                       : h->Format == "jpeg" ? draw_jpeg(image, canvas)
                                             : draw_gif(image, h->Width, h->Height, canvas);
  if (!drawn) return fail(drawn.error());
  return encode(canvas);
}

}  // namespace morvalix::mobile::postmedia
