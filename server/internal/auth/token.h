// The app token every client of the API listener presents, and the
// connection file through which the desktop and the runner learn it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::auth {

// 64 lowercase hex digits from 32 random bytes.
Result<std::string> NewToken();

struct Connection {
  std::string Addr;
  std::string Token;
};

// {"addr","token"} as compact JSON, no trailing line feed.
std::string EncodeConnection(const Connection& c);

// Writes the connection file with mode 0600 (its folder 0700). The bytes go to
// a new temporary file beside it that is then renamed over it, so readers see
// the old or the new whole file; an existing temporary file or link there is
// never followed.
Result<void> WriteConnection(const std::filesystem::path& path, std::string_view addr, std::string_view token);

// Takes the connection file away on a clean stop, but only while it still
// holds this server's token: a server started since has written its own. The
// file is first moved aside in one step, so a newer file is never removed;
// one that was moved aside but is not ours is put back unless yet another
// appeared meanwhile. Returns whether the file was ours and is gone.
Result<bool> RemoveConnection(const std::filesystem::path& path, std::string_view token);

}  // namespace morvalix::auth
