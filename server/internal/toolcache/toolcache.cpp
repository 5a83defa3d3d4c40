#include "server/internal/toolcache/toolcache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "common/fs/fs.h"

namespace morvalix::toolcache {
namespace {

using fs::Fd;

constexpr mode_t kWritableDir = 0700;

bool valid_id(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// The entries of a folder open as `dir_fd` (the descriptor stays the caller's).
Result<std::vector<std::pair<std::string, unsigned char>>> entries(int dir_fd, const std::string& shown) {
  int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(errno_error("dup " + shown, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int err = errno;
    ::close(dup);
    return fail(errno_error("readdir " + shown, err));
  }
  ::rewinddir(d);
  std::vector<std::pair<std::string, unsigned char>> out;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(std::string(n), ent->d_type);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(errno_error("readdir " + shown, err));
  return out;
}

bool is_dir_entry(int dir_fd, const std::string& name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st{};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// One folder under dir_fd: made writable, then the same for its sub-folders.
Result<void> make_writable(int parent_fd, const std::string& name, const std::string& shown) {
  // NOFOLLOW: a link put in place of the folder is refused, never chmod-ed through.
  if (::fchmodat(parent_fd, name.c_str(), kWritableDir, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(errno_error("chmod " + shown, errno));
  }
  auto dir = fs::open_beneath(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return fail(dir.error().wrap("walk " + shown));
  auto list = entries(dir->get(), shown);
  if (!list) return fail(list.error());
  for (const auto& [child, type] : *list) {
    if (!is_dir_entry(dir->get(), child, type)) continue;
    if (auto r = make_writable(dir->get(), child, shown + "/" + child); !r) return r;
  }
  return {};
}

// Deletes `name` under parent_fd and everything below it; links are removed
// as links. Goes on after a failure and returns the first one.
Result<void> remove_all(int parent_fd, const std::string& name, const std::string& shown) {
  struct stat st{};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_error("lstat " + shown, errno));
  }
  std::optional<Error> first;
  if (S_ISDIR(st.st_mode)) {
    auto dir = fs::open_beneath(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir) return fail(dir.error().wrap("remove " + shown));
    auto list = entries(dir->get(), shown);
    if (!list) return fail(list.error());
    for (const auto& [child, type] : *list) {
      (void)type;
      auto r = remove_all(dir->get(), child, shown + "/" + child);
      if (!r && !first) first = r.error();
    }
  }
  if (::unlinkat(parent_fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    if (!first) first = errno_error("remove " + shown, errno);
  }
  if (first) return fail(*first);
  return {};
}

}  // namespace

Result<void> writableDirectories(int parent_fd, const std::string& name) {
  return make_writable(parent_fd, name, name);
}

Result<void> remove(const std::string& base, const std::string& name) {
  Fd root(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    if (errno == ENOENT) return {};
    return fail(errno_error("open " + base, errno));
  }
  Fd parent_holder;
  int parent = root.get();
  std::string leaf = name;
  if (auto slash = name.rfind('/'); slash != std::string::npos) {
    std::string up = name.substr(0, slash);
    leaf = name.substr(slash + 1);
    struct stat st{};
    if (::fstatat(root.get(), up.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return fail(errno_error("lstat " + base + "/" + up, errno));
    }
    if (S_ISLNK(st.st_mode)) return fail(ErrSymlinkCacheProject);
    // Opened without following links, so a swap after the check fails here.
    auto p = fs::open_beneath(root.get(), up, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!p) {
      if (p.error().code() == ELOOP) return fail(ErrSymlinkCacheProject);
      return fail(p.error().wrap("open " + base));
    }
    parent_holder = std::move(*p);
    parent = parent_holder.get();
  }
  const std::string shown = base + "/" + name;
  struct stat st{};
  if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_error("lstat " + shown, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    if (auto r = make_writable(parent, leaf, shown); !r) return r;
  }
  return remove_all(parent, leaf, shown);
}

Result<void> Remove(const std::string& data_dir, const std::string& worktrees_dir, const std::string& project_id) {
  if (!data_dir.starts_with("/") || !worktrees_dir.starts_with("/") || !valid_id(project_id)) {
    return fail(ErrInvalidCacheProject);
  }
  auto a = remove(data_dir + "/tool-cache", project_id);
  auto b = remove(worktrees_dir, project_id + "/.cache");
  if (!a && !b) return fail(Error::join(a.error(), b.error()));
  if (!a) return a;
  return b;
}

}  // namespace morvalix::toolcache
