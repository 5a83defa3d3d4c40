#include "common/ids/ids.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/text/text.h"

namespace morvalix::ids {

Result<void> random_bytes(std::span<unsigned char> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("random", errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

constexpr std::size_t kIDBytes = 26;

// Bumped in a forked child: a pool the parent had filled must not hand the
// child the same bytes the parent goes on to use.
std::atomic<unsigned> fork_generation{0};

// Random bytes for identifiers, drawn from the kernel a few dozen ids at a
// time: a batch of requests makes ids one after another, and one system call
// per id cost more than the rest of making it.
struct IDPool {
  unsigned char bytes[kIDBytes * 32];
  std::size_t used = sizeof(bytes);
  unsigned generation = 0;

  const unsigned char* take() {
    static const bool hooked = [] {
      return ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); }) == 0;
    }();
    const unsigned now = fork_generation.load();
    if (!hooked || generation != now || used + kIDBytes > sizeof(bytes)) {
      // The kernel's source does not fail once it is seeded; an identifier
      // generator has no way to report failure to its many callers, so a
      // failure here is fatal rather than a silently weak id.
      if (!random_bytes(bytes)) std::abort();
      used = 0;
      generation = now;
    }
    const unsigned char* out = bytes + used;
    used += kIDBytes;
    return out;
  }
};

}  // namespace

std::string newID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  thread_local IDPool pool;
  const unsigned char* raw = pool.take();
  std::string out(kIDBytes, 'A');
  for (std::size_t i = 0; i < kIDBytes; ++i) out[i] = kAlphabet[raw[i] & 0x1F];
  return out;
}

Result<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (auto r = random_bytes(raw); !r) return fail(r.error());
  return text::lower_hex(raw.data(), raw.size());
}

}  // namespace morvalix::ids
