// The one message that carries a simulator frame from the helper to the
// desktop: 88 bytes in host byte order (little-endian), shaped like a complex
// Mach message with room for one port descriptor whether or not a surface
// travels, so the frame record always sits at byte 48. On this system the
// surface itself rides beside the bytes as a file (SCM_RIGHTS); the
// descriptor words only say whether one is there. Pure values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace morvalix::simframe {

// The frame record `sim_send` takes and `sim_receive` fills: bytes 48..87 of
// the message, copied as one block.
struct sim_frame {
  std::uint64_t sequence = 0;
  double media_time = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t orientation = 0;
  std::uint32_t surface_id = 0;
  std::uint32_t has_surface = 0;
  std::uint32_t reserved = 0;  // travels as the message's last word; senders write 0
};
static_assert(sizeof(sim_frame) == 40);
static_assert(offsetof(sim_frame, media_time) == 8);
static_assert(offsetof(sim_frame, width) == 16);
static_assert(offsetof(sim_frame, has_surface) == 32);

inline constexpr std::uint32_t kBitsPlain = 0x13;  // copy-send destination, no reply port
inline constexpr std::uint32_t kBitsComplex = 0x80000000;
inline constexpr std::uint32_t kFrameSize = 88;
inline constexpr std::uint32_t kFrameID = 0x544431;
inline constexpr std::uint32_t kFrameVersion = 1;
inline constexpr std::uint8_t kMoveSend = 17;
inline constexpr std::uint8_t kPortDescriptor = 0;
// The descriptor's port name when a file travels with the message: the
// receiver finds the file in the control data, not under this number.
inline constexpr std::uint32_t kFilePortName = 1;

struct SurfaceFrame {
  std::uint32_t bits = 0;
  std::uint32_t size = 0;
  std::uint32_t remote_port = 0;
  std::uint32_t local_port = 0;
  std::uint32_t voucher_port = 0;
  std::uint32_t id = 0;
  std::uint32_t descriptor_count = 0;
  std::uint32_t port_name = 0;
  std::uint32_t pad1 = 0;
  std::uint16_t pad2 = 0;
  std::uint8_t disposition = 0;
  std::uint8_t type = 0;
  std::uint32_t version = 0;
  std::uint32_t reserved = 0;
  sim_frame frame;
};
static_assert(sizeof(SurfaceFrame) == kFrameSize);
static_assert(offsetof(SurfaceFrame, id) == 20);
static_assert(offsetof(SurfaceFrame, descriptor_count) == 24);
static_assert(offsetof(SurfaceFrame, port_name) == 28);
static_assert(offsetof(SurfaceFrame, disposition) == 38);
static_assert(offsetof(SurfaceFrame, type) == 39);
static_assert(offsetof(SurfaceFrame, version) == 40);
static_assert(offsetof(SurfaceFrame, frame) == 48);
static_assert(offsetof(SurfaceFrame, frame) + offsetof(sim_frame, has_surface) == 80);

bool is_complex(const SurfaceFrame& m);

// The message for `frame` to `destination`. With a surface it is complex
// with one descriptor and `has_surface` 1 whatever the record said; without,
// plain with `has_surface` 0. The trailing word is always 0.
SurfaceFrame make_frame(std::uint32_t destination, bool with_surface, const sim_frame& frame);

std::array<std::byte, kFrameSize> bytes(const SurfaceFrame& m);

}  // namespace morvalix::simframe
