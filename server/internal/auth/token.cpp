#include "server/internal/auth/token.h"

#include "common/fs/fs.h"
#include "common/ids/ids.h"
#include "common/json/json.h"

namespace morvalix::auth {

Result<std::string> NewToken() {
  auto t = ids::random_hex(32);
  if (!t) return fail(t.error().wrap("token"));
  return t;
}

std::string EncodeConnection(const Connection& c) {
  json::Writer w;
  w.begin_object().member("addr", c.Addr).member("token", c.Token).end_object();
  return w.take();
}

Result<void> WriteConnection(const std::filesystem::path& path, std::string_view addr, std::string_view token) {
  if (auto r = fs::mkdir_all(path.parent_path(), 0700); !r) return fail(r.error().wrap("connection dir"));
  std::string bytes = EncodeConnection(Connection{std::string(addr), std::string(token)});
  if (auto r = fs::write_file_atomic(path, bytes, 0600); !r) return fail(r.error().wrap("connection write"));
  return {};
}

}  // namespace morvalix::auth
