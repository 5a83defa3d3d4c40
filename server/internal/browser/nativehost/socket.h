// The network side of the package: the only file that sees Asio and Beast.
#pragma once

#include <memory>

#include "server/internal/browser/nativehost/nativehost.h"

namespace morvalix::browser::nativehost {

// The loop the desktops' sockets run on, one thread of its own, and a
// second that wakes their callers in bursts (`Waker`).
struct SocketLoop;
// Throws std::system_error when no thread can be started.
std::shared_ptr<SocketLoop> start_loop();
// Shuts every socket on the loop and joins its thread once their coroutines
// ended (from the loop's own thread it lets the thread go instead). Later
// sockets stay on the connection's own executor. Idempotent.
void stop_loop(SocketLoop& loop);

// Takes over a hijacked connection of the route: upgrade, handshake and the
// peer's reader and writer, on the loop (or, with none or a stopped one, on
// the connection's own executor).
void serve_socket(std::unique_ptr<http::Hijacked> taken, std::weak_ptr<Service> service,
                  const std::shared_ptr<SocketLoop>& loop);

}  // namespace morvalix::browser::nativehost
