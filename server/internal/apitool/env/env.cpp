/*
 * Reads a project's public and private environment files, merges them into named environments and
 * gathers the private values as secrets. Load does this in one go: it parses up to two files from
 * one folder, settles the order of names, collects the secrets and lays the variables over each
 * other. Select and Views then work on the finished Set, and Views uses Remote, which rests on
 * Local, to mark base URLs that point elsewhere.
 */
#include "server/internal/apitool/env/env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <boost/url/parse.hpp>

#include "common/fs/fs.h"
#include "common/jsonread/parse.h"
#include "server/internal/apitool/httpfile/httpfile.h"

namespace morvalix::apitool::env {
namespace {

// Holds variables for all environments; Load merges it into each one and does not list it as an
// environment.
constexpr std::string_view kShared = "$shared";
constexpr std::string_view kBaseURL = "baseUrl";
// The name Docker gives its containers for the machine they run on.
constexpr std::string_view kDockerHost = "host.docker.internal";

// One parsed environment file.
struct Document {
  std::map<std::string, json::Ordered, std::less<>> envs;  // name -> object of variables
  // The map sorts its keys, so the order of the file has to be kept apart.
  std::vector<std::string> names;                          // in file order, repeats kept
};

// One bad entry refuses the whole file: each environment must be an object or null, and null
// counts as having no variables. If a name repeats, the later object replaces the earlier one and
// is not merged with it.
morvalix::Result<Document> parse_document(std::string_view text) {
  auto members = jsonread::object_members(text);
  if (!members) return fail(make_error(ErrParseFailed));
  Document doc;
  for (const jsonread::RawMember& m : *members) {
    auto value = jsonread::parse(m.value, {.duplicates = jsonread::Duplicates::last_wins});
    if (!value || !(value->is_object() || value->is_null())) return fail(make_error(ErrParseFailed));
    doc.names.push_back(m.key);
    doc.envs[m.key] = value->is_null() ? json::Ordered::object() : std::move(*value);
  }
  return doc;
}

// The document of one file; nothing when the file (or its folder) does not exist.
morvalix::Result<std::optional<Document>> read_document(int root_fd, const std::string& rel) {
  auto text = httpfile::read_at(root_fd, rel);
  if (!text) {
    const int err = text.error().code();
    // A folder "api" that is a plain file holds no environment files either.
    if (err == ENOENT || err == ENOTDIR) return std::optional<Document>{};
    return fail(make_error(ErrParseFailed));
  }
  auto doc = parse_document(*text);
  if (!doc) return fail(doc.error());
  return std::optional<Document>{std::move(*doc)};
}

void add_secret(std::vector<std::string>& secrets, std::string s) {
  if (s.empty() || std::find(secrets.begin(), secrets.end(), s) != secrets.end()) return;
  secrets.push_back(std::move(s));
}

// The value's text, and that of every member or element below it.
void collect_secrets(const json::Ordered& v, std::vector<std::string>& secrets) {
  // Containers are added as well as their leaves, because a variable holding an object is
  // substituted as its compact text: {"b":"x"} gives both that text and x.
  add_secret(secrets, String(v));
  if (v.is_object() || v.is_array()) {
    for (const auto& child : v) collect_secrets(child, secrets);
  }
}

// Null stands for a missing file as well as a missing name. The pointer leads into doc and is
// valid only while doc is unchanged.
const json::Ordered* env_of(const std::optional<Document>& doc, std::string_view name) {
  if (!doc) return nullptr;
  auto it = doc->envs.find(name);
  return it == doc->envs.end() ? nullptr : &it->second;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool loopback_ip(const std::string& h) {
  in_addr v4{};
  // The address is in network byte order; after ntohl the top byte is the first number, so all of
  // 127.x.x.x counts.
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  std::string addr = h;
  if (auto pct = addr.find('%'); pct != std::string::npos) {
    if (pct + 1 == addr.size()) return false;  // an empty zone is no address
    // inet_pton takes no zone, so ::1%lo is tested as ::1.
    addr.resize(pct);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, addr.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 address mapped into IPv6 starts at byte 12.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

morvalix::Result<Set> Load(const Context& ctx, const std::string& dir) {
  if (auto err = ctx.err()) return fail(*err);
  fs::Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(make_error(ErrInternal));
  std::optional<Document> pub, priv;
  // The "api" folder is tried only when the project folder has neither file, so files from the two
  // places never mix.
  for (std::string_view folder : {"", "api/"}) {
    auto p = read_document(root.get(), std::string(folder) + std::string(kPublicFile));
    if (!p) return fail(p.error());
    auto q = read_document(root.get(), std::string(folder) + std::string(kPrivateFile));
    if (!q) return fail(q.error());
    pub = std::move(*p);
    priv = std::move(*q);
    if (pub || priv) break;
  }

  Set set;
  set.found = pub || priv;
  std::vector<std::string> names;
  for (const auto* doc : {&pub, &priv}) {
    if (!*doc) continue;
    for (const std::string& n : (*doc)->names) {
      if (n != kShared && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
  }
  // With no files, or with nothing but $shared in them, there is still one environment, which gets
  // the shared values if any.
  if (names.empty()) names.emplace_back(kDefaultName);

  // Takes the private values of every environment, not just one, so a Set knows them all whichever
  // is selected.
  if (priv) {
    for (const auto& [name, vars] : priv->envs) {
      for (const auto& [key, value] : vars.items()) collect_secrets(value, set.secrets);
    }
  }

  for (std::string& name : names) {
    Environment e;
    // Later layers overwrite earlier ones, so a private shared value wins over a public value of
    // the named environment.
    for (const json::Ordered* layer :
         {env_of(pub, kShared), env_of(pub, name), env_of(priv, kShared), env_of(priv, name)}) {
      if (!layer) continue;
      for (const auto& [key, value] : layer->items()) e.values[key] = String(value);
    }
    // Moved only now, since the lookups above still need the name.
    e.name = std::move(name);
    set.environments.push_back(std::move(e));
  }
  return set;
}

morvalix::Result<Environment> Set::Select(std::string_view name) const {
  std::string_view want = name;
  if (want.empty()) {
    bool has_default = std::any_of(environments.begin(), environments.end(),
                                   [](const Environment& e) { return e.name == kDefaultName; });
    want = has_default || environments.empty() ? kDefaultName : std::string_view(environments.front().name);
  }
  for (const Environment& e : environments) {
    if (e.name == want) return e;
  }
  return fail(make_error(ErrEnvNotFound));
}

std::vector<Env> Set::Views() const {
  std::vector<Env> out;
  out.reserve(environments.size());
  for (const Environment& e : environments) {
    Env v;
    v.name = e.name;
    if (auto it = e.values.find(std::string(kBaseURL)); it != e.values.end()) v.base_url = it->second;
    v.remote = Remote(v.base_url);
    out.push_back(std::move(v));
  }
  return out;
}

bool Local(std::string_view host) {
  std::string h = lower_ascii(host);
  // A fully qualified name may end in a dot: "localhost." is the same host.
  if (h.ends_with('.')) h.pop_back();
  if (h == "localhost" || h == kDockerHost || h.ends_with(".localhost")) return true;
  return loopback_ip(h);
}

// Whatever cannot be shown to be local counts as remote: text that does not parse, such as an
// unfilled {{host}}, and "localhost:8080", which reads as a scheme without a host.
bool Remote(std::string_view address) {
  if (address.empty()) return false;
  auto u = boost::urls::parse_uri_reference(address);
  if (!u || !u->has_authority()) return true;
  std::string host = u->host_address();
  if (host.empty()) return true;
  return !Local(host);
}

std::string String(const json::Ordered& v) { return value_text(v); }

}  // namespace morvalix::apitool::env
