// A simulator screen as shared memory, in place of an IOSurface: a sealed
// memfd holding a 32-byte header and then the pixels, 4 bytes each
// (XRGB8888, little-endian: blue, green, red, unused). The seals stop the
// file from shrinking or growing but not from being written, since the
// device layer keeps drawing into it while receivers map it read-only.
//
// A surface is immutable after creation apart from its pixels; it may be
// shared between threads, but the pixel writer and any reader do not
// synchronise (a reader may see a frame half drawn, as with IOSurface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error/error.h"

namespace morvalix::simframe {

inline constexpr std::uint32_t kSurfaceMagic = 0x4653564d;  // "MVSF"
inline constexpr std::uint32_t kSurfaceVersion = 1;
inline constexpr std::uint32_t kFormatXRGB8888 = 0x34325258;  // DRM fourcc "XR24"
inline constexpr std::uint32_t kMaxSurfaceSide = 8192;

struct SurfaceHeader {
  std::uint32_t magic = kSurfaceMagic;
  std::uint32_t version = kSurfaceVersion;
  std::uint32_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint32_t format = kFormatXRGB8888;
  std::uint32_t reserved = 0;
};
static_assert(sizeof(SurfaceHeader) == 32);

// A file that is not a surface this layer made, or does not match its header.
inline constexpr Sentinel ErrNotSurface{"not a surface"};

class Surface {
 public:
  // A new surface of that size, all pixels zero, under the next id of the
  // process (1, 2, ...). Sides from 1 to kMaxSurfaceSide.
  static Result<std::shared_ptr<Surface>> create(std::uint32_t width, std::uint32_t height);
  // The surface in a received file, mapped read-only. Refused (ErrNotSurface)
  // unless the file is a memfd sealed against shrinking, growing and further
  // seals, of exactly the size its header announces, with a valid header
  // within kMaxSurfaceSide. `fd` stays the caller's: the surface keeps its
  // own duplicate.
  static Result<std::shared_ptr<Surface>> lookup(int fd);

  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  ~Surface();

  // The surface's id, IOSurfaceGetID's counterpart: unique in the process that created it.
  std::uint32_t id() const { return header_.id; }
  std::uint32_t width() const { return header_.width; }
  std::uint32_t height() const { return header_.height; }
  std::uint32_t stride() const { return header_.stride; }
  // The file to pass to another process.
  int fd() const { return fd_; }
  bool writable() const { return writable_; }

  std::span<const std::uint8_t> pixels() const {
    return {base_ + sizeof(SurfaceHeader), bytes_ - sizeof(SurfaceHeader)};
  }
  // Only a surface this process created may be drawn into; empty otherwise.
  std::span<std::uint8_t> mutable_pixels() {
    if (!writable_) return {};
    return {base_ + sizeof(SurfaceHeader), bytes_ - sizeof(SurfaceHeader)};
  }
  // Every pixel set to `xrgb`, 0x00RRGGBB.
  void fill(std::uint32_t xrgb);

 private:
  Surface(int fd, std::uint8_t* base, std::size_t bytes, SurfaceHeader header, bool writable)
      : fd_(fd), base_(base), bytes_(bytes), header_(header), writable_(writable) {}

  int fd_;
  std::uint8_t* base_;
  std::size_t bytes_;
  SurfaceHeader header_;
  bool writable_;
};

}  // namespace morvalix::simframe
