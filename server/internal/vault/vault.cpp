#include "server/internal/vault/vault.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/fs/fs.h"
#include "common/text/text.h"

namespace morvalix::vault {
namespace {

using dbtool::discover::Conn;

constexpr std::size_t kMaxRecord = 2048;
// A password shorter than this is too common a substring to report.
constexpr std::size_t kMinLeftover = 4;
constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";
constexpr std::string_view kPlaceholderID = "db-\u2026";
constexpr std::array<std::string_view, 6> kSSLParams = {"sslmode", "sslrootcert", "sslcert",
                                                        "sslkey",  "sslpassword", "sslnegotiation"};

std::string marker(std::string_view id) {
  return fmt::format("{} the real address is in the system keyring ({}); restore it from Tools \u2192 Database.",
                     kMarker, id);
}

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(bytes));
  return text::lower_hex(b.data(), bytes);
}

// URL-safe base64 without padding of 18 random bytes: 24 characters.
std::string random_key() {
  unsigned char b[18];
  RAND_bytes(b, sizeof b);
  std::string s = base64(b, sizeof b);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string join(const std::vector<std::string>& lines) { return text::join(lines, "\n"); }

// The .env file of a connection, refused when it is a symbolic link:
// replacing it would break the link and leave the password in its target.
Result<std::string> env_path(const std::string& root, const Conn& c) {
  const std::string path = (std::filesystem::path(root) / c.File).string();
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(errno_error("vault: stat " + c.File, errno));
  if (S_ISLNK(st.st_mode)) return fail(ErrUnsupported);
  return path;
}

struct Range {
  std::size_t first, count;
};

// The lines a restore replaces: the definition and a marker right above it.
Range vault_range(const std::vector<std::string>& lines, std::size_t index) {
  if (index > 0 && lines[index - 1].rfind(kMarker, 0) == 0) return {index - 1, 2};
  return {index, 1};
}

std::string value_of(const std::string& text, const std::string& key) {
  for (auto& [k, v] : dbtool::discover::Values(text)) {
    if (k == key) return v;
  }
  return "";
}

std::string password_of(const std::string& address) {
  auto u = boost::urls::parse_uri(address);
  if (!u || !u->has_password()) return "";
  return std::string(u->password());
}

}  // namespace

Vault::Vault(keychain::Keychain secrets, std::string proxy_addr)
    : secrets_(std::move(secrets)), proxy_addr_(std::move(proxy_addr)) {}

std::string Vault::ProxyAddr() const {
  std::lock_guard lock(addr_mu_);
  return proxy_addr_;
}

void Vault::SetProxyAddr(std::string addr) {
  std::lock_guard lock(addr_mu_);
  proxy_addr_ = std::move(addr);
}

