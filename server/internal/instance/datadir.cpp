#include "server/internal/instance/datadir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fs/fs.h"
#include "common/log/log.h"
#include "common/text/text.h"

namespace morvalix::instance {

namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kOthersAny = S_IRWXG | S_IRWXO;

Error refused(const std::string& dir, std::string_view why) {
  return Error(ErrDataDirShared).with_message(fmt::format("data folder {} {}; refusing to use it", text::quote(dir), why));
}

Error invalid(const std::string& dir, std::string_view why) {
  return Error(ErrDataDirInvalid)
      .with_message(fmt::format("{}: data folder {} {}; refusing to use it", ErrDataDirInvalid.text, text::quote(dir), why));
}

}  // namespace

Result<void> CheckDataDir(const std::filesystem::path& path) {
  const std::string dir = path.string();
  struct stat link{};
  if (::lstat(dir.c_str(), &link) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_error("data folder " + text::quote(dir), errno));
  }
  const uid_t me = ::geteuid();
  // A link is never followed: whoever can point it elsewhere would choose
  // where the token and the database go, and the narrowing below would
  // change the mode of a folder the link only names.
  if (S_ISLNK(link.st_mode)) return fail(invalid(dir, "is a symbolic link"));
  // Opened without following a link (one swapped in since the lstat), so
  // that the checks and the narrowing below see the same folder.
  fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return fail(invalid(dir, "is a symbolic link"));
    if (errno == ENOTDIR) return fail(refused(dir, "is not a folder"));
    return fail(errno_error("data folder " + text::quote(dir), errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error("data folder " + text::quote(dir), errno));
  if (st.st_uid != me) {
    return fail(refused(dir, fmt::format("belongs to another user (uid {}, this server runs as uid {})", st.st_uid, me)));
  }
  const mode_t mode = st.st_mode & 07777;
  if ((mode & kOthersWrite) != 0) {
    return fail(refused(dir, fmt::format("is writable by other users (mode {:04o})", mode)));
  }
  if ((mode & kOthersAny) != 0) {
    if (::fchmod(fd.get(), mode & ~kOthersAny) != 0) {
      return fail(errno_error("data folder " + text::quote(dir) + ": narrow access", errno));
    }
    log::warn("data folder narrowed to its owner", {{"dir", dir}, {"mode", fmt::format("{:04o}", mode)}});
  }
  return {};
}

Result<std::string> PrepareTempDir(const std::filesystem::path& data_dir) {
  const std::string dir = (data_dir / "tmp").string();
  auto bad = [&](std::string_view why) {
    return Error(ErrDataDirInvalid)
        .with_message(fmt::format("{}: temporary folder {} {}; refusing to use it", ErrDataDirInvalid.text,
                                  text::quote(dir), why));
  };
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errno_error("temporary folder " + text::quote(dir), errno));
  }
  // Never followed: a link would choose where profiles and uploads go. With
  // O_DIRECTORY, open reports a link as "not a folder", so it is told first.
  struct stat link{};
  if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return fail(bad("is a symbolic link"));
  fs::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return fail(bad("is a symbolic link"));
    if (errno == ENOTDIR) return fail(bad("is not a folder"));
    return fail(errno_error("temporary folder " + text::quote(dir), errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error("temporary folder " + text::quote(dir), errno));
  if (st.st_uid != ::geteuid()) {
    return fail(Error(ErrDataDirShared)
                    .with_message(fmt::format("temporary folder {} belongs to another user (uid {}); refusing to use it",
                                              text::quote(dir), st.st_uid)));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return fail(errno_error("temporary folder " + text::quote(dir) + ": narrow access", errno));
  }
  return dir;
}

}  // namespace morvalix::instance
