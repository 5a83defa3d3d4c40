/*
 * Records this process's pid in a file in the data folder and later tells whether another process
 * has replaced it there.
 */
#include "apps/desktop/src/lifecycle/ownership/ownership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace morvalix::desktop::lifecycle::ownership {

Result<void> claim(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || ::chmod(folder.c_str(), 0700) != 0) return fail(ErrOwnershipFailed);
  const std::string pid = std::to_string(::getpid());
  const auto tmp = folder / (std::string(kFile) + "." + pid);
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so the write cannot
  // land elsewhere.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(ErrOwnershipFailed);
  // A file left by an earlier claim with other permissions is made private too.
  const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  const bool closed = ::close(fd) == 0;
  // The rename comes last, so a reader finds the old pid or the complete new one, never half a
  // number.
  if (!written || !closed || ::rename(tmp.c_str(), (folder / kFile).c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(ErrOwnershipFailed);
  }
  return {};
}

bool superseded(const std::filesystem::path& folder) {
  std::ifstream in(folder / kFile, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return false;
  // Compared as text: for pid 42, "42" is ours, but "42" with a newline counts as another owner.
  return s.str() != std::to_string(::getpid());
}

}  // namespace morvalix::desktop::lifecycle::ownership
