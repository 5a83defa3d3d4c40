#include "apps/desktop/src/clips/capture/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "apps/desktop/src/clips/upload/upload.h"

extern char** environ;

namespace morvalix::desktop::clips {

namespace fs = std::filesystem;

namespace {

// Removes the capture folder with whatever the program left in it.
struct Folder {
  fs::path path;
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

// Runs program with the one argument and waits for it; what it wrote on
// standard error, or nullopt when it could not be started. Standard output is
// read and dropped so a chatty program never blocks on a full pipe.
std::optional<std::string> run(const fs::path& program, const fs::path& arg) {
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
  const std::string prog = program.string();
  const std::string target = arg.string();
  std::array<char*, 3> argv{const_cast<char*>(prog.c_str()), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  ::close(out.fd[1]);
  out.fd[1] = -1;
  ::close(err.fd[1]);
  err.fd[1] = -1;

  std::string stderr_text;
  std::array<pollfd, 2> fds{pollfd{out.fd[0], POLLIN, 0}, pollfd{err.fd[0], POLLIN, 0}};
  int open = 2;
  std::array<char, 4096> buf{};
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = ::read(p.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        p.fd = -1;
        --open;
        continue;
      }
      if (p.fd == err.fd[0]) stderr_text.append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit status says nothing the file and standard error don't.
  return stderr_text;
}

}  // namespace

Result<std::optional<nlohmann::ordered_json>> capture(const fs::path& program) {
  // mkdtemp makes the folder 0700 under a fresh name, so no other user can
  // plant or swap the capture file.
  std::string tmpl = (fs::temp_directory_path() / "morvalix-capture-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(ErrScreenshotFailed);
  const Folder folder{tmpl};
  const fs::path target = folder.path / "capture.png";

  auto said = run(program, target);
  if (!said) return fail(ErrScreenshotFailed);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) {
    if (!said->empty()) return fail(ErrScreenshotFailed);
    return std::optional<nlohmann::ordered_json>();
  }
  auto bytes = read_image(target);
  if (!bytes) return fail(bytes.error());
  auto clip = upload(*bytes, kKindScreenshot);
  if (!clip) return fail(clip.error());
  return std::optional<nlohmann::ordered_json>(std::move(*clip));
}

}  // namespace morvalix::desktop::clips
