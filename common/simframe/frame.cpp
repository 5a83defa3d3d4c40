#include "common/simframe/frame.h"

#include <cstring>

namespace morvalix::simframe {

bool is_complex(const SurfaceFrame& m) { return (m.bits & kBitsComplex) != 0; }

SurfaceFrame make_frame(std::uint32_t destination, bool with_surface, const sim_frame& frame) {
  SurfaceFrame m;
  m.bits = with_surface ? (kBitsComplex | kBitsPlain) : kBitsPlain;
  m.size = kFrameSize;
  m.remote_port = destination;
  m.id = kFrameID;
  m.descriptor_count = with_surface ? 1 : 0;
  m.port_name = with_surface ? kFilePortName : 0;
  m.disposition = kMoveSend;
  m.type = kPortDescriptor;
  m.version = kFrameVersion;
  m.frame = frame;
  m.frame.has_surface = with_surface ? 1 : 0;
  m.frame.reserved = 0;
  return m;
}

std::array<std::byte, kFrameSize> bytes(const SurfaceFrame& m) {
  std::array<std::byte, kFrameSize> out;
  std::memcpy(out.data(), &m, kFrameSize);
  return out;
}

}  // namespace morvalix::simframe
