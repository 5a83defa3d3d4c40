#include "apps/desktop/src/clips/upload/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apps/desktop/src/lifecycle/health/health.h"

namespace morvalix::desktop::clips {

namespace health = lifecycle::health;

Result<nlohmann::ordered_json> upload(const std::string& bytes, std::string_view kind) {
  return upload(bytes, kind, kUploadLimit);
}

Result<nlohmann::ordered_json> upload(const std::string& bytes, std::string_view kind, std::chrono::milliseconds limit) {
  health::Exchange request{.method = "POST",
                           .target = "/v1/clips?kind=" + std::string(kind),
                           // For JPEG bytes too: the server judges the bytes.
                           .headers = {"Content-Type: image/png"},
                           .body = &bytes,
                           .limit = limit};
  auto answer = health::exchange(request);
  if (!answer) {
    // A listener that failed the proof is as good as no answer.
    if (answer.error().is(health::ErrHealthFailed)) return fail(ErrNetwork);
    return fail(answer.error());
  }
  auto parsed = nlohmann::ordered_json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded()) return fail(ErrNetwork);
  if (answer->status >= 200 && answer->status <= 299) return parsed;
  if (parsed.is_object()) {
    auto code = parsed.find("code");
    if (code != parsed.end() && code->is_string()) return fail(Error(code->get<std::string>()));
  }
  return fail(ErrGeneric);
}

Result<std::string> read_image(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrScreenshotReadFailed);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(ErrScreenshotReadFailed);
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxClipBytes) return fail(ErrClipTooLarge);

  // One byte past the limit tells a file that grew since fstat from one that
  // just fits.
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got <= kMaxClipBytes) {
    if (got == out.size()) out.resize(std::min(out.size() * 2, kMaxClipBytes + 1));
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrScreenshotReadFailed);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxClipBytes) return fail(ErrClipTooLarge);
  out.resize(got);
  return out;
}

}  // namespace morvalix::desktop::clips
