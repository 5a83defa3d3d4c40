#include "tessdrive/src/app/output.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "tessdrive/src/core/rpc_codec.h"

namespace morvalix::tessdrive::app {

namespace {

// One write(2) may take less than a line above the pipe's atomic size; the
// rest follows under the same lock.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void Output::write(const nlohmann::json& message) {
  auto bytes = core::RPCCodec::encode(message);
  if (!bytes) fail();
  write_encoded(*bytes);
}

void Output::write_encoded(std::string_view line) {
  bool written;
  {
    std::lock_guard hold(lock_);
    written = write_all(fd_, line);
  }
  if (!written) fail();
}

void Output::fail() {
  static constexpr std::string_view kText = "output_failed\n";
  (void)write_all(STDERR_FILENO, kText);
  // Straight out: the other thread may be inside the loop or a write, and
  // no destructor should run under it.
  ::_exit(1);
}

}  // namespace morvalix::tessdrive::app
