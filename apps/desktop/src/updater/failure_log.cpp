#include "apps/desktop/src/updater/failure_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/fs/fs.h"
#include "common/runtime/instance.h"
#include "common/time/time.h"

namespace morvalix::desktop::updater::failure_log {

std::string line(timefmt::Time at, std::string_view kind, std::string_view failure) {
  std::string out = timefmt::utc_offset_text(at);
  out += ' ';
  out += kind;
  out += ": ";
  out += failure;
  out += '\n';
  return out;
}

void record(std::string_view kind, std::string_view failure) {
  auto instance = runtime::Instance::current();
  if (!instance) return;
  const auto folder = instance->data_dir / "logs";
  const std::string text = line(timefmt::now(), kind, failure);
  // A failure here shows as the open's.
  (void)fs::mkdir_all(folder, 0700);
  fs::Fd fd(::open((folder / kFileName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                   0600));
  if (!fd) return;
  // One write puts the whole line at the end; a short one is finished
  // from where it stopped.
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace morvalix::desktop::updater::failure_log
