/*
 * Copies the webview's data and cache folders once from a former identifier's places to those of
 * the running instance. prepare checks the identifier and the marker, migrates the two folders in
 * turn and writes the marker last, so a failed run is tried again at the next call. migrate fills
 * a temporary folder through copy_tree and renames it into place; a folder finished in an earlier
 * attempt is found populated and skipped.
 */
#include "apps/desktop/src/webview_migration/webview_migration.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/fs/fs.h"
#include "common/runtime/instance.h"

namespace morvalix::desktop::webview_migration {

namespace {

constexpr std::string_view kFormerIdentifier = MORVALIX_FORMER_BUNDLE_ID;
constexpr std::string_view kDevSuffix = ".dev";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) {
  std::error_code ec;
  if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, ec)) {
    return fail(errno_error("copy " + from.string(), ec.value()));
  }
  // st_mode also holds the file type, which the mask removes: 0100644 becomes 0644.
  if (::chmod(to.c_str(), mode & 07777) != 0) return fail(errno_error("chmod " + to.string(), errno));
  return {};
}

// One location: copied into a temporary folder beside the target, then
// renamed over it, so the target is either whole or absent.
Result<void> migrate(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir) {
  // The target is looked at first, so once it holds anything, an unreadable old folder no longer
  // matters.
  auto target_full = populated(new_dir);
  if (!target_full) return fail(target_full.error());
  if (*target_full) return {};
  auto source_full = populated(old_dir);
  if (!source_full) return fail(source_full.error());
  if (!*source_full) return {};
  const auto parent = new_dir.parent_path();
  if (parent.empty()) return fail(ErrFailed);
  if (auto r = fs::mkdir_all(parent, 0777); !r) return r;
  std::string tmpl = (parent / (std::string(kTempPrefix) + "XXXXXX")).string();
  // mkdtemp writes the final name into tmpl, so tmp is built only afterwards. The folder is
  // created with mode 0700, which the target keeps after the rename.
  if (!::mkdtemp(tmpl.data())) return fail(errno_error("temporary folder", errno));
  const std::filesystem::path tmp = tmpl;
  auto copied = copy_tree(old_dir, tmp);
  // rename replaces an absent or empty folder but fails on one that has been filled since the
  // check, so nothing there is overwritten.
  if (copied && ::rename(tmp.c_str(), new_dir.c_str()) != 0) copied = fail(errno_error("rename", errno));
  if (!copied) {
    std::error_code ec;
    // The cleanup's own error is ignored, so the caller gets the failure that caused it.
    std::filesystem::remove_all(tmp, ec);
  }
  return copied;
}

}  // namespace

// Compares against the resolved "stable" and "dev" instances; the dev one maps to the former
// identifier with ".dev" added. An instance that does not resolve is passed over.
std::string former_identifier(std::string_view current) {
  auto stable = runtime::Instance::resolve("stable", {});
  auto dev = runtime::Instance::resolve("dev", {});
  if (stable && current == stable->identifier) return std::string(kFormerIdentifier);
  if (dev && current == dev->identifier) return std::string(kFormerIdentifier) + std::string(kDevSuffix);
  return {};
}

Result<bool> populated(const std::filesystem::path& folder) {
  struct stat st{};
  // opendir would follow a link, so links are turned away first. Any other lstat failure is left
  // for opendir to report.
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(errno_error("list " + folder.string(), ELOOP));
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) {
    if (errno == ENOENT) return false;
    return fail(errno_error("list " + folder.string(), errno));
  }
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before the loop.
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") return true;
  }
  if (errno != 0) return fail(errno_error("list " + folder.string(), errno));
  return false;
}

Result<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::error_code ec;
  // A failed step sets ec and ends the loop, and the check after it keeps a partial listing from
  // passing as a full copy.
  for (std::filesystem::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    const auto from = it->path();
    const auto to = target / from.filename();
    struct stat st{};
    // lstat does not follow links, so a link is seen as one and refused below, even when it points
    // to a regular file.
    if (::lstat(from.c_str(), &st) != 0) return fail(errno_error("stat " + from.string(), errno));
    if (S_ISREG(st.st_mode)) {
      if (auto r = copy_file(from, to, st.st_mode); !r) return r;
    } else if (S_ISDIR(st.st_mode)) {
      // An existing folder is an error, as is an existing file in copy_file, so the target should
      // start out empty.
      if (::mkdir(to.c_str(), 0777) != 0) return fail(errno_error("mkdir " + to.string(), errno));
      if (auto r = copy_tree(from, to); !r) return r;
    } else {
      // Links, sockets and devices have no faithful copy here.
      return fail(errno_error("copy " + from.string(), EINVAL));
    }
  }
  if (ec) return fail(errno_error("list " + source.string(), ec.value()));
  return {};
}

Result<void> prepare(std::string_view identifier, const Place& place) {
  auto instance = runtime::Instance::current();
  if (!instance) return fail(instance.error());
  if (identifier != instance->identifier) return fail(ErrInstanceMismatch);
  auto current = place(identifier);
  if (!current) return fail(ErrNoHomeDir);
  const std::string former_id = former_identifier(identifier);
  if (former_id.empty()) return fail(ErrFailed);
  const auto marker = instance->data_dir / kMarker;
  struct stat st{};
  if (::lstat(marker.c_str(), &st) == 0) return {};
  // Only a marker known to be absent lets the migration go on; any other lstat error stops it.
  if (errno != ENOENT) return fail(ErrFailed);
  auto former = place(former_id);
  if (!former) return fail(ErrNoHomeDir);
  // If the cache fails after the data succeeded, the data stays in place and the next run skips it
  // as populated.
  for (const auto& [old_dir, new_dir] : {std::pair{former->data, current->data}, std::pair{former->cache, current->cache}}) {
    if (!migrate(old_dir, new_dir)) return fail(ErrFailed);
  }
  // Written even when there was nothing to copy, so old folders that appear later are not picked
  // up.
  if (!fs::mkdir_all(instance->data_dir, 0700) || !fs::write_file_atomic(marker, kMarkerText)) return fail(ErrFailed);
  return {};
}

}  // namespace morvalix::desktop::webview_migration
