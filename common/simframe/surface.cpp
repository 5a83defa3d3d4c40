/*
 * Makes and opens the shared memory behind a screen. create sizes and seals a memfd, maps it
 * writable and puts the header in front of the pixels; lookup takes such a file from another
 * process, checks seals, size and header in that order, and maps a duplicate read-only. Either way
 * the resulting Surface owns one descriptor and one map, which its destructor gives back.
 */
#include "common/simframe/surface.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace morvalix::simframe {
namespace {

// F_SEAL_WRITE is left out because the writable shared map in create could not be made with it.
// F_SEAL_SEAL fixes the set, so nobody can add it later.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// Starts at 1 because lookup refuses id 0.
std::atomic<std::uint32_t> next_id{1};

// For 6 x 4 pixels the stride is 24, giving 32 + 24 * 4 = 128 bytes. The cast makes the product a
// size_t before it is formed.
std::size_t file_size(std::uint32_t stride, std::uint32_t height) {
  return sizeof(SurfaceHeader) + static_cast<std::size_t>(stride) * height;
}

}  // namespace

Result<std::shared_ptr<Surface>> Surface::create(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxSurfaceSide || height > kMaxSurfaceSide) {
    return fail("create surface: size out of range");
  }
  SurfaceHeader header;
  header.id = next_id.fetch_add(1);
  header.width = width;
  header.height = height;
  header.stride = width * 4;
  const std::size_t bytes = file_size(header.stride, height);

  int fd = ::memfd_create("morvalix-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail(errno_error("create surface: memfd_create", errno));
  // The size has to be set first, since F_SEAL_GROW would make ftruncate fail. The bytes it adds
  // read as zero, so the pixels need no clearing.
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0 || ::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(errno_error("create surface: size and seal", err));
  }
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    const int err = errno;
    ::close(fd);
    return fail(errno_error("create surface: mmap", err));
  }
  std::memcpy(base, &header, sizeof header);
  return std::shared_ptr<Surface>(new Surface(fd, static_cast<std::uint8_t*>(base), bytes, header, true));
}

Result<std::shared_ptr<Surface>> Surface::lookup(int fd) {
  // A file that could still shrink would turn a read of its map into SIGBUS;
  // one that could grow, or whose size the header does not explain, could
  // make the reader map more than the screen. Hence seals before size.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & kSeals) != kSeals) return fail(Error(ErrNotSurface).wrap("look up surface"));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(Error(ErrNotSurface).wrap("look up surface"));
  SurfaceHeader header;
  // pread leaves the file offset alone, which duplicated descriptors share with the sender.
  if (st.st_size < static_cast<off_t>(sizeof header) || ::pread(fd, &header, sizeof header, 0) != sizeof header) {
    return fail(Error(ErrNotSurface).wrap("look up surface"));
  }
  // The order matters: with the sides bounded first, width * 4 is at most 32768 and cannot wrap,
  // as a width of 0x40000001 would to 4.
  if (header.magic != kSurfaceMagic || header.version != kSurfaceVersion || header.format != kFormatXRGB8888 ||
      header.id == 0 || header.width == 0 || header.height == 0 || header.width > kMaxSurfaceSide ||
      header.height > kMaxSurfaceSide || header.stride != header.width * 4 ||
      static_cast<std::size_t>(st.st_size) != file_size(header.stride, header.height)) {
    return fail(Error(ErrNotSurface).wrap("look up surface"));
  }
  const auto bytes = static_cast<std::size_t>(st.st_size);
  // The duplicate lets the caller close `fd`; starting at 3 keeps it off the standard streams.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return fail(errno_error("look up surface: dup", errno));
  void* base = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, own, 0);
  if (base == MAP_FAILED) {
    const int err = errno;
    ::close(own);
    return fail(errno_error("look up surface: mmap", err));
  }
  return std::shared_ptr<Surface>(new Surface(own, static_cast<std::uint8_t*>(base), bytes, header, false));
}

Surface::~Surface() {
  ::munmap(base_, bytes_);
  ::close(fd_);
}

// On a received surface mutable_pixels is empty, so this does nothing.
void Surface::fill(std::uint32_t xrgb) {
  auto px = mutable_pixels();
  for (std::size_t i = 0; i + 4 <= px.size(); i += 4) std::memcpy(px.data() + i, &xrgb, 4);
}

}  // namespace morvalix::simframe
