/*
 * Turns answers of the Supabase and Railway management APIs into owner names and resource lists,
 * and turns a binding into an MCP URL, a deny list and a note. The Catalog constructor stores
 * these helpers as std::function members of each Service, bound to a copy of the base URL they
 * need. Requests go through the Client passed in; text_of, list_of and member then decide what
 * counts as missing and what as unreadable. The first failure ends a check, so no partial list is
 * returned. Railway resource IDs are composed in railway_projects and split again in
 * railway_server, so the two must agree on the format.
 */
#include "server/internal/plugins/catalog/catalog.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text/text.h"

namespace morvalix::plugins::catalog {

namespace {

// Copied into each Service by the Catalog constructor, so a Catalog must not be built before this
// file's namespace-scope vectors are initialized.
const std::vector<std::string> kAccountRoles = {"lead", "developer", "qa", "custom"};
const std::vector<std::string> kContext7Roles = {"lead", "developer", "qa", "custom", "reviewer"};

constexpr std::string_view kContext7Note =
    "Context7: current library documentation; call resolve-library-id, then query-docs, before relying on an API "
    "from memory.";

// Puts the sentinel's text in front and attaches the sentinel itself, so callers can test with
// is(ErrUnavailable) while people read, for example, "plugin service unavailable: name is not a
// string".
Error unreadable(std::string_view why) {
  return Error(fmt::format("{}: {}", ErrUnavailable.text, why)).also(ErrUnavailable);
}

// The text member, "" when absent or null; a member of another type makes
// the answer unreadable.
Result<std::string> text_of(const json::Value& obj, const char* key) {
  // A null object fails here too, unlike in list_of, so callers that accept a null parent must
  // replace it first.
  if (!obj.is_object()) return fail(unreadable("answer is not an object"));
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(unreadable(fmt::format("{} is not a string", key)));
  return it->get<std::string>();
}

// The list member (or the value itself with key null), empty when absent or null.
Result<std::vector<json::Value>> list_of(const json::Value& v, const char* key) {
  const json::Value* at = &v;
  if (key) {
    // A null parent counts as an empty list, which lets callers chain member() into list_of()
    // without checking each level.
    if (v.is_null()) return std::vector<json::Value>{};
    if (!v.is_object()) return fail(unreadable("answer is not an object"));
    auto it = v.find(key);
    if (it == v.end()) return std::vector<json::Value>{};
    at = &*it;
  }
  if (at->is_null()) return std::vector<json::Value>{};
  if (!at->is_array()) return fail(unreadable(fmt::format("{} is not a list", key ? key : "answer")));
  // The elements are copied out, so the list stays valid after the parsed answer is changed or
  // destroyed.
  return at->get<std::vector<json::Value>>();
}

// Never fails: a missing key or a non-object gives a shared null, so lookups can be nested. The
// result otherwise refers into `v`, so it must not outlive `v` or be used after `v` is reassigned.
const json::Value& member(const json::Value& v, const char* key) {
  static const json::Value null;
  if (!v.is_object()) return null;
  auto it = v.find(key);
  return it == v.end() ? null : *it;
}

// ---- Supabase ----

Result<std::string> supabase_owner(const std::string& api, const Context& ctx, const Client& c,
                                   const std::string& token) {
  json::Value answer;
  if (auto r = c.call(ctx, "GET", api + "/v1/organizations", token, std::nullopt, answer); !r) return fail(r.error());
  auto orgs = list_of(answer, nullptr);
  if (!orgs) return fail(orgs.error());
  std::vector<std::string> names;
  // One entry that is not an object, or whose name is not a string, fails the whole check instead
  // of being skipped.
  for (const auto& o : *orgs) {
    auto n = text_of(o, "name");
    if (!n) return fail(n.error());
    names.push_back(std::move(*n));
  }
  return text::join(names, ", ");
}

Result<std::vector<Resource>> supabase_resources(const std::string& api, const Context& ctx, const Client& c,
                                                 const std::string& token) {
  json::Value answer;
  if (auto r = c.call(ctx, "GET", api + "/v1/projects", token, std::nullopt, answer); !r) return fail(r.error());
  auto projects = list_of(answer, nullptr);
  if (!projects) return fail(projects.error());
  std::vector<Resource> out;
  for (const auto& p : *projects) {
    auto ref = text_of(p, "ref");
    auto name = text_of(p, "name");
    auto region = text_of(p, "region");
    if (!ref) return fail(ref.error());
    if (!name) return fail(name.error());
    if (!region) return fail(region.error());
    // A project without a region gets an empty Detail, which write_json then leaves out.
    out.push_back(Resource{.ID = *ref, .Name = *name, .Detail = *region});
  }
  return out;
}

Server supabase_server(const std::string& mcp, const Binding& b) {
  Server s;
  s.URL = mcp + "/mcp?project_ref=" + query_escape(b.ResourceID);
  // The "&" relies on project_ref having already opened the query string. Read-only access is
  // requested through the URL here, and Deny stays empty, whereas Railway uses the deny list.
  if (!b.Write) s.URL += "&read_only=true";
  s.Note = fmt::format("Supabase project {} (ref {}), {}.", text::quote(b.ResourceName), b.ResourceID, access(b.Write));
  return s;
}

// ---- Railway ----

constexpr std::string_view kProjectNode =
    "edges { node { id name workspace { name } environments { edges { node { id name } } } } }";

Result<std::string> railway_owner(const std::string& api, const Context& ctx, const Client& c,
                                  const std::string& token) {
  json::Value data;
  if (auto r = c.graphql(ctx, api + "/graphql/v2", token, "query { me { name email } }", data); !r) {
    return fail(r.error());
  }
  const json::Value& me = member(data, "me");
  // text_of rejects null, so a null "me" is swapped for an empty object; both lookups then give ""
  // and the owner is an empty string, not an error. The email is read only when the name is empty.
  auto name = text_of(me.is_null() ? json::Value::object() : me, "name");
  if (!name) return fail(name.error());
  if (!name->empty()) return *name;
  return text_of(me.is_null() ? json::Value::object() : me, "email");
}

// The resources of one "projects" connection, appended in answer order.
Result<void> railway_projects(const json::Value& connection, std::vector<Resource>& out) {
  auto edges = list_of(connection, "edges");
  if (!edges) return fail(edges.error());
  for (const auto& edge : *edges) {
    const json::Value& node = member(edge, "node");
    auto id = text_of(node, "id");
    auto name = text_of(node, "name");
    if (!id) return fail(id.error());
    if (!name) return fail(name.error());
    const json::Value& ws = member(node, "workspace");
    // A null or absent workspace is accepted as an empty Detail; only a workspace of the wrong
    // shape is an error.
    auto workspace = ws.is_null() ? Result<std::string>(std::string()) : text_of(ws, "name");
    if (!workspace) return fail(workspace.error());
    auto envs = list_of(member(node, "environments"), "edges");
    if (!envs) return fail(envs.error());
    for (const auto& env : *envs) {
      const json::Value& e = member(env, "node");
      auto env_id = text_of(e, "id");
      auto env_name = text_of(e, "name");
      if (!env_id) return fail(env_id.error());
      if (!env_name) return fail(env_name.error());
      out.push_back(Resource{.ID = *id + ":" + *env_id, .Name = *name + " / " + *env_name, .Detail = *workspace});
    }
  }
  return {};
}

Result<std::vector<Resource>> railway_resources(const std::string& api, const Context& ctx, const Client& c,
                                                const std::string& token) {
  const std::string url = api + "/graphql/v2";
  json::Value data;
  // Doubled braces are fmt's escape for literal ones. kProjectNode goes in as an argument, so its
  // own braces are not interpreted and stay single.
  const std::string viewer =
      fmt::format("query {{ me {{ workspaces {{ projects(first: {}) {{ {} }} }} }} }}", kRailwayProjects, kProjectNode);
  auto r = c.graphql(ctx, url, token, viewer, data);
  std::vector<Resource> out;
  // Success here is final even with no projects: a null "me" or an empty workspace list returns an
  // empty result without trying the second query.
  if (r) {
    auto workspaces = list_of(member(data, "me"), "workspaces");
    if (!workspaces) return fail(workspaces.error());
    for (const auto& ws : *workspaces) {
      if (auto p = railway_projects(member(ws, "projects"), out); !p) return fail(p.error());
    }
    return out;
  }
  // A token that may not ask for its viewer (a project or team token)
  // still lists what it reaches.
  if (!r.error().is(ErrUnauthorized)) return fail(r.error());
  // Clears whatever the rejected query left behind. `out` needs no reset, since it is filled only
  // after a successful answer.
  data = nullptr;
  const std::string top = fmt::format("query {{ projects(first: {}) {{ {} }} }}", kRailwayProjects, kProjectNode);
  if (auto again = c.graphql(ctx, url, token, top, data); !again) return fail(again.error());
  if (auto p = railway_projects(member(data, "projects"), out); !p) return fail(p.error());
  return out;
}

Server railway_server(const std::string& mcp, const Binding& b) {
  // Splits at the first colon: "p1:e2" gives project "p1" and environment "e2". Without a colon,
  // substr(0, npos) takes the whole ID as the project and the environment is empty.
  const auto colon = b.ResourceID.find(':');
  const std::string project = b.ResourceID.substr(0, colon);
  const std::string env = colon == std::string::npos ? "" : b.ResourceID.substr(colon + 1);
  Server s;
  // Used exactly as configured, while the Supabase and Context7 functions append "/mcp" to their
  // base.
  s.URL = mcp;
  if (!b.Write) s.Deny = kRailwayWrites;
  s.Note = fmt::format(
      "Railway project and environment {}: always pass projectId {} and environmentId {}; never change other "
      "projects; {}.",
      text::quote(b.ResourceName), project, env, access(b.Write));
  return s;
}

bool http_url(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

}  // namespace

// railway_server copies the whole list into Deny for a read-only binding, and nothing else fills
// Deny. Entries are exact tool names, so a tool added to the server is denied only once it is
// listed here.
const std::vector<std::string> kRailwayWrites = {
    "accept-deploy",         "connect-service-source", "create-bucket",          "create-deployment",
    "create-function",       "create-project",         "create-service",         "create-tcp-proxy",
    "create-volume",         "create-webhook",         "delete-bucket",          "delete-domain",
    "delete-feature-flag",   "delete-service",         "delete-tcp-proxy",       "delete-volume",
    "delete-webhook",        "deploy-template",        "generate-domain",        "get-bucket-credentials",
    "railway-agent",         "redeploy",               "reset-bucket-credentials", "restart-service",
    "retry-domain-certificate", "set-feature-flag",    "set-service-tracing",    "set-variables",
    "test-webhook",          "update-bucket",          "update-domain",          "update-function-source-code",
    "update-service",        "update-volume",          "update-webhook"};

Result<Endpoints> ParseEndpoints(std::string_view text) {
  Endpoints e;
  if (text::trim_space(text).empty()) return e;
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line turns into an ordinary error.
  const json::Value v = json::Value::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return fail("plugin endpoints: not a JSON object");
  // Maps each accepted key to the field it overwrites; the pointers refer to the local `e`, so
  // members not given keep their defaults.
  const std::pair<const char*, std::string*> names[] = {{"supabase_api", &e.SupabaseAPI},
                                                        {"railway_api", &e.RailwayAPI},
                                                        {"railway_mcp", &e.RailwayMCP},
                                                        {"supabase_mcp", &e.SupabaseMCP},
                                                        {"context7_mcp", &e.Context7MCP}};
  for (const auto& [key, value] : v.items()) {
    auto known = std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return key == n.first; });
    // An unknown key is an error, so a misspelt name cannot silently leave a default in place.
    if (known == std::end(names)) return fail(fmt::format("plugin endpoints: unknown member {}", text::quote(key)));
    if (!value.is_string() || !http_url(value.get_ref<const std::string&>())) {
      return fail(fmt::format("plugin endpoints: {} is not an http or https URL", key));
    }
    std::string url = value.get<std::string>();
    while (url.ends_with('/')) url.pop_back();
    *known->second = std::move(url);
  }
  return e;
}

