// The plugin MCP relay: a run never sees an account token. Wrap gives each
// plugin with a token a local route "/plugins/mcp/<32 hex>" under the
// server's own address and hands the run its own token instead; ServeHTTP
// checks that token on every request and forwards the request to the remote
// server with the account token put in, streaming the answer back as it
// arrives.
//
// Lock: mu_ guards the route map. Wrap holds it while it prunes (calling
// `alive`) and adds; ServeHTTP only while it looks a route up, and calls
// `alive` and the remote server without it. `alive` must be safe from any
// thread and must not call back into the relay. Handlers run on the HTTP
// layer's handler threads, so the blocking libcurl transfer runs there,
// never on a network thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/run_start.h"
#include "server/internal/curlutil/curlutil.h"
#include "server/internal/httpapi/http/http.h"

namespace morvalix::plugins {

// The route pattern on the root table.
inline constexpr std::string_view kRelayPattern = "/plugins/mcp/{id}";
inline constexpr std::string_view kRelayPath = "/plugins/mcp/";
// MCP requests are small JSON-RPC bodies.
inline constexpr std::size_t kMaxRelayBody = 4u << 20;

class Relay {
 public:
  // `base`: "http://" and the API listener's address (one trailing "/" is
  // dropped). `alive`: true while a run token names a run the registry holds.
  Relay(std::string base, std::function<bool(std::string_view)> alive);

  // A copy of the list in which every plugin with a token points at a new
  // route of this run and carries the run token; plugins without a token
  // (Context7) and every plugin of an empty run token pass unchanged. First
  // drops the routes of runs that are no longer alive.
  std::vector<contract::RunPlugin> Wrap(const std::string& run_token, const std::vector<contract::RunPlugin>& list);

  // The handler of kRelayPattern: 403 "forbidden" for an Origin header or a
  // query; 401 "unauthorized" unless the route exists, the bearer is its run
  // token and that run is alive; 502 "bad gateway" for a target that is no
  // URL or a remote that cannot be reached; else the remote's answer.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // The same refusals on the head alone, before a byte of the body is read
  // (a network thread: the lookups are in memory); a caller that passes is
  // marked authorised and may send up to kMaxRelayBody.
  std::optional<std::size_t> CheckHead(http::ResponseWriter& w, http::Request& r) const;

  std::size_t routes() const;

 private:
  struct Route {
    // The TargetURL, made once as the route is added (empty: never forwarded).
    std::string target;
    std::string token;  // the account's
    std::string run;
  };

  // The route a request may use, or nothing once a refusal is written.
  std::optional<Route> admit(http::ResponseWriter& w, const http::Request& r) const;

  std::string base_;
  std::function<bool(std::string_view)> alive_;
  mutable std::mutex mu_;
  std::map<std::string, Route, std::less<>> paths_;
  // Idle transfers keep their connections to the remote servers.
  curlutil::HandlePool pool_;
};

// 32 lowercase hexadecimal characters of 16 random bytes.
std::string routeID();

// The target as it is forwarded to: its scheme, host, port, path and query,
// without user, password and fragment; empty when it is not an http or https
// URL with a host.
std::string TargetURL(const std::string& target);

// Forwards the request to `url` (a TargetURL; empty: 502 at once) with
// "Authorization: Bearer <token>", without "Cookie", "Host" and the
// hop-by-hop fields; writes the status and headers, then every received
// chunk, flushed at once. 502 "bad gateway" when nothing came back.
void Forward(curlutil::HandlePool& pool, http::ResponseWriter& w, const http::Request& r, const std::string& url,
             const std::string& token);

}  // namespace morvalix::plugins
