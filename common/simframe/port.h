// Service names and frame messages over local sockets, in place of the
// bootstrap server and Mach ports. A receiver checks a name in: its
// SOCK_SEQPACKET socket is bound in the user's private folder under a hash of
// the name. A sender looks the name up (connects) and sends 88-byte frames,
// the surface's file riding along in SCM_RIGHTS when it is new to the
// receiver. The kernel's SCM_CREDENTIALS stand in for the audit trailer: the
// receiver checks the sender's pid and uid on every message.
//
// A port is a descriptor number (never 0). Results are Mach's codes, so
// callers tell a full queue from a gone receiver the way they would there.
// The functions may be called from any thread; one port is received on by
// one thread at a time, and destroyed only after that thread has returned
// from sim_receive. The only state is the list of connections each receive
// port has accepted, under one mutex.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/simframe/frame.h"
#include "common/simframe/surface.h"

namespace morvalix::simframe {

using kern_return_t = int;

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr kern_return_t KERN_FAILURE = 5;
inline constexpr kern_return_t KERN_INVALID_NAME = 15;
inline constexpr kern_return_t KERN_INVALID_RIGHT = 17;
inline constexpr kern_return_t MACH_SEND_INVALID_DEST = 0x10000003;
inline constexpr kern_return_t MACH_SEND_TIMED_OUT = 0x10000004;
inline constexpr kern_return_t MACH_RCV_INVALID_NAME = 0x10004002;
inline constexpr kern_return_t MACH_RCV_TIMED_OUT = 0x10004003;
inline constexpr kern_return_t BOOTSTRAP_NOT_PRIVILEGED = 1100;
inline constexpr kern_return_t BOOTSTRAP_UNKNOWN_SERVICE = 1102;
inline constexpr kern_return_t BOOTSTRAP_SERVICE_ACTIVE = 1103;

// A bootstrap name holds at most 127 bytes and its NUL.
inline constexpr std::size_t kMaxServiceName = 127;
inline constexpr auto kSurfaceSendTimeout = std::chrono::milliseconds(100);
inline constexpr auto kReceiveTimeout = std::chrono::milliseconds(1000);
inline constexpr int kListenBacklog = 8;

// The error of a socket folder that is a link, not the user's, or open to
// group or others.
inline constexpr Sentinel ErrUnsafeFolder{"socket folder not private"};

// "$XDG_RUNTIME_DIR/morvalix-sim", else "morvalix-sim-<uid>" in the system
// temporary folder; made 0700 when absent and checked either way.
Result<std::filesystem::path> socket_folder();
// The folder plus the first 32 hex digits of SHA-256(name).
Result<std::filesystem::path> socket_path(std::string_view name);

// The seconds of CLOCK_MONOTONIC, the media clock of frames.
double media_time();

// Binds and listens under `name`. A leftover file whose socket refuses
// connections is replaced; a live one gives BOOTSTRAP_SERVICE_ACTIVE.
kern_return_t sim_checkin(const char* name, std::uint32_t* port);
// Connects to `name`: BOOTSTRAP_UNKNOWN_SERVICE when nobody listens there.
kern_return_t sim_lookup(const char* name, std::uint32_t* port);
// Closes a looked-up port; KERN_INVALID_RIGHT for a checked-in one.
kern_return_t sim_release_port(std::uint32_t port);
// Closes a checked-in port with every connection it accepted and removes its file.
kern_return_t sim_destroy_port(std::uint32_t port);
// One frame to `destination`; `surface` travels when given. Without a
// surface a full queue gives MACH_SEND_TIMED_OUT at once, with one after
// kSurfaceSendTimeout; a receiver that has gone gives MACH_SEND_INVALID_DEST.
kern_return_t sim_send(std::uint32_t destination, const Surface* surface, const sim_frame& frame);
// Waits up to kReceiveTimeout for one frame from process `pid` (of this
// user) on a checked-in port, accepting new senders on the way. The
// surface when the message carries one; `status` says why there is none:
// MACH_RCV_TIMED_OUT, KERN_INVALID_ARGUMENT for a refused message (its
// files closed), KERN_FAILURE for a file that is no surface.
std::shared_ptr<Surface> sim_receive(std::uint32_t port, pid_t pid, sim_frame* frame, kern_return_t* status);

}  // namespace morvalix::simframe
