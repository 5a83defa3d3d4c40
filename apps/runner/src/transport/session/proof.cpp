#include "apps/runner/src/transport/session/proof.h"

#include "apps/runner/src/transport/session/proof_io.h"
#include "common/json/json.h"
#include "common/linkproof/linkproof.h"

namespace morvalix::runner::transport::session {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// The most a proof answer may hold; it is one short JSON object.
constexpr std::uint64_t kProofAnswerLimit = 4096;

}  // namespace

asio::awaitable<std::optional<std::string>> check_listener(beast::tcp_stream& stream, const config::Connection& conn,
                                                           boost::system::error_code& ec) {
  namespace http = beast::http;
  auto nonce = linkproof::new_nonce();
  if (!nonce) co_return "websocket: " + nonce.error().message();
  ProofRequest req{http::verb::get,
                   std::string(linkproof::kPath) + "?" + std::string(linkproof::kNonceParam) + "=" + *nonce, 11};
  req.set(http::field::host, conn.addr);
  req.keep_alive(true);
  ec = co_await proof_send(stream, req);
  if (ec) co_return std::nullopt;
  beast::flat_buffer buf;
  ProofParser parser;
  parser.body_limit(kProofAnswerLimit);
  parser.header_limit(static_cast<std::uint32_t>(kProofAnswerLimit));
  ec = co_await proof_receive(stream, buf, parser);
  if (ec) co_return std::nullopt;
  const auto& res = parser.get();
  const std::string refused = "websocket: the listener did not prove it holds the connection file's token";
  if (res.result() != http::status::ok) co_return refused + " (status " + std::to_string(res.result_int()) + ")";
  const auto body = json::Value::parse(res.body(), nullptr, false);
  const auto proof = body.is_object() ? body.find("proof") : body.end();
  if (!body.is_object() || proof == body.end() || !proof->is_string() ||
      !linkproof::check(conn.token, *nonce, proof->get<std::string>())) {
    co_return refused;
  }
  // The upgrade must follow on this very connection: a listener that closes
  // it, or says more than it was asked, is not the server that proved itself.
  if (!res.keep_alive() || buf.size() != 0) co_return refused + " (connection not kept)";
  co_return std::nullopt;
}

}  // namespace morvalix::runner::transport::session
