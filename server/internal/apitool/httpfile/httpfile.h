// Request files (".http") of a project: finding them, parsing them into
// request blocks named "file#index", checking edited requests, and writing a
// changed or new block back so every other byte of the file stays as it was.
// Every access stays beneath the project folder. Stateless; callable from any
// thread. Writers must be serialised by the caller (the service's file lock).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "server/internal/apitool/apitool.h"

namespace morvalix::apitool::httpfile {

// A scan lists at most this many request files.
inline constexpr std::size_t kMaxFiles = 200;
// Larger request files are refused as unreadable, so one generated giant file
// cannot pin memory on every listing.
inline constexpr std::size_t kMaxFileBytes = 4 << 20;

// One parsed request and its byte span in the file.
struct Block {
  apitool::Request request;
  std::size_t start = 0;
  std::size_t stop = 0;
};

struct Parsed {
  std::vector<Block> blocks;
  std::vector<Failure> failures;
};

// An identifier cut into its parts.
struct Ref {
  std::string file;
  std::int64_t index = 0;
};

struct Found {
  Block block;
  std::string data;  // the whole file
};

morvalix::Result<std::vector<std::string>> Scan(const Context& ctx, const std::string& dir);
morvalix::Result<std::string> Read(const Context& ctx, const std::string& dir, const std::string& name);
morvalix::Result<Ref> ID(std::string_view id);
morvalix::Result<Found> Find(const Context& ctx, const std::string& dir, std::string_view id);
Parsed Parse(std::string_view file, std::string_view data);
morvalix::Result<void> Validate(const Input& in);
morvalix::Result<apitool::Request> Rewrite(const Context& ctx, const std::string& dir, std::string_view id,
                                           const Input& in);
morvalix::Result<apitool::Request> Append(const Context& ctx, const std::string& dir, std::string file,
                                          const Input& in);
std::vector<std::string> Variables(std::string_view text);

// A relative slash-separated path without empty, "." or ".." elements or a
// backslash, ending in ".http".
bool valid_file(std::string_view name);

// The bytes of the regular file `name` beneath the folder `root_fd`, links
// that stay inside followed, at most kMaxFileBytes; errors keep their errno
// (ENOENT for a missing file).
morvalix::Result<std::string> read_at(int root_fd, const std::string& name);

// Writes `data` to `name` beneath `dir` through a temporary file and a rename;
// never follows a link; "api_save_failed" on any failure.
morvalix::Result<void> save(const Context& ctx, const std::string& dir, const std::string& name, std::string_view data);

}  // namespace morvalix::apitool::httpfile
