// The io_context under a Network, for the other protocol servers that run
// on the network's threads (the vault proxy). Apart from server.h so that
// its many includers stay free of Asio.
#pragma once

#include <boost/asio/io_context.hpp>

#include "server/internal/httpapi/server/server.h"

namespace morvalix::httpserver {

boost::asio::io_context& io_of(Network& net);
// The io_context that feeds handed-over streams, on a thread of its own.
boost::asio::io_context& streams_io_of(Network& net);

}  // namespace morvalix::httpserver
