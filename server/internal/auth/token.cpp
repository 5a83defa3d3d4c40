/*
 * Makes the app token and writes, encodes and removes the connection file that carries it. Removal
 * works on a file moved aside under a name of this process, so the token is compared on a file
 * that a newly started server cannot replace in the meantime.
 */
#include "server/internal/auth/token.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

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
  // The folder must exist before the write, as the temporary file is created inside it.
  if (auto r = fs::mkdir_all(path.parent_path(), 0700); !r) return fail(r.error().wrap("connection dir"));
  std::string bytes = EncodeConnection(Connection{std::string(addr), std::string(token)});
  if (auto r = fs::write_file_atomic(path, bytes, 0600); !r) return fail(r.error().wrap("connection write"));
  return {};
}

Result<bool> RemoveConnection(const std::filesystem::path& path, std::string_view token) {
  // The aside name is in the same folder, so the rename stays on one file system and is a single
  // step.
  const std::filesystem::path aside = path.string() + ".stop-" + std::to_string(::getpid());
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    // No file is an ordinary outcome, for example when it was removed before.
    if (errno == ENOENT) return false;
    return fail(errno_error("connection remove", errno));
  }
  auto bytes = fs::read_file(aside);
  bool ours = false;
  if (bytes) {
    // Parsing without exceptions turns broken JSON into a value that is not an object, so it ends
    // up as not ours.
    const json::Value v = json::Value::parse(*bytes, nullptr, false);
    if (v.is_object()) {
      auto it = v.find("token");
      // The type is tested before the value is taken, because get would throw on a token that is a
      // number.
      ours = it != v.end() && it->is_string() && it->get<std::string>() == token;
    }
  }
  if (ours) {
    ::unlink(aside.c_str());
    return true;
  }
  // Not ours: back where it was, unless a still newer file is there now.
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) ::unlink(aside.c_str());
  return false;
}

}  // namespace morvalix::auth
