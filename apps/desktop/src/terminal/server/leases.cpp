/*
 * Opens and deletes terminal sessions over HTTP and remembers which session belongs to which
 * terminal. Opening posts the request, turns the answer into a grant and records its session id;
 * revoking takes that id out of the table and sends the delete.
 */
#include "apps/desktop/src/terminal/server/leases.h"

#include "apps/desktop/src/connection/connection.h"
#include "apps/desktop/src/lifecycle/health/health.h"

namespace morvalix::desktop::terminal::server {

namespace {

// The contains test must come first: operator[] on a const json requires the key to exist.
bool text(const nlohmann::json& j, const char* name) { return j.contains(name) && j[name].is_string(); }

}  // namespace

Result<agents::Grant> decode_access(const nlohmann::json& a, const std::string& addr) {
  if (!a.is_object() || !text(a, "mcp_url") || !text(a, "token") || !text(a, "session_id")) {
    return fail(Error("the server's terminal session answer is not an access record").also(ErrNetwork));
  }
  agents::Grant g;
  g.mcp_url = a["mcp_url"].get<std::string>();
  g.token = a["token"].get<std::string>();
  g.session_id = a["session_id"].get<std::string>();
  // An empty session id could not be put into the delete path later, so it is refused like a
  // missing one.
  if (g.token.empty() || g.session_id.empty()) {
    return fail(Error("the server's terminal session answer is not an access record").also(ErrNetwork));
  }
  if (a.contains("browser") && a["browser"].is_object()) {
    const auto& b = a["browser"];
    // The browser fields are optional and are set as a pair; if either is absent, both keep their
    // defaults and the grant still succeeds.
    if (text(b, "cdp") && text(b, "token")) {
      g.browser_cdp = b["cdp"].get<std::string>();
      g.browser_token = b["token"].get<std::string>();
    }
  }
  g.hook_url = "http://" + addr + "/v1/terminal-hook";
  return g;
}

Result<agents::Grant> ServerLeases::open(const LeaseRequest& r) {
  // Read before the request because the address is needed for the hook URL; without it no session
  // is opened.
  auto conn = connection::read();
  if (!conn) return fail(conn.error());
  nlohmann::json body = {{"project_id", r.project_id}, {"cli", r.cli}, {"terminal_id", r.terminal_id}};
  auto answer = lifecycle::health::send("POST", "/v1/terminal-sessions", body);
  if (!answer) return fail(answer.error().also(ErrNetwork));
  auto grant = decode_access(*answer, conn->addr);
  if (!grant) return fail(grant.error());
  std::lock_guard lock(mu_);
  sessions_[r.terminal_id] = grant->session_id;
  return grant;
}

Result<void> ServerLeases::revoke(const std::string& terminal_id) {
  std::string session;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(terminal_id);
    // A terminal with no recorded session counts as already revoked, so a repeated call succeeds
    // without a request.
    if (it == sessions_.end()) return {};
    session = std::move(it->second);
    // Erasing under the lock means that of two concurrent calls for one terminal only one sends
    // the delete.
    sessions_.erase(it);
  }
  auto r = lifecycle::health::send("DELETE", "/v1/terminal-sessions/" + session, nullptr);
  if (!r) return fail(r.error().wrap("delete terminal session " + session));
  return {};
}

}  // namespace morvalix::desktop::terminal::server
