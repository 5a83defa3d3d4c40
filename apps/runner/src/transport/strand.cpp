/*
 * Makes a new strand on each call, first looking inside the type-erased executor for an
 * io_context's own to build on.
 */
#include "apps/runner/src/transport/strand.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace morvalix::runner::transport {

boost::asio::any_io_executor own_strand(const boost::asio::any_io_executor& ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(ex);
}

}  // namespace morvalix::runner::transport
