// Fingerprints of the files a memory is bound to: the SHA-256 of a small
// regular file, "scope" for a folder or a glob whose folder exists, or a
// state saying the path is missing or could not be verified. Every look-up
// stays inside the project folder (no "..", no symbolic links), so a path
// taken from a memory's text can never reach another file. File-system
// errors never fail a call. A Reader belongs to one call and one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/fs/fs.h"

namespace morvalix::store::memorystore::pathcheck {

// Only files up to this size are hashed.
inline constexpr std::size_t kMaxHashedBytes = 1048576;

inline constexpr std::string_view kDigestScope = "scope";
inline constexpr std::string_view kStateMissing = "missing";
inline constexpr std::string_view kStateUnverified = "unverified";

// Digest: 64 lower-case hex digits, "scope" or empty. State: empty when the
// digest is set, else "missing" or "unverified".
struct Result {
  std::string Digest;
  std::string State;
  bool operator==(const Result&) const = default;
};

// The fingerprint of `path` inside the opened project folder; an empty Fd
// means there is no folder, and every path is then "missing".
Result Fingerprint(const fs::Fd& folder, std::string_view path);

// A cache for one pass over many bindings: each project folder is opened
// once and each (folder, path) pair fingerprinted once.
class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { Close(); }

  // An empty folder path, or one that cannot be opened, makes every path
  // of it "missing".
  Result Read(std::string_view folder, std::string_view path);
  // Closes every opened folder and forgets the results.
  void Close();

 private:
  std::unordered_map<std::string, fs::Fd> folders_;  // an empty Fd: opening failed
  std::unordered_map<std::string, Result> results_;  // key: folder, NUL, path
};

}  // namespace morvalix::store::memorystore::pathcheck
