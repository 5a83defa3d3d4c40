#include "common/simframe/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace morvalix::simframe {
namespace {

std::vector<int> as_ints(const std::array<std::byte, kFrameSize>& b) {
  std::vector<int> out;
  for (auto x : b) out.push_back(static_cast<int>(x));
  return out;
}

// Fields chosen so each byte of the record shows where it lands.
sim_frame sample(std::uint32_t has_surface) {
  sim_frame f;
  f.sequence = 0x0102030405060708;
  f.media_time = 1.5;  // 0x3FF8000000000000
  f.width = 1170;      // 0x492
  f.height = 2532;     // 0x9E4
  f.orientation = 4;
  f.surface_id = 7;
  f.has_surface = has_surface;
  f.reserved = 0xFFFFFFFF;  // a sender's stray word never travels
  return f;
}

TEST(SurfaceFrame, GoldenBytesOfBothForms) {
  const std::vector<int> record = {
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // sequence
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,  // media_time
      0x92, 0x04, 0x00, 0x00,                          // width
      0xE4, 0x09, 0x00, 0x00,                          // height
      0x04, 0x00, 0x00, 0x00,                          // orientation
      0x07, 0x00, 0x00, 0x00,                          // surface_id
  };
  struct Case {
    const char* name;
    bool with_surface;
    std::uint32_t record_has_surface;
    std::vector<int> head;  // bytes 0..47
    int has_surface;
  };
  const Case cases[] = {
      {"plain, record claiming a surface", false, 1,
       {0x13, 0, 0, 0, 88, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0x44, 0x54, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17, 0, 1, 0, 0, 0, 0, 0, 0, 0},
       0},
      {"with a surface, record claiming none", true, 0,
       {0x13, 0, 0, 0x80, 88, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0x44, 0x54, 0,
        1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17, 0, 1, 0, 0, 0, 0, 0, 0, 0},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = make_frame(9, c.with_surface, sample(c.record_has_surface));
    std::vector<int> want = c.head;
    want.insert(want.end(), record.begin(), record.end());
    want.insert(want.end(), {c.has_surface, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(as_ints(bytes(m)), want);
    EXPECT_EQ(is_complex(m), c.with_surface);
  }
}

}  // namespace
}  // namespace morvalix::simframe
