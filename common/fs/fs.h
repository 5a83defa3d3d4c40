// File helpers: atomic replacement of files the system rewrites, folder
// creation, and confined access under a root that must not be left.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::fs {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates the folder and its missing ancestors with `mode`.
Result<void> mkdir_all(const std::filesystem::path& dir, mode_t mode);

// Replaces `path` with `data`: a new temporary file is created exclusively
// beside it (never following an existing file or link), written, flushed,
// given `mode`, renamed over the target, and the folder is flushed. Readers
// see either the old or the new whole file. On failure the temporary file is
// removed and the target is untouched.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// Reads a small regular file; nothing when it is missing, not a regular file
// (a FIFO behind a link must not stall the caller: it is opened without
// blocking) or larger than `limit` bytes.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, off_t limit);

// Flushes a folder's entries to disk.
Result<void> sync_dir(const std::filesystem::path& dir);

// Opens `rel` under the folder `root_fd` without leaving it and without
// following any symbolic link (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS).
Result<Fd> open_beneath(int root_fd, const std::filesystem::path& rel, int flags, mode_t mode = 0);

}  // namespace morvalix::fs
