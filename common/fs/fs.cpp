/*
 * Wraps Linux file calls so that failures come back as values, descriptors close themselves, and
 * interrupted reads and writes are tried again. A whole file is replaced through a temporary
 * sibling and a rename. Confined access starts from an open root descriptor: the kernel keeps the
 * path beneath it, and the type is then checked on the opened descriptor rather than on the path.
 * The walk also goes down through descriptors, so each level opens its entries relative to the
 * folder it already holds.
 */
#include "common/fs/fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/ids/ids.h"

namespace morvalix::fs {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its dead number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> mkdir_all(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::filesystem::path cur;
  // Grows the path one part at a time, so "a/b/c" tries "a", "a/b" and "a/b/c", and each parent
  // exists before its child.
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), mode) == 0) continue;
    // The entry may have been there before or been made by another process meanwhile. stat follows
    // links, so a link to a folder passes too, and an existing folder keeps its mode.
    if (errno == EEXIST) {
      struct stat st{};
      if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(errno_error("mkdir " + cur.string(), ENOTDIR));
    }
    return fail(errno_error("mkdir " + cur.string(), errno));
  }
  return {};
}

Result<void> sync_dir(const std::filesystem::path& dir) {
  // An empty path is what parent_path() gives for a bare name such as "x", and stands for the
  // current folder.
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errno_error("open " + dir.string(), errno));
  if (::fsync(fd.get()) != 0) return fail(errno_error("sync " + dir.string(), errno));
  return {};
}

namespace {
Result<void> write_all(int fd, std::string_view data, const std::string& name) {
  const char* p = data.data();
  std::size_t left = data.size();
  // write may take fewer bytes than it was offered, so the loop goes on from the first byte not
  // yet taken.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("write " + name, errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}
}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  const std::filesystem::path dir = path.parent_path();
  std::string tmp;
  Fd fd;
  // A name already in use gives EEXIST and a new suffix is drawn, up to 16 times. Any other
  // failure ends the attempt at once.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    auto suffix = ids::random_hex(6);
    if (!suffix) return fail(suffix.error());
    tmp = path.string() + ".tmp-" + *suffix;
    fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return fail(errno_error("create " + tmp, errno));
  }
  if (!fd) return fail(errno_error("create " + tmp, EEXIST));
  auto cleanup = [&](Error e) {
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto r = write_all(fd.get(), data, tmp); !r) return cleanup(r.error());
  // Set on the descriptor because the umask can trim a mode passed to open. Until here the file is
  // open to its owner alone.
  if (::fchmod(fd.get(), mode) != 0) return cleanup(errno_error("chmod " + tmp, errno));
  // Must come before the rename, or a crash could leave the target name on a file whose data never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return cleanup(errno_error("sync " + tmp, errno));
  // release() gives up the number first, so the destructor does not close it a second time. The
  // result counts because close can report a late write error.
  if (::close(fd.release()) != 0) return cleanup(errno_error("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(errno_error("rename " + tmp, errno));
  // The rename itself lasts through a crash only once the folder's entry is flushed.
  return sync_dir(dir);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno_error("open " + path.string(), errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("read " + path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, off_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The size from fstat is only a first test: the file may grow while it is read, so the bytes
    // received are counted as well.
    if (static_cast<off_t>(out.size()) > limit) return std::nullopt;
  }
  return out;
}

bool local_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::filesystem::path clean = std::filesystem::path(path).lexically_normal();
  // Normalising moves any ".." that cannot be cancelled to the front, so the first part decides:
  // "a/../b" becomes "b" and passes, "a/../../x" becomes "../x" and is refused.
  return clean.empty() || *clean.begin() != "..";
}

Result<Fd> open_beneath(int root_fd, const std::filesystem::path& rel, int flags, mode_t mode, Links links) {
  struct open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode when the flags create nothing.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | (links == Links::refuse ? RESOLVE_NO_SYMLINKS : RESOLVE_NO_MAGICLINKS);
  for (;;) {
    long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // EAGAIN means a rename or mount elsewhere ran at the same time, so the kernel could not be
    // sure that a ".." stayed beneath the root. Trying again is the expected answer.
    if (errno == EINTR || errno == EAGAIN) continue;
    return fail(errno_error("open " + rel.string(), errno));
  }
}

Result<Fd> open_read_beneath(int root_fd, const std::filesystem::path& rel, Want want) {
  auto fd = open_beneath(root_fd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, Links::inside);
  if (!fd) {
    // EXDEV is how RESOLVE_BENEATH reports a path that leaves the root.
    if (fd.error().code() == EXDEV) return fail(Error("open " + rel.string() + ": path escapes from parent"));
    return fail(fd.error());
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return fail(errno_error("stat " + rel.string(), errno));
  if (want == Want::dir && !S_ISDIR(st.st_mode)) return fail(errno_error("read " + rel.string(), ENOTDIR));
  if (want == Want::file && S_ISDIR(st.st_mode)) return fail(errno_error("read " + rel.string(), EISDIR));
  if (want == Want::file && !S_ISREG(st.st_mode)) {
    return fail(Error("read " + rel.string() + ": not a regular file"));
  }
  return fd;
}

Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // Asking for no more than the remainder keeps the result within the limit: with 70000, the
    // second read asks for at most 4464 bytes after a full first one.
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("read", errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// Returns false when the visitor asked to stop.
Result<bool> walk_dir(int dir_fd, const std::string& prefix,
                      const std::function<Walk(const std::string& rel, const struct stat& st)>& visit,
                      Unreadable unreadable) {
  const bool skip = unreadable == Unreadable::skip;
  // A fresh open of "." rather than dup: a duplicate would share the caller's
  // read position, so a second walk of the same descriptor would see nothing.
  int dup_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup_fd < 0) {
    if (skip) return true;
    return fail(errno_error("walk " + prefix, errno));
  }
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(dup_fd);
    if (skip) return true;
    return fail(errno_error("walk " + prefix, err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      int err = errno;
      ::closedir(dir);
      // When skipping, the names gathered before the failure are still visited.
      if (err != 0 && !skip) return fail(errno_error("walk " + prefix, err));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // readdir promises no order. Gathering the names first also lets the listing be closed before
  // the walk goes deeper.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || skip) continue;  // removed while we looked
      return fail(errno_error("walk " + prefix + name, errno));
    }
    std::string rel = prefix + name;
    Walk next = visit(rel, st);
    if (next == Walk::stop) return false;
    if (next == Walk::prune || !S_ISDIR(st.st_mode)) continue;
    // The entry may have been swapped for a link since fstatat, and O_NOFOLLOW makes the open fail
    // then.
    Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (skip) continue;
      return fail(errno_error("walk " + rel, errno));
    }
    auto more = walk_dir(sub.get(), rel + "/", visit, unreadable);
    if (!more) return fail(more.error());
    // A stop is passed up through each level, so the outer folders end their loops too.
    if (!*more) return false;
  }
  return true;
}

}  // namespace

Result<void> walk_beneath(int dir_fd, const std::function<Walk(const std::string& rel, const struct stat& st)>& visit,
                          Unreadable unreadable) {
  auto done = walk_dir(dir_fd, "", visit, unreadable);
  // A walk that was stopped and one that ran to its end both count as success.
  if (!done) return fail(done.error());
  return {};
}

}  // namespace morvalix::fs
