#include "server/internal/dbtool/discover/discover.h"

#include <arpa/inet.h>
#include <glob.h>
#include <libpq-fe.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <memory>
#include <set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <re2/re2.h>

#include "common/fs/fs.h"
#include "common/text/text.h"

namespace morvalix::dbtool::discover {
namespace {

namespace stdfs = std::filesystem;
using Vars = std::map<std::string, std::string>;

constexpr std::array<std::string_view, 4> kComposeFiles = {"compose.yaml", "compose.yml", "docker-compose.yml",
                                                           "docker-compose.yaml"};
constexpr std::array<std::string_view, 5> kSkippedEndings = {".example", ".sample", ".template", ".dist",
                                                             ".defaults"};
constexpr std::array<std::string_view, 4> kPostgresImages = {"postgres", "pgvector", "timescaledb", "postgis"};
constexpr std::array<std::string_view, 7> kPrismaParams = {"schema",       "pgbouncer",     "connection_limit",
                                                           "pool_timeout", "socket_timeout", "sslaccept",
                                                           "statement_cache_size"};
constexpr std::array<std::string_view, 4> kSQLiteEndings = {".db", ".sqlite", ".sqlite3", ".db3"};
constexpr std::array<std::string_view, 4> kSQLitePrefixes = {"sqlite:///", "sqlite://", "sqlite3:", "sqlite:"};
constexpr std::array<std::string_view, 9> kSecretWords = {"KEY",     "SECRET",     "TOKEN", "PASSWORD", "PASSWD",
                                                          "PWD",     "PRIVATE",    "CREDENTIAL", "AUTH"};
// The name under which Docker Desktop lets containers reach the host.
constexpr std::string_view kDockerHost = "host.docker.internal";
constexpr std::string_view kSourceSep = " \u00b7 ";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

bool vault_id(std::string_view s) {
  static const re2::RE2 re("^db-[0-9a-f]{12}$");
  return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// ${NAME}, ${NAME:-fallback} and $NAME, from `vars` only.
std::string expand(std::string_view v, const Vars& vars) {
  std::string out;
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i] != '$' || i + 1 >= v.size()) {
      out += v[i++];
      continue;
    }
    std::string name;
    std::optional<std::string> fallback;
    std::size_t end = 0;
    if (v[i + 1] == '{') {
      std::size_t j = i + 2;
      if (j < v.size() && name_start(v[j])) {
        while (j < v.size() && name_char(v[j])) ++j;
        name = std::string(v.substr(i + 2, j - i - 2));
        if (j < v.size() && v[j] == '}') {
          end = j + 1;
        } else if (v.substr(j, 2) == ":-") {
          auto close = v.find('}', j + 2);
          if (close != std::string_view::npos) {
            fallback = std::string(v.substr(j + 2, close - j - 2));
            end = close + 1;
          }
        }
      }
    } else if (name_start(v[i + 1])) {
      std::size_t j = i + 1;
      while (j < v.size() && name_char(v[j])) ++j;
      name = std::string(v.substr(i + 1, j - i - 1));
      end = j;
    }
    if (end == 0) {
      out += v[i++];
      continue;
    }
    auto it = vars.find(name);
    if (it != vars.end() && !it->second.empty()) {
      out += it->second;
    } else if (fallback) {
      out += *fallback;
    } else if (it == vars.end()) {
      out += v.substr(i, end - i);
    }
    i = end;
  }
  return out;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

void set_entry(Entries& entries, const std::string& key, std::string value) {
  for (auto& [k, v] : entries) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries.emplace_back(key, std::move(value));
}

Entries parseEnv(std::string_view text) {
  Entries entries;
  Vars vars;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto kv = envLine(line, vars)) {
      vars[kv->first] = kv->second;
      set_entry(entries, kv->first, kv->second);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return entries;
}

std::string escape_glob(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> glob_paths(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), GLOB_PERIOD, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

std::string clean_root(const std::string& root) {
  std::string r = stdfs::path(root).lexically_normal().string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

// The path relative to root, or nothing when it is not beneath root.
std::optional<std::string> relative_to(const std::string& root, const std::string& path) {
  stdfs::path rel = stdfs::path(path).lexically_normal().lexically_relative(root);
  if (rel.empty()) return std::nullopt;
  std::string s = rel.string();
  if (s == ".." || starts(s, "../")) return std::nullopt;
  return s;
}

std::vector<std::string> envFiles(const std::string& root) {
  std::vector<std::string> out;
  const std::string base = escape_glob(root);
  std::vector<std::string> below = glob_paths(base + "/*/.env*");
  // glob(3) lets a wildcard match a leading period only in the last part of
  // the pattern, so hidden folders take a pattern of their own.
  for (std::string& p : glob_paths(base + "/.*/.env*")) {
    const std::string folder = stdfs::path(p).parent_path().filename().string();
    if (folder != "." && folder != "..") below.push_back(std::move(p));
  }
  std::sort(below.begin(), below.end());
  for (std::vector<std::string> matches : {glob_paths(base + "/.env*"), below}) {
    for (std::string& p : matches) {
      const std::string name = stdfs::path(p).filename().string();
      if (name != ".env" && !starts(name, ".env.")) continue;
      if (std::any_of(kSkippedEndings.begin(), kSkippedEndings.end(), [&](auto e) { return ends(name, e); })) continue;
      struct stat st{};
      if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      out.push_back(std::move(p));
    }
  }
  return out;
}

bool regular(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string query_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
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

struct ServerAddress {
  std::string host, port, database, user, password, dsn, schema;
  bool has_password = false;
};

// A server address as a URL: nothing when it does not parse or names no host.
std::optional<ServerAddress> server_address(std::string_view value, std::string_view default_port) {
  auto parsed = boost::urls::parse_uri(value);
  if (!parsed) return std::nullopt;
  boost::urls::url u = *parsed;
  if (!u.has_authority() || (u.encoded_host().empty() && !u.has_port() && !u.has_userinfo())) return std::nullopt;
  if (u.encoded_authority().empty()) return std::nullopt;
  ServerAddress a;
  std::vector<std::pair<std::string, std::string>> kept;
  bool schema_seen = false;
  for (auto p : u.params()) {
    if (p.key == "schema" && !schema_seen) {
      a.schema = p.has_value ? std::string(p.value) : "";
      schema_seen = true;
    }
    if (std::find(kPrismaParams.begin(), kPrismaParams.end(), std::string_view(p.key)) != kPrismaParams.end()) continue;
    kept.emplace_back(p.key, p.has_value ? std::string(p.value) : "");
  }
  const std::string query = encode_query(std::move(kept));
  if (query.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(query);
  }
  a.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.host_address()) : std::string(u.host());
  a.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : std::string(default_port);
  std::string path = u.path();
  a.database = starts(path, "/") ? path.substr(1) : path;
  a.user = u.has_userinfo() ? std::string(u.user()) : "";
  a.has_password = u.has_password();
  a.password = u.has_password() ? std::string(u.password()) : "";
  a.dsn = std::string(u.buffer());
  return a;
}

// Whether every server the address can lead libpq to is this machine: its
// query may name other hosts ("?host=", "hostaddr=", comma-separated lists)
// that the URL's own host does not show.
bool every_host_local(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (opts == nullptr) return false;
  bool local = true;
  for (PQconninfoOption* o = opts; o->keyword != nullptr && local; ++o) {
    const std::string_view k = o->keyword;
    if (o->val == nullptr || (k != "host" && k != "hostaddr")) continue;
    const std::string_view list = o->val;
    for (std::size_t at = 0; local;) {
      const std::size_t comma = list.find(',', at);
      local = local_host(text::trim_space(list.substr(at, comma == std::string_view::npos ? comma : comma - at)));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  }
  PQconninfoFree(opts);
  return local;
}

Conn server_conn(const ServerAddress& a, std::string_view kind) {
  Conn c;
  c.Kind = std::string(kind);
  c.Local = local_host(a.host);
  c.ReadOnly = !c.Local;
  std::string shown = c.Local ? "localhost" : a.host;
  if (!c.Local && a.host.find(':') != std::string::npos) shown = "[" + a.host + "]";
  c.Target = shown + ":" + a.port + "/" + a.database;
  c.DSN = a.dsn;
  return c;
}

std::optional<Conn> postgresConn(std::string_view value) {
  auto a = server_address(value, "5432");
  if (!a) return std::nullopt;
  Conn c = server_conn(*a, kPostgres);
  if (c.Local && !every_host_local(a->dsn)) {
    c.Local = false;
    c.ReadOnly = true;
  }
  c.Schema = a->schema;
  if (c.Local && vault_id(a->user)) c.Vault = a->user;
  if (!a->password.empty() && c.Vault.empty()) c.Secret = "file";
  return c;
}

std::optional<Conn> mysqlConn(std::string_view value) {
  auto a = server_address(value, "3306");
  if (!a) return std::nullopt;
  return server_conn(*a, kMySQL);
}

std::optional<Conn> sqliteConn(const std::string& key, std::string_view value, const std::string& folder,
                               const std::string& root) {
  const std::string low = lower(value);
  std::string path;
  bool prisma = false;
  bool found = false;
  for (std::string_view p : kSQLitePrefixes) {
    if (starts(low, p)) {
      path = std::string(value.substr(p.size()));
      found = true;
      break;
    }
  }
  if (!found && starts(low, "file:")) {
    path = std::string(value.substr(5));
    prisma = found = true;
  }
  if (found) {
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  } else {
    const std::string k = upper(key);
    const bool db_key = k.find("DB") != std::string::npos || k.find("DATABASE") != std::string::npos ||
                        k.find("SQLITE") != std::string::npos;
    if (!db_key || value.find("://") != std::string_view::npos) return std::nullopt;
    if (std::none_of(kSQLiteEndings.begin(), kSQLiteEndings.end(), [&](auto e) { return ends(low, e); })) {
      return std::nullopt;
    }
    path = std::string(value);
  }
  if (path.empty()) return std::nullopt;
  std::vector<stdfs::path> candidates;
  if (stdfs::path(path).is_absolute()) {
    candidates.push_back(path);
  } else if (prisma) {
    candidates = {stdfs::path(folder) / "prisma" / path, stdfs::path(folder) / path, stdfs::path(root) / "prisma" / path,
                  stdfs::path(root) / path};
  } else {
    candidates = {stdfs::path(folder) / path, stdfs::path(root) / path};
  }
  std::error_code root_ec;
  const stdfs::path real_root = stdfs::canonical(root, root_ec);
  for (const stdfs::path& cand : candidates) {
    const std::string full = cand.lexically_normal().string();
    if (!regular(full)) continue;
    // The file is judged, opened and shown by its real path: a link inside
    // the project leading to another file of the machine makes that file
    // the address, outside the project and so only read. Nothing writes to
    // another file through a project's settings.
    std::error_code ec;
    const stdfs::path real = stdfs::canonical(full, ec);
    if (ec) continue;
    Conn c;
    c.Kind = std::string(kSQLite);
    c.DSN = real.string();
    auto rel = root_ec ? std::nullopt : relative_to(real_root.string(), c.DSN);
    c.Target = rel.value_or(c.DSN);
    c.Local = rel.has_value();
    c.ReadOnly = !c.Local;
    return c;
  }
  return std::nullopt;
}

std::optional<Conn> fromValue(const std::string& key, std::string_view value, const std::string& folder,
                              const std::string& root) {
  const std::string low = lower(value);
  if (starts(low, "postgres://") || starts(low, "postgresql://")) return postgresConn(value);
  if (starts(low, "mysql://") || starts(low, "mariadb://")) return mysqlConn(value);
  return sqliteConn(key, value, folder, root);
}

struct EnvFile {
  std::string path, rel;
  std::string text;
};

std::optional<EnvFile> load(const std::string& root, const std::string& path) {
  auto text = fs::read_regular_file(path, kMaxEnvFile);
  if (!text) return std::nullopt;
  EnvFile f{path, relative_to(root, path).value_or(stdfs::path(path).filename().string()), std::move(*text)};
  return f;
}

// libyaml's document tree: scalars, sequences and mappings, aliases resolved.
class Yaml {
 public:
  explicit Yaml(const std::string& text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    loaded_ = yaml_parser_load(&parser, &doc_) != 0;
    yaml_parser_delete(&parser);
  }
  ~Yaml() {
    if (loaded_) yaml_document_delete(&doc_);
  }
  Yaml(const Yaml&) = delete;
  Yaml& operator=(const Yaml&) = delete;

  yaml_node_t* root() { return loaded_ ? yaml_document_get_root_node(&doc_) : nullptr; }
  yaml_node_t* node(int id) { return yaml_document_get_node(&doc_, id); }

  static std::optional<std::string> scalar(yaml_node_t* n) {
    if (n == nullptr || n->type != YAML_SCALAR_NODE) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
  }
  std::vector<std::pair<std::string, yaml_node_t*>> members(yaml_node_t* n) {
    std::vector<std::pair<std::string, yaml_node_t*>> out;
    if (n == nullptr || n->type != YAML_MAPPING_NODE) return out;
    for (auto* p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p) {
      if (auto k = scalar(node(p->key))) out.emplace_back(*k, node(p->value));
    }
    return out;
  }
  yaml_node_t* member(yaml_node_t* n, std::string_view key) {
    for (auto& [k, v] : members(n)) {
      if (k == key) return v;
    }
    return nullptr;
  }
  std::vector<yaml_node_t*> items(yaml_node_t* n) {
    std::vector<yaml_node_t*> out;
    if (n == nullptr || n->type != YAML_SEQUENCE_NODE) return out;
    for (auto* i = n->data.sequence.items.start; i < n->data.sequence.items.top; ++i) out.push_back(node(*i));
    return out;
  }

 private:
  yaml_document_t doc_{};
  bool loaded_ = false;
};

std::optional<std::string> published(Yaml& y, yaml_node_t* port, const Vars& vars) {
  if (auto s = Yaml::scalar(port)) {
    std::string v = expand(*s, vars);
    if (ends(v, "/tcp")) v.resize(v.size() - 4);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      auto colon = v.find(':', start);
      parts.push_back(v.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (parts.size() >= 2 && parts.back() == "5432") return parts[parts.size() - 2];
    return std::nullopt;
  }
  auto target = Yaml::scalar(y.member(port, "target"));
  yaml_node_t* pub = y.member(port, "published");
  if (target && *target == "5432" && pub != nullptr) {
    if (auto p = Yaml::scalar(pub)) return expand(*p, vars);
  }
  return std::nullopt;
}

std::string user_info(const std::string& user, const std::string& password) {
  boost::urls::url u;
  u.set_scheme("postgres");
  u.set_user(user);
  u.set_password(password);
  // The userinfo as the URL encodes it, with the ":" kept for an empty password.
  std::string info(u.encoded_user());
  return info + ":" + std::string(u.encoded_password());
}

std::vector<Conn> composeConns(const std::string& root, std::string_view name, const Vars& vars) {
  std::vector<Conn> out;
  auto text = fs::read_regular_file(stdfs::path(root) / std::string(name), kMaxEnvFile * 8);
  if (!text) return out;
  Yaml y(*text);
  auto services = y.members(y.member(y.root(), "services"));
  std::sort(services.begin(), services.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [service, def] : services) {
    auto image = Yaml::scalar(y.member(def, "image"));
    if (!image) continue;
    const std::string img = lower(*image);
    if (std::none_of(kPostgresImages.begin(), kPostgresImages.end(),
                     [&](auto w) { return img.find(w) != std::string::npos; })) {
      continue;
    }
    std::optional<std::string> port;
    for (yaml_node_t* p : y.items(y.member(def, "ports"))) {
      if ((port = published(y, p, vars))) break;
    }
    if (!port) continue;
    Vars env;
    yaml_node_t* e = y.member(def, "environment");
    for (yaml_node_t* item : y.items(e)) {
      auto s = Yaml::scalar(item);
      if (!s) continue;
      auto eq = s->find('=');
      if (eq == std::string::npos) {
        env[*s] = "";
      } else {
        env[s->substr(0, eq)] = expand(s->substr(eq + 1), vars);
      }
    }
    for (auto& [k, v] : y.members(e)) env[k] = expand(Yaml::scalar(v).value_or(""), vars);
    auto get = [&](const char* k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    std::string user = get("POSTGRES_USER");
    if (user.empty()) user = "postgres";
    std::string db = get("POSTGRES_DB");
    if (db.empty()) db = user;
    const std::string password = get("POSTGRES_PASSWORD");
    Conn c;
    c.Kind = std::string(kPostgres);
    c.Name = service;
    c.Source = std::string(name) + std::string(kSourceSep) + service;
    c.Target = "localhost:" + *port + "/" + db;
    c.Local = true;
    c.Compose = std::string(name);
    boost::urls::url path;
    path.set_path("/" + db);
    c.DSN = "postgres://" + user_info(user, password) + "@localhost:" + *port + std::string(path.encoded_path()) +
            "?sslmode=disable";
    if (!password.empty()) c.Secret = "compose";
    out.push_back(std::move(c));
  }
  return out;
}

bool secret_name(std::string_view name) {
  const std::string u = upper(name);
  return std::any_of(kSecretWords.begin(), kSecretWords.end(), [&](auto w) { return u.find(w) != std::string::npos; });
}

}  // namespace

bool local_host(std::string_view host) {
  const std::string h = lower(host);
  if (h.empty() || h == "localhost" || h == kDockerHost) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    const std::uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      const unsigned char* b = v6.s6_addr;
      const bool zero = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0;
      return b[12] == 127 || zero;
    }
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> envLine(std::string_view line, const Vars& vars) {
  line = text::trim_space(line);
  if (line.size() >= 7 && starts(line, "export ")) line = text::trim_space(line.substr(7));
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string key(text::trim_space(line.substr(0, eq)));
  if (key.empty() || key[0] == '#') return std::nullopt;
  std::string_view v = text::trim_space(line.substr(eq + 1));
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    auto close = v.find(v[0], 1);
    if (close != std::string_view::npos) {
      std::string_view inner = v.substr(1, close - 1);
      if (v[0] == '\'') return std::pair{key, std::string(inner)};
      return std::pair{key, expand(inner, vars)};
    }
  }
  if (auto hash = v.find(" #"); hash != std::string_view::npos) v = text::trim_space(v.substr(0, hash));
  return std::pair{key, expand(v, vars)};
}

std::vector<std::pair<std::string, std::string>> Values(std::string_view text) { return parseEnv(text); }

std::string encode_query(std::vector<std::pair<std::string, std::string>> params) {
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += query_escape(k) + "=" + query_escape(v);
  }
  return query;
}

std::string ID(std::string_view source, std::string_view target) {
  std::string in;
  in.reserve(source.size() + target.size() + 1);
  in.append(source).append("|").append(target);
  unsigned char sum[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), sum);
  return text::lower_hex(sum, 6);
}

std::optional<Conn> ParsePostgres(std::string_view value) {
  // Only a PostgreSQL address is one: a MySQL one read as such would be
  // dialled as PostgreSQL.
  const std::string low = lower(value.substr(0, value.find("://") == std::string_view::npos ? 0 : value.find("://") + 3));
  if (low != "postgres://" && low != "postgresql://") return std::nullopt;
  return postgresConn(value);
}

std::vector<Conn> Find(const std::string& root_in) {
  const std::string root = clean_root(root_in);
  std::vector<Conn> found;
  Vars root_vars;
  for (const std::string& path : envFiles(root)) {
    auto f = load(root, path);
    if (!f) continue;
    const std::string folder = stdfs::path(path).parent_path().string();
    const Entries entries = parseEnv(f->text);
    if (f->rel == ".env") {
      for (const auto& [k, v] : entries) root_vars[k] = v;
    }
    for (const auto& [key, value] : entries) {
      auto c = fromValue(key, value, folder, root);
      if (!c) continue;
      c->Name = key;
      c->Source = f->rel + std::string(kSourceSep) + key;
      c->File = f->rel;
      found.push_back(std::move(*c));
    }
  }
  for (std::string_view name : kComposeFiles) {
    for (Conn& c : composeConns(root, name, root_vars)) found.push_back(std::move(c));
  }
  std::vector<Conn> out;
  std::set<std::string> seen;
  for (Conn& c : found) {
    if (!seen.insert(c.Kind + "|" + c.Target + "|" + c.Vault).second) continue;
    c.ID = ID(c.Source, c.Target);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Key> Keys(const std::string& root_in) {
  const std::string root = clean_root(root_in);
  std::vector<Key> out;
  for (const std::string& path : envFiles(root)) {
    auto f = load(root, path);
    if (!f) continue;
    const std::string folder = stdfs::path(path).parent_path().string();
    Vars vars;
    std::vector<Key> keys;
    std::int64_t n = 0;
    for (const std::string& line : text::split_lines(f->text)) {
      ++n;
      auto kv = envLine(line, vars);
      if (!kv) continue;
      vars[kv->first] = kv->second;
      auto it = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.Name == kv->first; });
      if (it == keys.end()) {
        keys.push_back(Key{f->rel, n, kv->first});
      } else {
        it->Line = n;
      }
    }
    for (Key& k : keys) {
      const std::string& value = vars[k.Name];
      if (value.empty() || !secret_name(k.Name) || fromValue(k.Name, value, folder, root)) continue;
      out.push_back(std::move(k));
    }
  }
  return out;
}

void write_members(json::Writer& w, const Conn& c) {
  w.member("id", c.ID).member("name", c.Name).member("kind", c.Kind).member("source", c.Source);
  w.member("target", c.Target).member("local", c.Local).member("readOnly", c.ReadOnly);
  w.member("supported", c.Supported);
  if (!c.Compose.empty()) w.member("compose", c.Compose);
  if (!c.Vault.empty()) w.member("vault", c.Vault);
  if (c.VaultLost) w.member("vaultLost", true);
  if (!c.Secret.empty()) w.member("secret", c.Secret);
  if (!c.File.empty()) w.member("file", c.File);
}

void write(json::Writer& w, const Conn& c) {
  w.begin_object();
  write_members(w, c);
  w.end_object();
}

void write(json::Writer& w, const Key& k) {
  w.begin_object().member("file", k.File).member("line", k.Line).member("name", k.Name).end_object();
}

}  // namespace morvalix::dbtool::discover
