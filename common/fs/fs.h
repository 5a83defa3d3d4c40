// File helpers: atomic replacement of files the system rewrites, folder
// creation, and confined access under a root that must not be left.
#pragma once

#include <sys/types.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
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

// How open_beneath treats symbolic links on the way.
enum class Links {
  refuse,  // no link is followed at all (RESOLVE_NO_SYMLINKS)
  inside,  // links are followed while they stay beneath the root (RESOLVE_NO_MAGICLINKS)
};

// Opens `rel` under the folder `root_fd` without leaving it; by default
// without following any symbolic link (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS).
Result<Fd> open_beneath(int root_fd, const std::filesystem::path& rel, int flags, mode_t mode = 0,
                        Links links = Links::refuse);

// What open_read_beneath must find.
enum class Want {
  file,  // a regular file
  dir,   // a folder, for a listing
};

// Opens `rel` under `root_fd` for reading, following only links that stay
// beneath the root, and refuses anything but what `want` names before a byte
// is read. The open never blocks (O_NONBLOCK), so a FIFO or a device is
// refused at once instead of stalling the caller. An escape through ".." or a
// link reads "open <rel>: path escapes from parent".
Result<Fd> open_read_beneath(int root_fd, const std::filesystem::path& rel, Want want = Want::file);

// Reads from `fd` until end of file or `limit` bytes, whichever comes first.
Result<std::string> read_up_to(int fd, std::size_t limit);

// A relative path that stays beneath its root once "." and ".." are
// resolved lexically: not empty, not absolute, neither ".." nor "../...".
// Links are the opener's matter (open_beneath).
bool local_path(std::string_view path);

// What a walk does after visiting an entry.
enum class Walk { go, prune, stop };

// What a walk does with a folder or entry it cannot read.
enum class Unreadable {
  fail,  // the walk ends with its error
  skip,  // it is passed over silently
};

// Walks the folder `dir_fd` depth first, entries of each folder in byte
// order, never following a symbolic link (links are reported, not entered)
// and never opening anything but folders. `visit` gets the path relative to
// the walked folder and the entry's lstat; for a folder, prune skips its
// contents. Stop ends the walk without error. A folder that cannot be opened
// or read ends the walk with its error, unless `unreadable` skips it.
Result<void> walk_beneath(int dir_fd, const std::function<Walk(const std::string& rel, const struct stat& st)>& visit,
                          Unreadable unreadable = Unreadable::fail);

}  // namespace morvalix::fs
