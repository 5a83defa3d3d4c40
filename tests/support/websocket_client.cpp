// The dialling end of the tests' WebSocket links: the handshake and the
// test thread's writes. The reads are in websocket_client_async.cpp, the
// listening end in websocket.cpp.
#include "tests/support/websocket.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/support/websocket_client_impl.h"

namespace morvalix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

tcp::endpoint endpoint_of(const std::string& addr) {
  const auto colon = addr.rfind(':');
  auto host = addr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

}  // namespace

WsClient::WsClient(const std::string& addr, const std::string& target, const HeaderList& headers)
    : impl_(std::make_unique<Impl>()) {
  auto& ec = impl_->ec;
  impl_->ws.next_layer().connect(endpoint_of(addr), ec);
  if (ec) {
    impl_->closed = true;
    return;
  }
  impl_->ws.read_message_max(std::size_t{64} << 20);
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  impl_->ws.handshake(res, addr, target, ec);
  impl_->status = res.result_int();
  impl_->body = res.body();
  impl_->ok = !ec;
}

WsClient::~WsClient() {
  if (impl_->thread.joinable()) {
    close();
    impl_->thread.join();
  }
}

bool WsClient::ok() const { return impl_->ok; }
int WsClient::status() const { return impl_->status; }
const std::string& WsClient::body() const { return impl_->body; }
bool WsClient::closed() const { return impl_->closed; }
std::uint16_t WsClient::close_code() const { return impl_->ws.reason().code; }
std::string WsClient::error() const { return impl_->ec ? impl_->ec.message() : ""; }

void WsClient::send(const std::string& text) {
  if (impl_->thread.joinable()) {
    asio::post(impl_->io, [impl = impl_.get(), text] {
      impl->outbox.push_back(text);
      if (impl->outbox.size() == 1) impl->write_next();
    });
    return;
  }
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

bool WsClient::try_send(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), impl_->ec);
  return !impl_->ec;
}

void WsClient::close() {
  if (impl_->thread.joinable()) {
    asio::post(impl_->io, [impl = impl_.get()] { impl->drop(); });
    return;
  }
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).close(ec);
}

}  // namespace morvalix::testing
