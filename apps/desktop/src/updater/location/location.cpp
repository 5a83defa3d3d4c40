/*
 * Moves the application out of a folder where it cannot update itself, such as removable media, a
 * read-only mount or a parent it may not write to, into its own data folder. relocate_app() finds
 * the real folder, copies it unless an equal or newer version is already at the target, starts the
 * program there, repoints an enabled login item and asks the old process to quit. The copy is
 * built under a partial name and compared entry by entry with its source before it takes the
 * target's name. Failures in copying or starting go to the failure log in full, while the caller
 * gets one fixed code.
 */
#include "apps/desktop/src/updater/location/location.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "apps/desktop/src/appconfig/appconfig.h"
#include "apps/desktop/src/background/login/login.h"
#include "apps/desktop/src/updater/failure_log.h"
#include "common/fs/fs.h"
#include "common/jsonread/parse.h"
#include "common/runtime/instance.h"
#include "common/text/text.h"

extern char** environ;

namespace morvalix::desktop::updater::location {

namespace {

namespace fsys = std::filesystem;

constexpr off_t kManifestLimit = off_t{1} << 20;
constexpr std::string_view kManifest = "app.json";
// What is kept of a tool's standard error; its message comes first.
constexpr std::size_t kErrorLimit = std::size_t{64} << 10;

// Compares whole path components, the root "/" being the first. So /media/usb/app leads with "/"
// and "media", while /mediator/app does not.
bool leads_with(const fsys::path& p, std::initializer_list<std::string_view> parts) {
  auto it = p.begin();
  for (auto want : parts) {
    if (it == p.end() || it->native() != want) return false;
    ++it;
  }
  return true;
}

std::string system_text(std::string_view what, int e) { return fmt::format("{}: {}", what, std::strerror(e)); }

// Removes whatever lies at p; a link is removed itself, never followed.
Result<void> remove_tree(const fsys::path& p) {
  std::error_code ec;
  const auto st = fsys::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(Error(system_text("removing " + p.string(), ec.value())));
  }
  // A missing path counts as removed, so callers need not check for it first.
  if (!fsys::exists(st)) return {};
  fsys::remove_all(p, ec);
  if (ec) return fail(Error(system_text("removing " + p.string(), ec.value())));
  return {};
}

// One entry of a tree as the check compares it.
struct Entry {
  // The file type bits; mode below holds the permissions with the set-id and sticky bits. Size
  // stays 0 for folders, whose own size depends on the file system and would make equal trees
  // differ.
  mode_t kind = 0;
  mode_t mode = 0;
  off_t size = 0;
  // A file's SHA-256, a link's target.
  std::string content;
  bool operator==(const Entry&) const = default;
};

Result<std::string> sha256(int root, const std::string& rel) {
  // O_NONBLOCK keeps the open from hanging if the name has become a pipe since the walk saw it,
  // and O_NOCTTY keeps a terminal from becoming the controlling one.
  auto fd = fs::open_beneath(root, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fail(fd.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail(Error("sha-256 unavailable"));
  std::vector<char> buf(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error(system_text("reading " + rel, errno)));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) {
      return fail(Error("sha-256 failed"));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return fail(Error("sha-256 failed"));
  return text::lower_hex(digest, len);
}

// The tree by relative name, the root itself as ".".
Result<std::map<std::string, Entry>> listing(const fsys::path& root) {
  fs::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(Error(system_text("opening " + root.string(), errno)));
  struct stat top{};
  if (::fstat(dir.get(), &top) != 0) return fail(Error(system_text("reading " + root.string(), errno)));
  std::map<std::string, Entry> out;
  out.emplace(".", Entry{S_IFDIR, top.st_mode & 07777, 0, {}});
  // The callback can only stop the walk, so its reason is carried out here and checked after the
  // walk's own result.
  std::optional<Error> failed;
  auto walked = fs::walk_beneath(dir.get(), [&](const std::string& rel, const struct stat& st) {
    Entry e{st.st_mode & S_IFMT, st.st_mode & 07777, 0, {}};
    if (S_ISREG(st.st_mode)) {
      e.size = st.st_size;
      auto hash = sha256(dir.get(), rel);
      if (!hash) {
        failed = hash.error();
        return fs::Walk::stop;
      }
      e.content = std::move(*hash);
    } else if (S_ISLNK(st.st_mode)) {
      // One byte more than the reported length: if readlinkat() fills the whole buffer, the link
      // grew in between and the target may be cut short, so it is an error. A link of 4 bytes gets
      // a buffer of 5, and a result of 5 is refused.
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlinkat(dir.get(), rel.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
        failed = Error(system_text("reading the link " + rel, n < 0 ? errno : EOVERFLOW));
        return fs::Walk::stop;
      }
      target.resize(static_cast<std::size_t>(n));
      e.size = n;
      e.content = std::move(target);
    } else if (!S_ISDIR(st.st_mode)) {
      // Pipes, sockets and devices have no content to compare, so a tree holding one is refused as
      // a whole.
      failed = Error(fmt::format("\"{}\" is not a file, folder or link", rel));
      return fs::Walk::stop;
    }
    out.emplace(rel, std::move(e));
    return fs::Walk::go;
  });
  if (!walked) return fail(walked.error());
  if (failed) return fail(*failed);
  return out;
}

bool executable_file(const fsys::path& p) {
  struct stat st{};
  // stat() follows links, so a link to an executable file passes too. Only the owner's execute bit
  // is looked at.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// The login item's name: the instance's identifier, as the login item
// commands name it.
std::optional<std::string> login_identifier() {
  const char* name = std::getenv("MORVALIX_INSTANCE");
  auto instance = runtime::Instance::resolve(name ? name : "", {});
  if (!instance) return std::nullopt;
  return instance->identifier;
}

Result<void> logged(const std::string& failure) {
  failure_log::record(kLogKind, failure);
  return fail(ErrRelocateFailed);
}

// Steps 4 to 9: the copy built beside the target, checked, and renamed over
// an older copy; the error is the failure log's text.
Result<void> copy_into(const fsys::path& source, const fsys::path& to) {
  // The order protects an older copy: it is removed only once the new one is complete and checked,
  // so a failure before that leaves it in place. The partial folder shares the target's parent,
  // which lets a plain rename finish the job. A partial folder left by an earlier failure is
  // cleared first.
  const auto building = partial(to);
  if (auto r = remove_tree(building); !r) return fail(r.error());
  if (auto r = fs::mkdir_all(to.parent_path(), 0700); !r) return fail(r.error());
  if (auto r = run({kCopyProgram, "-a", "--no-target-directory", "--", source.string(), building.string()}); !r) {
    return fail(r.error());
  }
  if (auto r = check_copy(source, building); !r) return fail(r.error().wrap("the copy"));
  if (auto r = remove_tree(to); !r) return fail(r.error());
  if (::rename(building.c_str(), to.c_str()) != 0) {
    return fail(Error(system_text(fmt::format("renaming {} to {}", building.string(), to.string()), errno)));
  }
  (void)fs::sync_dir(to.parent_path());
  return {};
}

}  // namespace

std::optional<fsys::path> bundle(const Settings& s) {
  if (s.install_dir.empty()) return std::nullopt;
  std::error_code ec;
  // Links are resolved so that needs_move() judges the folder the files really lie in, not the
  // place of a link to it. A folder that does not exist gives nothing.
  auto real = fsys::canonical(s.install_dir, ec);
  if (ec) return std::nullopt;
  return real;
}

bool removable_media(const fsys::path& p) {
  // Normalised first, so that "/media/../opt/app" is read as "/opt/app" and does not count as
  // removable.
  const auto clean = p.lexically_normal();
  return leads_with(clean, {"/", "media"}) || leads_with(clean, {"/", "run", "media"});
}

bool needs_move(const fsys::path& folder) {
  if (removable_media(folder)) return true;
  struct statvfs vfs{};
  if (::statvfs(folder.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) return true;
  // The swap renames the folder within its parent.
  const auto parent = folder.lexically_normal().parent_path();
  return ::access(parent.c_str(), W_OK) != 0;
}

std::optional<fsys::path> target(std::string_view identifier) {
  auto data = appconfig::data_folder(identifier);
  if (!data) return std::nullopt;
  return *data / kTargetName;
}

fsys::path partial(const fsys::path& target) {
  auto p = target;
  // += adds to the last name without a separator, which makes the result a sibling of the target
  // and not a folder inside it.
  p += kPartialSuffix;
  return p;
}

// Anything short of a readable manifest with a valid version string gives nothing, which
// relocate_app() treats like a missing copy and replaces.
std::optional<semver::Version> version_at(const fsys::path& folder) {
  auto raw = fs::read_regular_file(folder / kManifest, kManifestLimit);
  if (!raw) return std::nullopt;
  auto doc = jsonread::parse(*raw);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto v = doc->find("version");
  if (v == doc->end() || !v->is_string()) return std::nullopt;
  auto version = semver::parse(text::trim_space(v->get<std::string>()));
  if (!version) return std::nullopt;
  return *version;
}

Result<void> run(const std::vector<std::string>& command) {
  if (command.empty()) return fail(Error("no program"));
  // The program sees its own name, as a shell would start it, so its
  // messages read "cp: ..." in the failure log.
  std::vector<std::string> words = command;
  words[0] = fsys::path(command[0]).filename().string();
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not change or go away before the spawn.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(Error(system_text("pipe", errno)));
  fs::Fd read_end(pipe_fds[0]);
  fs::Fd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) return fail(Error(std::strerror(e)));
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(Error(std::strerror(e)));
  }
  int e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (e == 0) e = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The duplicate has to come before the close below, which takes the pipe's own descriptor away
  // in the child. Descriptor 2 stays open because dup2 does not carry over close-on-exec.
  if (e == 0) e = posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals are inherited across a spawn. The child gets an empty mask and
  // default handling, so that it can be ended as usual whatever this process has set.
  if (e == 0) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &all);
  pid_t child = -1;
  // posix_spawn() does not search PATH, so command[0] must be the program's path; argv carries
  // only its file name.
  if (e == 0) e = posix_spawn(&child, command[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return fail(Error(system_text(command[0], e)).with_code(e));
  // While this process holds a write end, the read loop below would never see the end of the pipe.
  write_end = fs::Fd();

  // Read to the end, so the tool never waits on a full pipe; only the
  // first part is kept.
  std::string err;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The last piece is trimmed to fit: with 65,000 of 65,536 bytes kept, a read of 4,096 adds
    // only 536.
    if (err.size() < kErrorLimit) err.append(buf, std::min(static_cast<std::size_t>(n), kErrorLimit - err.size()));
  }
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(child, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return fail(Error(system_text("waiting for " + command[0], errno)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string message(text::trim_space(text::to_utf8(text::to_utf32(err))));
  if (message.empty()) {
    message = WIFEXITED(status) ? fmt::format("{} exited with status {}", words[0], WEXITSTATUS(status))
                                : fmt::format("{} ended by signal {}", words[0], WTERMSIG(status));
  }
  return fail(Error(std::move(message)));
}

Result<void> check_copy(const fsys::path& source, const fsys::path& copy) {
  auto want = listing(source);
  if (!want) return fail(want.error());
  auto got = listing(copy);
  if (!got) return fail(got.error());
  // This pass finds entries that are missing or differ, and the one after it finds those only the
  // copy has. Kind is compared before mode and content so that the message names the most basic
  // difference.
  for (const auto& [name, w] : *want) {
    auto it = got->find(name);
    if (it == got->end()) return fail(Error(fmt::format("\"{}\" is missing", name)));
    const auto& g = it->second;
    if (w.kind != g.kind) return fail(Error(fmt::format("\"{}\" is of another kind", name)));
    if (w.mode != g.mode) return fail(Error(fmt::format("\"{}\" has mode {:o}, not {:o}", name, g.mode, w.mode)));
    if (w.size != g.size || w.content != g.content) return fail(Error(fmt::format("\"{}\" has other content", name)));
  }
  for (const auto& [name, g] : *got) {
    if (!want->contains(name)) return fail(Error(fmt::format("\"{}\" is extra", name)));
  }
  // A faithful copy of an incomplete install would pass the comparison, so the programs are
  // checked on their own.
  for (auto program : kPrograms) {
    if (!executable_file(copy / program)) {
      return fail(Error(fmt::format("\"{}\" is not an executable program", program)));
    }
  }
  return {};
}

bool relocate_status(Updater& u) {
  // The lock lasts only for this condition and is released before the disk is touched.
  if (!u.lock()->snapshot.enabled) return false;
  auto folder = bundle(u.settings());
  return folder && needs_move(*folder);
}

Result<void> relocate_app(Updater& u, std::shared_ptr<lifecycle::commands::App> app, lifecycle::Runtime& rt) {
  auto source = bundle(u.settings());
  if (!source || !needs_move(*source)) return fail(ErrRelocateNotNeeded);
  auto to = target(u.settings().identifier);
  if (!to) return fail(ErrRelocateFailed);
  std::optional<semver::Version> own;
  if (auto v = semver::parse(u.lock()->snapshot.current_version)) own = *v;
  const auto there = version_at(*to);
  // With own at 1.2.0, a copy at 1.1.0 is replaced, while 1.2.0 or 1.3.0 is started as it is. If
  // either version cannot be read, the copy is made anew.
  if (!own || !there || *there < *own) {
    if (auto copied = copy_into(*source, *to); !copied) return logged(copied.error().message());
  }
  const auto program = *to / kPrograms[0];
  // Started before this process is asked to quit, so a failed start leaves the user with the
  // running application.
  if (auto started = app->relaunch(program, u.settings().arguments); !started) {
    return logged(started.error().message());
  }
  // The next login starts the moved copy; the old one stays where it was,
  // so a failure here only leaves the login on the old program.
  if (auto id = login_identifier()) {
    // Only an item that is already on is pointed at the new program; a login start the user has
    // off stays off.
    if (auto on = background::login::login_item(*id); on && *on) {
      if (auto set = background::login::set_login_item(*id, true, program); !set) {
        failure_log::record(kLogKind, "login item: " + set.error().message());
      }
    }
  }
  lifecycle::commands::confirm_quit(std::move(app), rt);
  return {};
}

}  // namespace morvalix::desktop::updater::location
