// The frame message as the desktop reads it: the 88 bytes of
// common/simframe's SurfaceFrame and the metadata record they carry. Pure
// values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/simframe/frame.h"

namespace morvalix::desktop::sim_view::transport::abi {

inline constexpr std::size_t kMessageSize = simframe::kFrameSize;
inline constexpr std::uint32_t kMessageID = simframe::kFrameID;
inline constexpr std::uint32_t kVersion = simframe::kFrameVersion;
inline constexpr std::uint32_t kComplex = simframe::kBitsComplex;
inline constexpr std::uint8_t kSendRight = simframe::kMoveSend;
inline constexpr std::uint8_t kPortDescriptor = simframe::kPortDescriptor;

// The frame's metadata, field for field the message's frame record less its
// reserved word.
struct Info {
  std::uint64_t sequence = 0;
  double media_time = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t orientation = 0;  // 1..4
  std::uint32_t surface_id = 0;
  std::uint32_t has_surface = 0;  // 0 or 1
  bool operator==(const Info&) const = default;
};

inline Info info(const simframe::sim_frame& f) {
  return {f.sequence, f.media_time, f.width, f.height, f.orientation, f.surface_id, f.has_surface};
}

}  // namespace morvalix::desktop::sim_view::transport::abi
