// The checks of one received frame message, in the order they are made:
// its size, the kernel's credentials, the sender, the message id, the
// version, the metadata and the files against the descriptor words. Pure
// functions of what the kernel handed over; any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "apps/desktop/src/sim_view/transport/abi.h"

namespace morvalix::desktop::sim_view::transport::protocol {

// Why a message was dropped. name() gives the names the view's log prints.
enum class Rejected {
  Size,        // not exactly 88 bytes, or a header that says otherwise
  Trailer,     // the kernel's credentials missing or cut
  Pid,         // not from the helper (its pid and the user), or no helper named
  Version,     // version not 1
  MessageId,   // not the frame message's id
  Descriptor,  // files, complex bit, count, name or disposition against has_surface
  Metadata,    // a field out of range, or a frame that breaks continuity
};

std::string_view name(Rejected r);

// One message as recvmsg gave it.
struct Message {
  std::span<const std::byte> bytes;    // what was read, at most the buffer
  bool truncated = false;              // MSG_TRUNC: the message was longer than the buffer
  bool control_truncated = false;      // MSG_CTRUNC
  const ucred* credentials = nullptr;  // SCM_CREDENTIALS when it came whole
  std::size_t files = 0;               // files that came in SCM_RIGHTS
};

struct Parsed {
  abi::Info info;
  bool surface = false;  // the message's one file is the surface
};

// The message's metadata, when every check passes for a message from
// process `helper_pid` of user `user`. Files stay the caller's either way.
std::expected<Parsed, Rejected> parse(const Message& m, pid_t helper_pid, uid_t user);

// Whether the message carries a surface: with one announced, the complex bit,
// one port descriptor holding a name and a send right, and exactly one file;
// without, none of those and no file. The descriptor's last eight bytes are
// not read then.
std::expected<bool, Rejected> descriptor(const simframe::SurfaceFrame& m, bool announced, std::size_t files);

}  // namespace morvalix::desktop::sim_view::transport::protocol
