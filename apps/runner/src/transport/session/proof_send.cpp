/*
 * Writes the proof request and returns failure as a value.
 */
#include "apps/runner/src/transport/session/proof_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

namespace morvalix::runner::transport::session {

namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> proof_send(boost::beast::tcp_stream& stream, const ProofRequest& request) {
  // The request is held by reference, so the caller must keep it alive until this completes.
  auto [ec, n] = co_await boost::beast::http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace morvalix::runner::transport::session