void write_json(json::Writer& w, const Resource& r) {
  w.begin_object().member("id", r.ID).member("name", r.Name);
  if (!r.Detail.empty()) w.member("detail", r.Detail);
  w.end_object();
}

bool Service::has_role(std::string_view role) const {
  return std::find(Roles.begin(), Roles.end(), role) != Roles.end();
}

void write_json(json::Writer& w, const Service& s) {
  w.begin_object().member("id", s.ID).member("name", s.Name).member("account", s.Account);
  w.key("roles").begin_array();
  for (const auto& r : s.Roles) w.string(r);
  w.end_array().end_object();
}

// The lambdas capture URL copies, not `this`, so they keep working when a Service or the Catalog
// is copied or moved.
Catalog::Catalog(Endpoints e) : e_(std::move(e)) {
  Service supabase{.ID = "supabase", .Name = "Supabase", .Account = true, .Roles = kAccountRoles};
  supabase.Owner = [api = e_.SupabaseAPI](const Context& ctx, const Client& c, const std::string& t) {
    return supabase_owner(api, ctx, c, t);
  };
  supabase.Resources = [api = e_.SupabaseAPI](const Context& ctx, const Client& c, const std::string& t) {
    return supabase_resources(api, ctx, c, t);
  };
  supabase.Server = [mcp = e_.SupabaseMCP](const Binding& b) { return supabase_server(mcp, b); };

  Service railway{.ID = "railway", .Name = "Railway", .Account = true, .Roles = kAccountRoles};
  railway.Owner = [api = e_.RailwayAPI](const Context& ctx, const Client& c, const std::string& t) {
    return railway_owner(api, ctx, c, t);
  };
  railway.Resources = [api = e_.RailwayAPI](const Context& ctx, const Client& c, const std::string& t) {
    return railway_resources(api, ctx, c, t);
  };
  railway.Server = [mcp = e_.RailwayMCP](const Binding& b) { return railway_server(mcp, b); };

  // Owner and Resources stay empty, and calling an empty std::function throws, so check Account or
  // the function itself first. The binding is ignored because the URL and note are the same for
  // every run.
  Service context7{.ID = "context7", .Name = "Context7", .Account = false, .Roles = kContext7Roles};
  context7.Server = [mcp = e_.Context7MCP](const Binding&) {
    return Server{.URL = mcp + "/mcp", .Deny = {}, .Note = std::string(kContext7Note)};
  };

  // Supabase(), Railway() and Context7() index this vector by position, so the order must change
  // together with them.
  all_ = {std::move(supabase), std::move(railway), std::move(context7)};
}

// Returns nullptr for an unknown ID. The pointer refers into all_ and is valid only as long as
// this Catalog.
const Service* Catalog::Find(std::string_view id) const {
  for (const auto& s : all_) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

std::string_view access(bool write) { return write ? "read and write" : "read-only"; }

std::string query_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up non-negative, so both hex digits index kHex
  // correctly: "/" (0x2F) becomes "%2F" and byte 0xC3 becomes "%C3". Multi-byte characters are
  // escaped byte by byte.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace morvalix::plugins::catalog
