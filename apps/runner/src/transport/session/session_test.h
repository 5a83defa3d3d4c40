// The server's side of the runner link for the session tests: a blocking
// WebSocket listener (tests/support) on a thread of the test's, which proves
// itself as the real server does and then speaks welcome, acks and
// deliveries, while the runner's real link code runs on its own io_context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runner/src/config/config.h"
#include "common/linkproof/linkproof.h"
#include "tests/support/websocket.h"

namespace morvalix::runner::transport::session::scripted {

using json = nlohmann::json;
inline const std::string kToken(64, 'a');

// How a scripted listener answers the runner's request for proof.
enum class Proof { honest, wrong, missing, closes };

// Answers one proof request as asked; false when the connection is over.
inline bool answer_proof(morvalix::testing::WsConn& conn, const morvalix::testing::WsRequest& req, Proof how,
                         const std::string& token) {
  const auto eq = req.target.find("nonce=");
  const std::string nonce = eq == std::string::npos ? "" : req.target.substr(eq + 6);
  switch (how) {
    case Proof::honest:
    case Proof::closes:
      return conn.respond(200, json{{"proof", linkproof::prove(token, nonce)}}.dump(), how != Proof::closes) &&
             how != Proof::closes;
    case Proof::wrong:
      return conn.respond(200, json{{"proof", linkproof::prove(token + "x", nonce)}}.dump());
    case Proof::missing:
      return conn.respond(404, "404 page not found\n");
  }
  return false;
}

// The server's end of one connection, blocking, every read bounded by 5 s.
// It first proves itself as the real server does, then takes the upgrade.
class Peer {
 public:
  explicit Peer(std::unique_ptr<morvalix::testing::WsConn> conn) : ws_(std::move(conn)) {
    auto req = ws_->read_request();
    if (req && req->target.starts_with(std::string(linkproof::kPath) + "?")) {
      answer_proof(*ws_, *req, Proof::honest, kToken);
      req = ws_->read_request();
    }
    if (!req) return;
    auth = req->header("Authorization");
    target = req->target;
    ws_->accept();
  }
  // The next text message as JSON; null when the link ended or timed out.
  json read() {
    auto text = ws_->read();
    if (!text) return nullptr;
    return json::parse(*text);
  }
  // Reads until a message of the kind arrives (others are kept in seen).
  json read_kind(const std::string& kind) {
    while (true) {
      auto m = read();
      if (m.is_null()) return m;
      seen.push_back(m);
      if (m.value("kind", "") == kind) return m;
    }
  }
  // Reads events until the run's terminal one; returns them.
  std::vector<json> events_until_terminal(const std::string& run_id) {
    std::vector<json> out;
    while (true) {
      auto m = read();
      if (m.is_null()) return out;
      seen.push_back(m);
      if (m.value("kind", "") != "event" || m["event"]["run_id"] != run_id) continue;
      out.push_back(m);
      const std::string type = m["event"]["type"];
      if (type == "run.completed" || type == "run.cancelled" || type == "run.failed") return out;
    }
  }
  void write(const std::string& text) { ws_->write(text); }
  void welcome(const std::string& instance, bool resumed, std::uint64_t acked) {
    write(json{{"kind", "welcome"}, {"instance_id", instance}, {"resumed", resumed}, {"acked_tseq", acked}}.dump());
  }
  void ack(std::uint64_t upto) { write(json{{"kind", "ack"}, {"upto", upto}}.dump()); }
  void ping() { ws_->ping(); }
  void cut() { ws_->cut(); }

  std::string auth;
  std::string target;
  std::vector<json> seen;

 private:
  std::unique_ptr<morvalix::testing::WsConn> ws_;  // no permessage-deflate, as the server
};

class ScriptedServer {
 public:
  std::string addr() const { return listener_.addr(); }
  std::unique_ptr<Peer> accept() { return std::make_unique<Peer>(listener_.accept()); }

 private:
  morvalix::testing::WsListener listener_;
};

inline std::string cancel(const std::string& cid, const std::string& run_id) {
  return json{{"cid", cid}, {"kind", "run.cancel"}, {"run_id", run_id}}.dump();
}

// Short backoffs, so a test that drops the link sees the next attempt soon.
inline config::LinkSettings fast() {
  config::LinkSettings s;
  s.backoff_first = std::chrono::milliseconds(50);
  s.backoff_max = std::chrono::milliseconds(200);
  return s;
}

}  // namespace morvalix::runner::transport::session::scripted
