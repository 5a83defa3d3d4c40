/*
 * Decides whether one received message is an acceptable frame from the helper and, if not, which
 * check failed first. parse() copies the bytes into a SurfaceFrame, goes through the checks in a
 * fixed order, and leaves the descriptor words to descriptor(), whose answer becomes
 * Parsed::surface. Nothing is kept between calls, so rules that span frames, such as a rising
 * sequence, are left to the receiver.
 */
#include "apps/desktop/src/sim_view/transport/protocol.h"

#include <cmath>
#include <cstring>

namespace morvalix::desktop::sim_view::transport::protocol {

std::string_view name(Rejected r) {
  switch (r) {
    case Rejected::Size: return "Size";
    case Rejected::Trailer: return "Trailer";
    case Rejected::Pid: return "Pid";
    case Rejected::Version: return "Version";
    case Rejected::MessageId: return "MessageId";
    case Rejected::Descriptor: return "Descriptor";
    case Rejected::Metadata: return "Metadata";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // about an enumerator left out.
  return "Metadata";
}

std::expected<Parsed, Rejected> parse(const Message& m, pid_t helper_pid, uid_t user) {
  if (m.bytes.size() != abi::kMessageSize || m.truncated) return std::unexpected(Rejected::Size);
  simframe::SurfaceFrame f;
  // The size check above must come first, as the copy reads a whole frame. Copying also avoids any
  // demand on the buffer's alignment.
  std::memcpy(&f, m.bytes.data(), sizeof f);
  if (f.size != abi::kMessageSize) return std::unexpected(Rejected::Size);
  if (m.control_truncated || m.credentials == nullptr) return std::unexpected(Rejected::Trailer);
  // A pid the kernel could not name in this namespace reads as 0, which no
  // helper has.
  if (helper_pid <= 0 || m.credentials->pid != helper_pid || m.credentials->uid != user) {
    return std::unexpected(Rejected::Pid);
  }
  if (f.id != abi::kMessageID) return std::unexpected(Rejected::MessageId);
  if (f.version != abi::kVersion) return std::unexpected(Rejected::Version);
  const abi::Info info = abi::info(f.frame);
  // -0 is not below 0: a clock at its start passes.
  if (info.width == 0 || info.height == 0 || info.surface_id == 0 || info.orientation < 1 || info.orientation > 4 ||
      !std::isfinite(info.media_time) || info.media_time < 0 || info.has_surface > 1) {
    return std::unexpected(Rejected::Metadata);
  }
  // has_surface is 0 or 1 by now, so comparing with 1 loses no case.
  auto surface = descriptor(f, info.has_surface == 1, m.files);
  if (!surface) return std::unexpected(surface.error());
  return Parsed{info, *surface};
}

std::expected<bool, Rejected> descriptor(const simframe::SurfaceFrame& m, bool announced, std::size_t files) {
  const bool complex = (m.bits & abi::kComplex) != 0;
  if (announced) {
    if (complex && m.descriptor_count == 1 && m.type == abi::kPortDescriptor && m.port_name != 0 &&
        m.disposition == abi::kSendRight && files == 1) {
      return true;
    }
    return std::unexpected(Rejected::Descriptor);
  }
  // No surface is announced, so a stray file is refused too: has_surface 0 with files 1 gives
  // Descriptor.
  if (!complex && m.descriptor_count == 0 && m.port_name == 0 && files == 0) return false;
  return std::unexpected(Rejected::Descriptor);
}

}  // namespace morvalix::desktop::sim_view::transport::protocol
