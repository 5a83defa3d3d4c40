/*
 * Checks surfaces as sealed in-memory files, from the side that makes them and the side that opens
 * them. One test reads a fresh surface's header back through its descriptor, then opens the same
 * descriptor by lookup and sees later drawing in it. Another probes the size limits of create. The
 * last hands lookup a table of hand-built files and expects ErrNotSurface for those that break a
 * rule.
 */
#include "common/simframe/surface.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace morvalix::simframe {
namespace {

TEST(Surface, SealedFileWithHeaderSharedWithALookup) {
  auto made = Surface::create(3, 2);
  ASSERT_TRUE(made) << made.error().message();
  auto& s = **made;
  const int seals = ::fcntl(s.fd(), F_GET_SEALS);
  // Compared as a whole, so a write seal would fail here too: the maker must stay able to draw.
  EXPECT_EQ(seals, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  EXPECT_EQ(::fcntl(s.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_NE(::ftruncate(s.fd(), 8), 0);

  SurfaceHeader h;
  ASSERT_EQ(::pread(s.fd(), &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
  EXPECT_EQ(h.magic, kSurfaceMagic);
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.id, s.id());
  EXPECT_EQ(h.width, 3u);
  EXPECT_EQ(h.height, 2u);
  EXPECT_EQ(h.stride, 12u);
  EXPECT_EQ(h.format, kFormatXRGB8888);
  // The header's 32 bytes, then 3 * 2 pixels of 4 bytes each: 56 in all.
  EXPECT_EQ(::lseek(s.fd(), 0, SEEK_END), 32 + 24);

  auto seen = Surface::lookup(s.fd());
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ((*seen)->id(), s.id());
  EXPECT_FALSE((*seen)->writable());
  EXPECT_TRUE((*seen)->mutable_pixels().empty());
  // Drawing after the lookup shows through: the two share one file.
  s.fill(0x00112233);
  // The pixel is a little-endian word: 0x00112233 lies in memory as 33 22 11 00.
  EXPECT_EQ((*seen)->pixels()[0], 0x33);
  EXPECT_EQ((*seen)->pixels()[2], 0x11);

  auto next = Surface::create(1, 1);
  ASSERT_TRUE(next);
  // Ids count up by one per create, and the lookup above used none up.
  EXPECT_EQ((*next)->id(), s.id() + 1);
}

TEST(Surface, CreateRefusesSizesOutOfRange) {
  EXPECT_FALSE(Surface::create(0, 10));
  EXPECT_FALSE(Surface::create(10, 0));
  EXPECT_FALSE(Surface::create(kMaxSurfaceSide + 1, 1));
  EXPECT_TRUE(Surface::create(kMaxSurfaceSide, 1));
}

// A memfd written by hand: the header, `bytes` in all, then `seals`.
int forged(const SurfaceHeader& h, off_t bytes, int seals) {
  // Without MFD_ALLOW_SEALING the file starts out with F_SEAL_SEAL, and adding seals below would
  // fail.
  int fd = ::memfd_create("forged", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::ftruncate(fd, bytes) != 0) return -1;
  if (::pwrite(fd, &h, sizeof h, 0) != sizeof h) return -1;
  // Seals come last: under F_SEAL_GROW the ftruncate that gives the empty file its length would be
  // refused.
  if (seals != 0 && ::fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
  return fd;
}

TEST(Surface, LookupRefusesFilesThatCouldHurtAReader) {
  constexpr int kAll = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  // Magic, version and format keep the struct's defaults, which the first case expects lookup to
  // accept.
  SurfaceHeader good;
  good.id = 99;
  good.width = 4;
  good.height = 4;
  good.stride = 16;
  const off_t size = 32 + 64;
  // Changes a copy, so one case's damage does not reach the next.
  auto with = [&](const std::function<void(SurfaceHeader&)>& change) {
    SurfaceHeader h = good;
    change(h);
    return h;
  };
  struct Case {
    const char* name;
    int fd;
    bool ok;
  };
  char tmpl[] = "/tmp/morvalix-surface-XXXXXX";
  int plain = ::mkstemp(tmpl);
  ::unlink(tmpl);
  // The same header and the same 96 bytes as the good memfd, so the contents give no ground for
  // refusing it.
  ASSERT_EQ(::pwrite(plain, &good, sizeof good, 0), static_cast<ssize_t>(sizeof good));
  ASSERT_EQ(::ftruncate(plain, size), 0);
  // Where a case alters the stride or width, the file's length is altered to match (20 * 4 = 80
  // bytes of pixels for stride 20), so a length check alone cannot be what refuses it.
  const Case cases[] = {
      {"a well-formed file", forged(good, size, kAll), true},
      {"a plain file", plain, false},
      {"unsealed, could shrink", forged(good, size, 0), false},
      {"could grow", forged(good, size, F_SEAL_SHRINK | F_SEAL_SEAL), false},
      {"could take a write seal later", forged(good, size, F_SEAL_SHRINK | F_SEAL_GROW), false},
      {"larger than announced", forged(good, size + 4096, kAll), false},
      {"smaller than announced", forged(good, size - 4, kAll), false},
      {"shorter than a header", forged(good, 16, kAll), false},
      {"wrong magic", forged(with([](auto& h) { h.magic = 1; }), size, kAll), false},
      {"wrong version", forged(with([](auto& h) { h.version = 2; }), size, kAll), false},
      {"wrong format", forged(with([](auto& h) { h.format = 1; }), size, kAll), false},
      {"stride not width * 4", forged(with([](auto& h) { h.stride = 20; }), 32 + 80, kAll), false},
      {"beyond 8192 wide",
       forged(with([](auto& h) { h.width = 8193, h.stride = 8193 * 4, h.height = 1; }), 32 + 8193 * 4, kAll), false},
      {"zero id", forged(with([](auto& h) { h.id = 0; }), size, kAll), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file that could not be built is -1, and must not pass for one that lookup refused.
    ASSERT_GE(c.fd, 0);
    auto s = Surface::lookup(c.fd);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_TRUE(s.error().is(ErrNotSurface)) << s.error().message();
    }
    ::close(c.fd);
  }
}

}  // namespace
}  // namespace morvalix::simframe
