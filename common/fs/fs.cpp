#include "common/fs/fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/ids/ids.h"

namespace morvalix::fs {

Fd& Fd::operator=(Fd&& o) noexcept {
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
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), mode) == 0) continue;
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
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errno_error("open " + dir.string(), errno));
  if (::fsync(fd.get()) != 0) return fail(errno_error("sync " + dir.string(), errno));
  return {};
}

namespace {
Result<void> write_all(int fd, std::string_view data, const std::string& name) {
  const char* p = data.data();
  std::size_t left = data.size();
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
  if (::fchmod(fd.get(), mode) != 0) return cleanup(errno_error("chmod " + tmp, errno));
  if (::fsync(fd.get()) != 0) return cleanup(errno_error("sync " + tmp, errno));
  if (::close(fd.release()) != 0) return cleanup(errno_error("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(errno_error("rename " + tmp, errno));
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
    if (static_cast<off_t>(out.size()) > limit) return std::nullopt;
  }
  return out;
}

Result<Fd> open_beneath(int root_fd, const std::filesystem::path& rel, int flags, mode_t mode) {
  struct open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;
    return fail(errno_error("open " + rel.string(), errno));
  }
}

}  // namespace morvalix::fs
