// The network side of the package: the only file that sees Asio and Beast.
#pragma once

#include <memory>

#include "server/internal/browser/nativehost/nativehost.h"

namespace morvalix::browser::nativehost {

// Takes over a hijacked connection of the route: upgrade, handshake and the
// peer's reader and writer, on the connection's own executor.
void serve_socket(std::unique_ptr<http::Hijacked> taken, std::weak_ptr<Service> service);

}  // namespace morvalix::browser::nativehost
