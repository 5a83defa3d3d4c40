/*
 * Speaks DevTools JSON over one blocking WebSocket. Dial() makes the connected client; Call()
 * numbers a request, sends it and reads through Next() until the reply with that id comes, and
 * Evaluate() and LoadedWithin() build on it. Reading goes through Impl::read(), where the first
 * failed read ends the link for every later one. No lock guards the event queue or the id counter,
 * so one client must not be shared between threads.
 */
#include "server/internal/browser/browsertest/devtools_client.h"

#include <thread>

#include "tests/support/websocket.h"

namespace morvalix::browser::browsertest {

// The link is the tests' own WebSocket client, whose stream code is compiled
// once for every test that speaks WebSocket.
struct DevToolsClient::Impl {
  std::unique_ptr<testing::WsClient> ws;
  bool ended = false;

  // Runs one read for at most `limit`.
  Result<std::string> read(std::chrono::milliseconds limit) {
    if (ended) return fail(Error("devtools client: link ended"));
    auto text = ws->read(limit);
    if (text) return std::move(*text);
    ended = true;
    if (!ws->closed()) {
      // The read is abandoned with the socket: a timed-out link is not used again.
      ws->close();
      // ClosedWithin() compares this exact text to tell a quiet link from a closed one, so change
      // both together.
      return fail(Error("devtools client: nothing within the limit"));
    }
    return fail(Error("devtools client: " + ws->error()));
  }
};

DevToolsClient::DevToolsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevToolsClient::~DevToolsClient() = default;

DevToolsClient::Dialed DevToolsClient::Dial(const std::string& url, const std::string& token,
                                            const std::map<std::string, std::string>& headers) {
  Dialed out;
  const std::string rest = url.substr(url.find("://") + 3);
  const std::string host = rest.substr(0, rest.find('/'));
  const std::string path = rest.substr(host.size());
  testing::HeaderList sent;
  if (!token.empty()) sent.emplace_back("Authorization", "Bearer " + token);
  for (const auto& [k, v] : headers) sent.emplace_back(k, v);
  auto impl = std::make_unique<Impl>();
  impl->ws = std::make_unique<testing::WsClient>(host, path, sent);
  out.status = impl->ws->status();
  out.body = impl->ws->body();
  // Status 101 is thus reported only together with a client; a handshake that got 101 but still
  // failed counts as 0.
  if (!impl->ws->ok() && out.status == 101) out.status = 0;
  if (impl->ws->ok()) out.client = std::unique_ptr<DevToolsClient>(new DevToolsClient(std::move(impl)));
  return out;
}

Result<void> DevToolsClient::Send(const std::string& text) {
  if (!impl_->ws->try_send(text)) return fail(Error("devtools client: " + impl_->ws->error()));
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
  // One deadline covers the whole wait, so events do not extend it: with a limit of 15 s and an
  // event after 10 s, the next read gets at most 5 s.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(Error("devtools client: no reply to " + method));
    auto m = Next(left);
    if (!m) return fail(m.error());
    // A reply that carries "error" is returned like any other, so callers must look inside. A
    // message with a different id, such as a late reply to an earlier call, is dropped.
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
  // dump() makes the url a quoted and escaped script string. The comparison is exact, so the url
  // must be spelled as the browser reports it, including the final slash after a bare host.
  const std::string check = "document.readyState === 'complete' && location.href === " + json::Value(url).dump();
  while (std::chrono::steady_clock::now() < until) {
    auto v = Evaluate(session, check);
    // A failed evaluation counts as not loaded yet, since a navigation can replace the script
    // context while the check runs.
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
    // Messages read here are discarded and do not reach events_.
    auto text = impl_->read(left);
    if (!text) return text.error().message() != "devtools client: nothing within the limit";
  }
}

}  // namespace morvalix::browser::browsertest
