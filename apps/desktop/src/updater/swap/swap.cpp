/*
 * Builds a new install tree beside the running one and later puts it in its place. unpack() runs
 * extract(), check_tree(), the copy of the folder's mode and sync_tree() in that order, each only
 * if the one before succeeded, and removes the half-made tree when one fails. The caller then
 * hands the Prepared to exchange() or discard(). Both unpack() and exchange() resolve the install
 * folder with real_folder() first, so sibling names come from the real folder and not from a link
 * to it.
 */
#include "apps/desktop/src/updater/swap/swap.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/fs/fs.h"
#include "common/jsonread/parse.h"

namespace morvalix::desktop::updater::swap {

namespace {

namespace fsys = std::filesystem;

constexpr std::size_t kReadBlock = std::size_t{1} << 20;
constexpr std::uint64_t kManifestLimit = std::uint64_t{1} << 20;
constexpr std::string_view kManifest = "app.json";

Error failure(std::string text) { return Error("update install: " + std::move(text)); }

Error errno_failure(std::string_view what, int e) {
  return failure(fmt::format("{}: {}", what, std::strerror(e))).with_code(e);
}

// The archive's bytes by position: the file's own offset is never moved, so
// nothing else that holds the descriptor is disturbed.
struct Source {
  int fd;
  std::uint64_t size;
  std::uint64_t offset = 0;
  // libarchive is handed a pointer into this buffer, so a block's bytes hold only until the next
  // read_source() call refills it.
  std::vector<char> buffer = std::vector<char>(kReadBlock);
};

// Follows libarchive's read callback contract: a byte count, 0 at the end, -1 after an error is
// set. With full reads, a size of 2500000 is served as 1048576, 1048576 and 402848 bytes, then 0.
// The count never passes size, so the subtraction cannot wrap.
la_ssize_t read_source(struct archive* a, void* data, const void** block) {
  auto* s = static_cast<Source*>(data);
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(s->buffer.size(), s->size - s->offset));
  if (want == 0) return 0;
  ssize_t n;
  do {
    n = ::pread(s->fd, s->buffer.data(), want, static_cast<off_t>(s->offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    archive_set_error(a, errno, "archive read failed");
    return -1;
  }
  // Advances by what was really read, so a short read is simply continued by the next call.
  s->offset += static_cast<std::uint64_t>(n);
  *block = s->buffer.data();
  return n;
}

struct ReadCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// The entry's name below the tree's root ("./" taken off), or nothing for
// the root itself; absolute names and ".." anywhere are refused.
Result<std::optional<fsys::path>> member_name(const char* raw) {
  if (!raw || !*raw) return fail(failure("an entry without a name"));
  const std::string_view text(raw);
  if (text.front() == '/') return fail(failure(fmt::format("absolute name \"{}\"", text)));
  fsys::path kept;
  // "./share//marker" is kept as share/marker, while "./" gives only "." and an empty part, so
  // kept stays empty and the root is reported. The ".." test is on whole parts: "a..b" is an
  // ordinary name.
  for (const auto& part : fsys::path(text)) {
    if (part == "..") return fail(failure(fmt::format("\"..\" in \"{}\"", text)));
    if (part.empty() || part == ".") continue;
    kept /= part;
  }
  if (kept.empty()) return std::optional<fsys::path>{};
  return std::optional<fsys::path>{kept};
}

// A link's target, read from the folder that holds the link, must stay in
// the tree: relative, and never climbing above the root.
bool link_inside(const fsys::path& name, const char* target) {
  if (!target || !*target || target[0] == '/') return false;
  // Depth counts the folders between the root and the link. For "share/current" it starts at 1, so
  // "../share/marker" goes 0, 1, 2 and passes, while "../../x" reaches -1 and is refused.
  int depth = 0;
  for (const auto& part : name.parent_path()) {
    if (!part.empty() && part != ".") ++depth;
  }
  for (const auto& part : fsys::path(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Tested at each step, not at the end: a target that climbs out and comes back in is refused
      // too.
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

// Streams the archive in one pass, header then data, from the reader to the disk writer. It stops
// at the first error and leaves what is already written; unpack() removes it.
Result<void> extract(const package::Archive& archive, const fsys::path& into) {
  std::unique_ptr<struct archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<struct archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return fail(failure("libarchive could not be set up"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_xz(in.get());
  archive_read_support_filter_zstd(in.get());
  archive_read_support_format_tar(in.get());
  // Owners are never restored (ARCHIVE_EXTRACT_OWNER is absent), nor the
  // set-id bits. Every name reaches the writer below the fresh tree, made
  // absolute only after member_name() refused absolute names and "..".
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_TIME);
  Source source{archive.file.get(), archive.size};
  if (archive_read_open(in.get(), &source, nullptr, read_source, nullptr) != ARCHIVE_OK) {
    return fail(failure(fmt::format("unreadable archive: {}", archive_error_string(in.get()))));
  }
  while (true) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Anything but ARCHIVE_OK ends the unpack, so a mere libarchive warning on a header is fatal
    // as well.
    if (r != ARCHIVE_OK) return fail(failure(fmt::format("unreadable archive: {}", archive_error_string(in.get()))));
    auto name = member_name(archive_entry_pathname(entry));
    if (!name) return fail(name.error());
    const auto type = archive_entry_filetype(entry);
    // Asked separately from the type, because a hard link entry can carry the type of a regular
    // file and would pass the next test.
    if (archive_entry_hardlink(entry)) {
      return fail(failure(fmt::format("hard link \"{}\"", archive_entry_pathname(entry))));
    }
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return fail(failure(fmt::format("\"{}\" is not a file, folder or link", archive_entry_pathname(entry))));
    }
    // The root already exists as the mkdtemp folder, and unpack() sets its mode afterwards.
    if (!*name) continue;
    if (type == AE_IFLNK && !link_inside(**name, archive_entry_symlink(entry))) {
      return fail(failure(fmt::format("link \"{}\" leads out of the tree", archive_entry_pathname(entry))));
    }
    // 04755 becomes 0755. Without ARCHIVE_EXTRACT_PERM the writer also applies the umask, so 0775
    // under 022 lands as 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    const auto target = (into / **name).string();
    archive_entry_set_pathname(entry, target.c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return fail(failure(fmt::format("\"{}\": {}", name->value().string(), archive_error_string(out.get()))));
    }
    if (type == AE_IFREG) {
      const void* block;
      size_t size;
      la_int64_t offset;
      int d;
      // The offset goes along with each block, so holes in a sparse file stay in place.
      while ((d = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return fail(failure(fmt::format("\"{}\": {}", name->value().string(), archive_error_string(out.get()))));
        }
      }
      if (d != ARCHIVE_EOF) {
        return fail(failure(fmt::format("unreadable archive: {}", archive_error_string(in.get()))));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return fail(failure(fmt::format("\"{}\": {}", name->value().string(), archive_error_string(out.get()))));
    }
  }
  // Closing applies folder times and modes that the writer had put off. It is called here for its
  // result, which the deleter would drop.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return fail(failure(fmt::format("unpacking: {}", archive_error_string(out.get()))));
  }
  return {};
}

// Follows links, so a link to an executable file counts as a program. A path that cannot be
// examined counts as none.
bool executable_file(const fsys::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// Every program of the running folder must come again, and the tree must
// be the version that was offered.
Result<void> check_tree(const fsys::path& tree, const fsys::path& install_dir, std::string_view version) {
  std::error_code ec;
  // Looks at the top level only, without descending. A file without the owner's execute bit is not
  // demanded, and extra programs in the new tree are accepted.
  for (const auto& e : fsys::directory_iterator(install_dir, ec)) {
    const auto name = e.path().filename();
    if (!executable_file(e.path())) continue;
    if (!executable_file(tree / name)) {
      return fail(failure(fmt::format("the archive has no program \"{}\"", name.string())));
    }
  }
  // A folder that cannot be opened yields an empty loop, which would look like nothing to demand;
  // this turns it into an error.
  if (ec) return fail(errno_failure("reading the install folder", ec.value()));
  struct stat st{};
  // lstat, not stat: an app.json that is a link is refused.
  if (::lstat((tree / kManifest).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(failure("the archive has no app.json"));
  }
  auto text = fs::read_regular_file(tree / kManifest, kManifestLimit);
  if (!text) return fail(failure("app.json is unreadable"));
  auto doc = jsonread::parse(*text);
  if (!doc || !doc->is_object()) return fail(failure("app.json is not a JSON object"));
  auto v = doc->find("version");
  if (v == doc->end() || !v->is_string()) return fail(failure("app.json has no version"));
  if (v->get<std::string>() != version) {
    return fail(failure(fmt::format("app.json is version \"{}\", the offer \"{}\"", v->get<std::string>(), version)));
  }
  return {};
}

// One syncfs flushes the whole filesystem holding the tree. It must precede exchange(), or a power
// loss could keep the rename but lose file contents.
Result<void> sync_tree(const fsys::path& tree) {
  fs::Fd dir(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(errno_failure("opening the unpacked tree", errno));
  if (::syncfs(dir.get()) != 0) return fail(errno_failure("syncfs", errno));
  return {};
}

Result<fsys::path> real_folder(const fsys::path& install_dir) {
  std::error_code ec;
  auto real = fsys::canonical(install_dir, ec);
  if (ec) return fail(errno_failure("the install folder", ec.value()));
  return real;
}

}  // namespace

fsys::path previous(const fsys::path& install_dir) {
  return install_dir.parent_path() / ("." + install_dir.filename().string() + ".previous");
}

Result<Prepared> unpack(const package::Archive& archive, const fsys::path& install_dir, std::string_view version) {
  auto dir = real_folder(install_dir);
  if (!dir) return fail(dir.error());
  // A sibling lies in the same parent folder, as the rename in exchange() cannot cross
  // filesystems.
  std::string pattern = (dir->parent_path() / ("." + dir->filename().string() + ".update-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern holds the real name from here on.
  if (!::mkdtemp(pattern.data())) return fail(errno_failure("making the unpack folder", errno));
  Prepared p{pattern};
  auto done = extract(archive, p.folder);
  if (done) done = check_tree(p.folder, *dir, version);
  if (done) {
    // The new folder takes the running folder's mode, not mkdtemp's 0700.
    struct stat st{};
    if (::stat(dir->c_str(), &st) != 0 || ::chmod(p.folder.c_str(), st.st_mode & 07777) != 0) {
      done = fail(errno_failure("the unpack folder's mode", errno));
    }
  }
  if (done) done = sync_tree(p.folder);
  if (!done) {
    discard(p);
    return fail(done.error());
  }
  return p;
}

void discard(const Prepared& p) {
  std::error_code ec;
  fsys::remove_all(p.folder, ec);
}

Result<void> exchange(const Prepared& p, const fsys::path& install_dir) {
  auto dir = real_folder(install_dir);
  if (!dir) return fail(dir.error());
  const auto old = previous(*dir);
  std::error_code ec;
  // Goes first for two reasons: a rename onto a non-empty folder fails, and an error here still
  // leaves the install folder untouched. An absent folder is no error.
  fsys::remove_all(old, ec);
  if (ec) return fail(errno_failure("removing the stale previous folder", ec.value()));
  // From here on p.folder names the old tree, which is why the next rename moves that path.
  if (::renameat2(AT_FDCWD, p.folder.c_str(), AT_FDCWD, dir->c_str(), RENAME_EXCHANGE) != 0) {
    return fail(errno_failure("exchanging the folders", errno));
  }
  // The install is done; a failure to name the old tree only leaves it
  // under its unpack name.
  (void)::rename(p.folder.c_str(), old.c_str());
  // Makes the renames themselves durable. Its failure is not reported, since the trade has already
  // happened.
  fs::Fd parent(::open(dir->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() >= 0) (void)::fsync(parent.get());
  return {};
}

}  // namespace morvalix::desktop::updater::swap
