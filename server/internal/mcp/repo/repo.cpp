/*
 * Serves two tools that let a run read one file or list one folder beneath its working directory.
 * Both handlers first go through open, which decodes the arguments, checks the scope's flag and
 * the path, and only then touches the file system. The descriptor it returns is read up to a byte
 * limit or walked entry by entry, and the outcome becomes one text result. No state passes between
 * calls; the only lasting objects are the two tool definitions.
 */
#include "server/internal/mcp/repo/repo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs/fs.h"
#include "common/json/json.h"

namespace morvalix::mcp::repo {

namespace {

constexpr std::string_view kSchema =
    "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\"}},\"required\":[\"path\"],"
    "\"additionalProperties\":false}";

// Ties the JSON name "path" to the field that tool::Decode fills.
struct Request {
  std::string path;
  std::vector<tool::Member> members() { return {{"path", &path}}; }
};

// The checked, opened path: refusals of the arguments are ErrInvalid (the
// endpoint's -32602); everything the file system says is the tool's error.
morvalix::Result<fs::Fd> open(const tool::Call& call, std::string_view raw, fs::Want want) {
  auto in = tool::Decode<Request>(raw);
  if (!in) return fail(in.error());
  // A missing flag and a bad path give the same error, before the working directory is opened.
  if (!call.Scope.RepoRead || !Local(in->path)) return fail(tool::ErrInvalid);
  // The root handle lives only for this open; the opened file stays usable.
  auto root = fs::Fd(::open(call.Scope.Cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(errno_error("open " + call.Scope.Cwd, errno));
  return fs::open_read_beneath(root.get(), in->path, want);
}

morvalix::Result<tool::Result> read(const Context&, const tool::Call& call, std::string_view raw) {
  auto fd = open(call, raw, fs::Want::file);
  if (!fd) return fail(fd.error());
  auto text = fs::read_up_to(fd->get(), kMaxReadBytes);
  if (!text) return fail(text.error());
  return tool::Text(std::move(*text));
}

morvalix::Result<std::vector<std::string>> entries(fs::Fd fd) {
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return fail(errno_error("list", errno));
  // The stream owns the descriptor only once fdopendir has succeeded, so fd lets go of it here and
  // not earlier; closedir then closes it.
  fd.release();
  std::vector<std::string> names;
  while (names.size() < kMaxEntries) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      // Saved before closedir, which may overwrite errno.
      int err = errno;
      ::closedir(dir);
      if (err != 0) return fail(errno_error("list", err));
      return names;
    }
    std::string name = ent->d_name;
    // Skipped before the push, so these two do not use up places under kMaxEntries.
    if (name == "." || name == "..") continue;
    // The entry's own type: a link to a folder is not a folder here.
    bool folder = ent->d_type == DT_DIR;
    // Some file systems do not fill in the type, so the entry is asked for without following a
    // link; if that fails, the name is listed without a slash.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st{};
      folder = ::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) name += '/';
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

morvalix::Result<tool::Result> list(const Context&, const tool::Call& call, std::string_view raw) {
  auto fd = open(call, raw, fs::Want::dir);
  if (!fd) return fail(fd.error());
  auto names = entries(std::move(*fd));
  if (!names) return fail(names.error());
  json::Writer w;
  w.begin_array();
  for (const std::string& n : *names) w.string(n);
  w.end_array();
  return tool::Text(w.take());
}

}  // namespace

bool Local(std::string_view path) { return fs::local_path(path); }

const tool::Definition& Read() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const tool::Definition d =
      tool::Define("repo_read", "Read a UTF-8 file inside this run's repository (up to 64 KiB).", kSchema, read);
  return d;
}

const tool::Definition& List() {
  static const tool::Definition d =
      tool::Define("repo_list", "List a directory inside this run's repository (up to 500 entries).", kSchema, list);
  return d;
}

}  // namespace morvalix::mcp::repo
