#include "server/internal/browser/browsertest/devtools_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

namespace morvalix::browser::browsertest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct DevToolsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket, false> ws{io};
  beast::flat_buffer buf;
  bool ended = false;

  // Runs one read for at most `limit`.
  Result<std::string> read(std::chrono::milliseconds limit) {
    if (ended) return fail(Error("devtools client: link ended"));
    beast::error_code got;
    bool done = false;
    ws.async_read(buf, [&](beast::error_code ec, std::size_t) {
      got = ec;
      done = true;
    });
    io.restart();
    io.run_for(limit);
    if (!done) {
      // The read is abandoned with the socket: a timed-out link is not used again.
      beast::error_code ignored;
      ws.next_layer().close(ignored);
      io.restart();
      io.run();
      ended = true;
      return fail(Error("devtools client: nothing within the limit"));
    }
    if (got) {
      ended = true;
      return fail(Error("devtools client: " + got.message()));
    }
    std::string text = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    return text;
  }
};

DevToolsClient::DevToolsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevToolsClient::~DevToolsClient() {
  beast::error_code ignored;
  impl_->ws.next_layer().close(ignored);
}

DevToolsClient::Dialed DevToolsClient::Dial(const std::string& url, const std::string& token,
                                            const std::map<std::string, std::string>& headers) {
  Dialed out;
  const std::string rest = url.substr(url.find("://") + 3);
  const std::string host = rest.substr(0, rest.find('/'));
  const std::string path = rest.substr(host.size());
  const auto colon = host.rfind(':');
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->ws.next_layer().connect(
      tcp::endpoint(asio::ip::make_address(host.substr(0, colon)),
                    static_cast<unsigned short>(std::stoi(host.substr(colon + 1)))),
      ec);
  if (ec) return out;
  impl->ws.read_message_max(std::size_t{64} << 20);
  impl->ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    if (!token.empty()) req.set(beast::http::field::authorization, "Bearer " + token);
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  impl->ws.handshake(res, host, path, ec);
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  if (ec && out.status == 101) out.status = 0;
  if (!ec) out.client = std::unique_ptr<DevToolsClient>(new DevToolsClient(std::move(impl)));
  return out;
}

Result<void> DevToolsClient::Send(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  if (ec) return fail(Error("devtools client: " + ec.message()));
  return {};
}

Result<json::Value> DevToolsClient::Next(std::chrono::milliseconds limit) {
  auto text = impl_->read(limit);
  if (!text) return fail(text.error());
  auto v = json::Value::parse(*text, nullptr, false);
  if (v.is_discarded()) return fail(Error("devtools client: unreadable message"));
  return v;
}

Result<json::Value> DevToolsClient::Call(const std::string& method, json::Value params, const std::string& session,
                                         std::chrono::milliseconds limit) {
  const long long id = ++next_id_;
  json::Value msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) msg["sessionId"] = session;
  if (auto sent = Send(msg.dump()); !sent) return fail(sent.error());
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(Error("devtools client: no reply to " + method));
    auto m = Next(left);
    if (!m) return fail(m.error());
    if (m->contains("id") && (*m)["id"] == id) return *m;
    if (!m->contains("id")) events_.push_back(std::move(*m));
  }
}

Result<json::Value> DevToolsClient::Evaluate(const std::string& session, const std::string& expression,
                                             bool by_value) {
  auto r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", by_value}}, session);
  if (!r) return fail(r.error());
  if (!r->contains("result") || !(*r)["result"].contains("result")) {
    return fail(Error("devtools client: evaluate: " + r->dump()));
  }
  return (*r)["result"]["result"];
}

bool DevToolsClient::LoadedWithin(const std::string& session, const std::string& url,
                                  std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::string check = "document.readyState === 'complete' && location.href === " + json::Value(url).dump();
  while (std::chrono::steady_clock::now() < until) {
    auto v = Evaluate(session, check);
    if (v && v->value("value", false)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool DevToolsClient::ClosedWithin(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto text = impl_->read(left);
    if (!text) return text.error().message() != "devtools client: nothing within the limit";
  }
}

}  // namespace morvalix::browser::browsertest
