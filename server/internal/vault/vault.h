// The database address vault: moves a PostgreSQL address out of a project's
// .env file into the keyring, leaving a marker comment and the same variable
// pointing at the local vault proxy with a per-entry user and key; puts the
// replaced line back on request; previews either change with passwords
// masked; and resolves an entry for the database browser and the proxy.
// One per server. `mu_` guards only the cache of decoded entries (it mirrors
// keyring items and starts empty); Resolve holds it across the keyring read,
// so uncached lookups run one at a time. Move, Restore and Preview take no
// lock: two concurrent changes of one file race and the later rename wins.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/keychain/keychain.h"
#include "server/internal/dbtool/discover/discover.h"

namespace morvalix::vault {

inline constexpr Sentinel ErrUnsupported{"vault: connection not supported"};
inline constexpr Sentinel ErrAmbiguous{"vault: key defined more than once"};
inline constexpr Sentinel ErrTooLong{"vault: address too long"};
inline constexpr Sentinel ErrMissing{"vault: item not found"};

// Every marker comment starts with these 17 bytes; a restore looks for them.
inline constexpr std::string_view kMarker = "# Halvorek vault:";

struct Secret {
  std::string Value;  // the real address
  std::string Line;   // the replaced line, byte for byte
  std::string Proxy;  // the entry's proxy key
};

struct Moved {
  std::string ID;
  std::vector<std::string> Leftover;  // written as null when empty
};

struct Preview {
  std::string File;
  std::int64_t Line = 0;
  std::string Before;
  std::string After;
};

class Vault {
 public:
  // `secrets` is the vault area's keychain (values up to 2048 bytes);
  // `proxy_addr` the proxy's host and port written into every vault line.
  Vault(keychain::Keychain secrets, std::string proxy_addr);

  Result<Moved> Move(const std::string& root, const dbtool::discover::Conn& c);
  Result<void> Restore(const std::string& root, const dbtool::discover::Conn& c);
  Result<Preview> MakePreview(const std::string& root, const dbtool::discover::Conn& c);
  Result<Secret> Resolve(const std::string& id);
  Result<dbtool::discover::Conn> Real(const std::string& id);

  std::string ProxyAddr() const;
  // The proxy's bound address, once it listens: a configured port 0 is
  // only known then.
  void SetProxyAddr(std::string addr);

 private:
  Result<void> put(const std::string& id, const Secret& s);
  Result<void> drop(const std::string& id);

  keychain::Keychain secrets_;
  mutable std::mutex addr_mu_;
  std::string proxy_addr_;  // guarded by addr_mu_
  std::mutex mu_;
  std::map<std::string, Secret> cache_;
};

// The password of the first address in a line replaced by six bullets; the
// user name stays visible.
std::string mask(std::string_view line);

// The 0-based index of the one line that defines `key` and its "export "
// prefix as written; ErrUnsupported when none does, ErrAmbiguous when two do.
struct Defining {
  std::size_t index = 0;
  std::string prefix;
};
Result<Defining> lineOf(const std::vector<std::string>& lines, const std::string& key);

// The real address as the proxy serves it: user information id:key, host and
// port `proxy`, the ssl parameters replaced by sslmode=disable, the query
// sorted. Nothing when the address does not parse.
std::optional<std::string> proxyAddress(const std::string& real, const std::string& id, const std::string& key,
                                        const std::string& proxy);

// Replaces the file by `text` through a temporary file in its folder, keeping
// its nine permission bits; never creates a missing file.
Result<void> writeFile(const std::string& path, const std::string& text);

// Secret as base64 of its JSON, and back (nothing for a damaged record).
std::string encode(const Secret& s);
std::optional<Secret> decode(std::string_view value);

}  // namespace morvalix::vault
