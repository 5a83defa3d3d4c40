// The handshake method. The program (program.cpp) merges the method groups
// (devices now; application, keyboard, touch, screen and accessibility as
// they come) with it; hello's capabilities are the table's names as built
// at start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tessdrive/src/app/rpc_server.h"

namespace morvalix::tessdrive::app {

inline constexpr int kProtocol = 1;
// Screens leave the helper as shared-memory files passed over a local
// socket, the Linux counterpart of a surface in a Mach message.
inline constexpr std::string_view kSurfaceTransport = "memfd_seqpacket";
// Text is typed as key presses of a US keyboard.
inline constexpr std::string_view kTextEncoding = "us_hid";

// {"capabilities", "pid", "protocol", "surfaceTransport", "textEncoding"};
// accepts no parameters at all.
MethodHandler hello(std::vector<std::string> capabilities);

// `groups` merged with hello, whose capabilities are every name, "hello"
// included, in ascending order.
MethodTable with_hello(MethodTable groups);

}  // namespace morvalix::tessdrive::app
