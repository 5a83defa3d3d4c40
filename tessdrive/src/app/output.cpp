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

void Output::write_encoded(std::string_view line) { put(line, /*now=*/true); }

void Output::gather(const nlohmann::json& message) {
  auto bytes = core::RPCCodec::encode(message);
  if (!bytes) fail();
  gather_encoded(*bytes);
}

void Output::gather_encoded(std::string_view line) { put(line, /*now=*/false); }

void Output::flush() { put({}, /*now=*/true); }

void Output::put(std::string_view line, bool now) {
  bool written = true;
  {
    std::lock_guard hold(lock_);
    if (!now) {
      gathered_.append(line);
      return;
    }
    if (gathered_.empty()) {
      written = write_all(fd_, line);
    } else {
      // One write for the gathered lines and this one: the point of
      // gathering is fewer writes, and each wakes the reader.
      gathered_.append(line);
      written = write_all(fd_, gathered_);
      // Kept for the next turn's lines, unless a large one grew it.
      if (gathered_.capacity() > kKeptCapacity) {
        std::string().swap(gathered_);
      } else {
        gathered_.clear();
      }
    }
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
