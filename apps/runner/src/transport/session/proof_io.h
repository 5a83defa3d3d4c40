// The two HTTP operations of the listener's proof, each compiled in an object
// of its own (proof_send.cpp, proof_receive.cpp): as with the WebSocket
// operations (ws.h), their instantiation for a coroutine is most of the
// compile time of whichever object holds them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

namespace morvalix::runner::transport::session {

using ProofRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using ProofParser = boost::beast::http::response_parser<boost::beast::http::string_body>;

// Each completes as http::async_write / http::async_read, with the error it
// ended with instead of an exception.
boost::asio::awaitable<boost::system::error_code> proof_send(boost::beast::tcp_stream& stream,
                                                             const ProofRequest& request);
boost::asio::awaitable<boost::system::error_code> proof_receive(boost::beast::tcp_stream& stream,
                                                                boost::beast::flat_buffer& buffer,
                                                                ProofParser& parser);

}  // namespace morvalix::runner::transport::session
