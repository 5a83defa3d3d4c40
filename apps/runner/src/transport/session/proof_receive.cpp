/*
 * Reads the listener's HTTP answer into the caller's parser and returns failure as a value.
 */
#include "apps/runner/src/transport/session/proof_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

namespace morvalix::runner::transport::session {

namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> proof_receive(boost::beast::tcp_stream& stream,
                                                         boost::beast::flat_buffer& buffer, ProofParser& parser) {
  // Bytes read beyond the answer stay in buffer, which check_listener() relies on to detect extra
  // data.
  auto [ec, n] = co_await boost::beast::http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace morvalix::runner::transport::session
