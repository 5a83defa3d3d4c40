// The outside services offered as plugins (Supabase, Railway, Context7): for
// each, whether the user connects accounts to it, which agent roles may get
// its MCP server, how an account token is checked against the service's
// management API (owner and reachable resources), and how one bound resource
// becomes the remote MCP server a run receives. Also the small HTTP client
// those checks go through. Nothing here stores anything.
//
// A Catalog is built once at start-up from its endpoints and only read
// afterwards; its functions and the Client may run on any number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::plugins::catalog {

// A 401 or 403, or a GraphQL answer with errors ("plugin token rejected: <first message>").
inline constexpr Sentinel ErrUnauthorized{"plugin token rejected"};
// A transport failure, an unreadable answer or any other status of 300 or more.
inline constexpr Sentinel ErrUnavailable{"plugin service unavailable"};

// Answers are read up to this many bytes; a JSON value that ends later is unreadable.
inline constexpr std::size_t kMaxAnswer = 4u << 20;
// The whole of one call with the default client.
inline constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(20);
// Railway's project listings ask for this many projects.
inline constexpr int kRailwayProjects = 100;

// The five remote endpoints, as base URLs without a trailing "/". The
// defaults are the services' public hosts; tests point them at loopback.
struct Endpoints {
  std::string SupabaseAPI = "https://api.supabase.com";
  std::string RailwayAPI = "https://backboard.railway.com";
  std::string RailwayMCP = "https://mcp.railway.com";
  std::string SupabaseMCP = "https://mcp.supabase.com";
  std::string Context7MCP = "https://mcp.context7.com";
};
// The defaults with the members of a JSON object replaced: "supabase_api",
// "railway_api", "railway_mcp", "supabase_mcp", "context7_mcp", each an
// http or https URL. An empty text gives the defaults; anything else that is
// not such an object is an error.
Result<Endpoints> ParseEndpoints(std::string_view text);

struct Resource {
  std::string ID;
  std::string Name;
  std::string Detail;  // left out of the JSON when empty
  bool operator==(const Resource&) const = default;
};
void write_json(json::Writer& w, const Resource& r);

// What a server function needs of a stored binding.
struct Binding {
  std::string ResourceID;
  std::string ResourceName;
  bool Write = false;
};

struct Server {
  std::string URL;
  std::vector<std::string> Deny;
  std::string Note;
};

// The HTTP client of the checks: one libcurl transfer per call, Bearer token
// and JSON on every request, the answer read through kMaxAnswer.
class Client {
 public:
  std::chrono::milliseconds Timeout = kCallTimeout;

  // Sends the request (body encoded as JSON when given) and decodes the first
  // JSON value of the answer into `out`.
  Result<void> call(const Context& ctx, std::string_view method, const std::string& url, const std::string& token,
                    const std::optional<json::Value>& body, json::Value& out) const;
  // POST {"query"} to a GraphQL endpoint; the answer's "data" goes to `out`.
  Result<void> graphql(const Context& ctx, const std::string& url, const std::string& token,
                       const std::string& query, json::Value& out) const;
};

struct Service {
  std::string ID;
  std::string Name;
  bool Account = false;
  std::vector<std::string> Roles;
  // Absent for a service without accounts.
  std::function<Result<std::string>(const Context&, const Client&, const std::string& token)> Owner;
  std::function<Result<std::vector<Resource>>(const Context&, const Client&, const std::string& token)> Resources;
  std::function<catalog::Server(const Binding&)> Server;

  bool has_role(std::string_view role) const;
};
// {"id","name","account","roles"}: the functions are never written.
void write_json(json::Writer& w, const Service& s);

// The 35 write tools of Railway's MCP server, denied to a read-only binding.
extern const std::vector<std::string> kRailwayWrites;

class Catalog {
 public:
  explicit Catalog(Endpoints e = {});
  // supabase, railway, context7: the order every list shows.
  const std::vector<Service>& All() const { return all_; }
  // The entry whose ID equals `id` exactly.
  const Service* Find(std::string_view id) const;
  const Service& Supabase() const { return all_[0]; }
  const Service& Railway() const { return all_[1]; }
  const Service& Context7() const { return all_[2]; }
  const Endpoints& endpoints() const { return e_; }

 private:
  Endpoints e_;
  std::vector<Service> all_;
};

// "read and write" for a writable binding, "read-only" otherwise.
std::string_view access(bool write);
// The value as a URL query component: a blank is "+", every byte but
// letters, digits and "-_.~" is "%XX".
std::string query_escape(std::string_view s);

}  // namespace morvalix::plugins::catalog
