// What a hijacked connection carries, for the network-layer packages that
// speak another protocol on it (the runner link, the native browser host):
// the socket, the bytes already read past the request, the request itself
// (a WebSocket handshake answers it) and a stop token that ends when the
// server shuts down. Only those packages include this header.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <stop_token>

#include "server/internal/httpapi/http/http.h"

namespace morvalix::httpserver {

// Keep this object for as long as the link lives: the server reaches its
// stop source only through it.
struct HijackedConnection final : http::Hijacked {
  HijackedConnection(boost::beast::tcp_stream s, boost::beast::flat_buffer b,
                     boost::beast::http::request<boost::beast::http::string_body> r,
                     std::shared_ptr<std::stop_source> src)
      : stream(std::move(s)),
        buffer(std::move(b)),
        request(std::move(r)),
        stop(src->get_token()),
        stop_source_(std::move(src)) {}
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> request;
  std::stop_token stop;

 private:
  std::shared_ptr<std::stop_source> stop_source_;
};

}  // namespace morvalix::httpserver