std::string encode(const Secret& s) {
  nlohmann::ordered_json j;
  j["value"] = s.Value;
  j["line"] = s.Line;
  j["proxy"] = s.Proxy;
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return base64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::optional<Secret> decode(std::string_view value) {
  if (value.empty() || value.size() % 4 != 0) return std::nullopt;
  std::string raw(value.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (value.back() == '=') --len;
  if (value.size() >= 2 && value[value.size() - 2] == '=') --len;
  raw.resize(len);
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Secret s;
  try {
    s.Value = j.value("value", "");
    s.Line = j.value("line", "");
    s.Proxy = j.value("proxy", "");
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (s.Value.empty()) return std::nullopt;
  return s;
}

std::string mask(std::string_view line) {
  const auto scheme = line.find("://");
  if (scheme == std::string_view::npos) return std::string(line);
  const std::size_t start = scheme + 3;
  std::size_t end = line.find_first_of("/?# \t", start);
  if (end == std::string_view::npos) end = line.size();
  const std::string_view authority = line.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(line);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(line);
  std::string out(line.substr(0, start + colon + 1));
  out += kMask;
  out += line.substr(start + at);
  return out;
}

Result<Defining> lineOf(const std::vector<std::string>& lines, const std::string& key) {
  const re2::RE2 re("^\\s*(export\\s+)?" + re2::RE2::QuoteMeta(key) + "\\s*=");
  std::optional<Defining> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string prefix;
    if (!re2::RE2::PartialMatch(lines[i], re, &prefix)) continue;
    if (found) return fail(ErrAmbiguous);
    found = Defining{i, prefix};
  }
  if (!found) return fail(ErrUnsupported);
  return *found;
}

std::optional<std::string> proxyAddress(const std::string& real, const std::string& id, const std::string& key,
                                        const std::string& proxy) {
  auto u = boost::urls::parse_uri(real);
  if (!u || !u->has_authority()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  for (auto p : u->params()) {
    if (std::find(kSSLParams.begin(), kSSLParams.end(), std::string_view(p.key)) != kSSLParams.end()) continue;
    params.emplace_back(p.key, p.has_value ? std::string(p.value) : "");
  }
  params.emplace_back("sslmode", "disable");
  std::string out = std::string(u->scheme()) + "://" + id + ":" + key + "@" + proxy + std::string(u->encoded_path()) +
                    "?" + dbtool::discover::encode_query(std::move(params));
  if (u->has_fragment()) out += "#" + std::string(u->encoded_fragment());
  return out;
}

Result<void> writeFile(const std::string& path, const std::string& text) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(errno_error("vault: stat", errno));
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::string tmpl = (dir / ".halvorek-vault-XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(errno_error("vault: create temporary file", errno));
  auto give_up = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(errno_error(what, err));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("vault: write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up("vault: sync", errno);
  if (::fchmod(fd, st.st_mode & 0777) != 0) return give_up("vault: chmod", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return fail(errno_error("vault: close", err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return fail(errno_error("vault: rename", err));
  }
  if (auto synced = fs::sync_dir(dir); !synced) return fail(synced.error().wrap("vault"));
  return {};
}

Result<void> Vault::put(const std::string& id, const Secret& s) {
  const std::string value = encode(s);
  if (value.size() > kMaxRecord) return fail(ErrTooLong);
  if (auto r = secrets_.Put(id, value); !r) return fail(r.error().wrap("vault: store"));
  std::lock_guard lock(mu_);
  cache_[id] = s;
  return {};
}

Result<void> Vault::drop(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    cache_.erase(id);
  }
  if (auto r = secrets_.Delete(id); !r) return fail(r.error().wrap("vault: delete"));
  return {};
}

Result<Secret> Vault::Resolve(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(id); it != cache_.end()) return it->second;
  auto value = secrets_.Get(id);
  if (!value) return fail(Error::join(Error(ErrMissing), value.error()));
  auto s = decode(*value);
  if (!s) return fail(ErrMissing);
  cache_[id] = *s;
  return *s;
}

Result<Conn> Vault::Real(const std::string& id) {
  auto s = Resolve(id);
  if (!s) return fail(s.error());
  auto c = dbtool::discover::ParsePostgres(s->Value);
  if (!c) return fail(ErrMissing);
  return *c;
}

Result<Moved> Vault::Move(const std::string& root, const Conn& c) {
  if (c.Kind != dbtool::discover::kPostgres || c.File.empty() || !c.Vault.empty()) return fail(ErrUnsupported);
  auto path = env_path(root, c);
  if (!path) return fail(path.error());
  auto text = fs::read_file(*path);
  if (!text) return fail(text.error());
  std::vector<std::string> lines = split(*text);
  auto def = lineOf(lines, c.Name);
  if (!def) return fail(def.error());
  const std::string value = value_of(*text, c.Name);
  const std::string id = "db-" + random_hex(6);
  const std::string key = random_key();
  auto proxied = proxyAddress(value, id, key, ProxyAddr());
  if (!proxied) return fail(ErrUnsupported);
  const Secret secret{value, lines[def->index], key};
  if (auto stored = put(id, secret); !stored) return fail(stored.error());
  lines[def->index] = def->prefix + c.Name + "=\"" + *proxied + "\"";
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(def->index), marker(id));
  if (auto written = writeFile(*path, join(lines)); !written) {
    if (auto dropped = drop(id); !dropped) return fail(Error::join(written.error(), dropped.error()));
    return fail(written.error());
  }
  Moved m{id, {}};
  const std::string password = password_of(value);
  if (password.size() >= kMinLeftover) {
    for (auto& [k, v] : dbtool::discover::Values(*text)) {
      if (k != c.Name && v.find(password) != std::string::npos) m.Leftover.push_back(k);
    }
  }
  return m;
}

Result<void> Vault::Restore(const std::string& root, const Conn& c) {
  if (c.Vault.empty() || c.File.empty()) return fail(ErrUnsupported);
  auto s = Resolve(c.Vault);
  if (!s) return fail(s.error());
  auto path = env_path(root, c);
  if (!path) return fail(path.error());
  auto text = fs::read_file(*path);
  if (!text) return fail(text.error());
  std::vector<std::string> lines = split(*text);
  auto def = lineOf(lines, c.Name);
  if (!def) return fail(def.error());
  const Range r = vault_range(lines, def->index);
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(r.first),
              lines.begin() + static_cast<std::ptrdiff_t>(r.first + r.count));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(r.first), s->Line);
  if (auto written = writeFile(*path, join(lines)); !written) return fail(written.error());
  return drop(c.Vault);
}

Result<Preview> Vault::MakePreview(const std::string& root, const Conn& c) {
  if (c.File.empty() || (c.Vault.empty() && c.Kind != dbtool::discover::kPostgres)) return fail(ErrUnsupported);
  auto path = env_path(root, c);
  if (!path) return fail(path.error());
  auto text = fs::read_file(*path);
  if (!text) return fail(text.error());
  const std::vector<std::string> lines = split(*text);
  auto def = lineOf(lines, c.Name);
  if (!def) return fail(def.error());
  Preview p;
  p.File = c.File;
  if (!c.Vault.empty()) {
    auto s = Resolve(c.Vault);
    if (!s) return fail(s.error());
    const Range r = vault_range(lines, def->index);
    std::vector<std::string> before;
    for (std::size_t i = r.first; i < r.first + r.count; ++i) before.push_back(mask(lines[i]));
    p.Line = static_cast<std::int64_t>(r.first) + 1;
    p.Before = join(before);
    p.After = mask(s->Line);
    return p;
  }
  // Placeholders that never leave this function: the preview stores nothing.
  const std::string placeholder_id = "db-000000000000";
  auto proxied = proxyAddress(value_of(*text, c.Name), placeholder_id, "placeholder-key", ProxyAddr());
  if (!proxied) return fail(ErrUnsupported);
  std::string address = *proxied;
  address.replace(address.find(placeholder_id), placeholder_id.size(), kPlaceholderID);
  p.Line = static_cast<std::int64_t>(def->index) + 1;
  p.Before = mask(lines[def->index]);
  p.After = mask(marker(kPlaceholderID)) + "\n" + mask(def->prefix + c.Name + "=\"" + address + "\"");
  return p;
}

}  // namespace morvalix::vault
