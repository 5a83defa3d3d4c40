#include "common/ids/ids.h"

#include <sys/random.h>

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

std::string newID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char raw[26];
  // The kernel's source does not fail once it is seeded; an identifier
  // generator has no way to report failure to its many callers, so a failure
  // here is fatal rather than a silently weak id.
  if (!random_bytes(raw)) std::abort();
  std::string out(26, 'A');
  for (int i = 0; i < 26; ++i) out[i] = kAlphabet[raw[i] & 0x1F];
  return out;
}

Result<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (auto r = random_bytes(raw); !r) return fail(r.error());
  return text::lower_hex(raw.data(), raw.size());
}

}  // namespace morvalix::ids
