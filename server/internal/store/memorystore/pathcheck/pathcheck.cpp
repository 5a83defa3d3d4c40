/*
 * Sums up what a path inside a folder currently holds, so that a later look can be compared with
 * it. A regular file gives a SHA-256 digest, a folder or a glob gives a fixed scope marker, and
 * the rest gives a state of missing or unverified. Reader puts a cache in front of this, keeping
 * folder handles and answers until it is closed.
 */
#include "server/internal/store/memorystore/pathcheck/pathcheck.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "common/text/text.h"

namespace morvalix::store::memorystore::pathcheck {

namespace {

// A result carries either a digest or a state; the other field stays empty.
Result missing() { return {.Digest = "", .State = std::string(kStateMissing)}; }
Result unverified() { return {.Digest = "", .State = std::string(kStateUnverified)}; }
Result scope() { return {.Digest = std::string(kDigestScope), .State = ""}; }

// Relative, non-empty, and never climbing above its start with "..".
bool is_local(std::string_view path) {
  // A NUL is refused because the system calls would end the path there and open something other
  // than what was checked.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  int depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // Depth may return to 0 but not pass below it: "a/../b" goes 1, 0, 1 and is accepted,
      // "a/../../b" goes 1, 0, -1 and is refused.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Hashes an open regular file whose size was `size` at opening. Any sign
// that the file changed while it was read gives "unverified", never a digest.
Result hash_file(int fd, const struct stat& opened) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return unverified();
  std::array<char, 65536> buf;
  std::size_t total = 0;
  bool failed = false;
  while (total <= kMaxHashedBytes) {
    // Asks for at most one byte beyond the limit. That is enough to notice a file that has grown
    // too large, without reading the rest of it.
    std::size_t want = std::min(buf.size(), kMaxHashedBytes + 1 - total);
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) {
      failed = true;
      break;
    }
  }
  struct stat after{};
  // The byte count must equal the size at opening and the modification time must be unchanged, or
  // the digest could mix old and new content.
  if (failed || total > kMaxHashedBytes || total != static_cast<std::size_t>(opened.st_size) ||
      ::fstat(fd, &after) != 0 || !same_time(after.st_mtim, opened.st_mtim)) {
    return unverified();
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return unverified();
  return {.Digest = text::lower_hex(digest.data(), len), .State = ""};
}

}  // namespace

Result Fingerprint(const fs::Fd& folder, std::string_view path) {
  // A folder that could not be opened arrives here as an empty handle and reads as missing.
  if (!folder || !is_local(path)) return missing();

  if (std::size_t glob = path.find_first_of("*?["); glob != std::string_view::npos) {
    // The folder the glob's literal part names: "src/*.ts" -> "src", "*.ts" -> ".".
    std::string literal(path.substr(0, glob));
    literal += '_';
    std::size_t slash = literal.rfind('/');
    std::string dir = slash == std::string::npos ? "." : literal.substr(0, slash);
    if (dir.empty()) dir = ".";
    // Checks that the folder exists, not that a file matches: "src/api/x*.ts" looks up "src/api".
    return fs::open_beneath(folder.get(), dir, O_PATH) ? scope() : missing();
  }

  // O_PATH with O_NOFOLLOW hands back a final symbolic link itself (seen
  // below as not a regular file) instead of refusing it.
  auto looked = fs::open_beneath(folder.get(), std::string(path), O_PATH | O_NOFOLLOW);
  if (!looked) return missing();
  struct stat seen{};
  if (::fstat(looked->get(), &seen) != 0) return missing();
  if (S_ISDIR(seen.st_mode)) return scope();
  // Links, devices and pipes end here, and so do files over the limit, before a byte is read.
  if (!S_ISREG(seen.st_mode) || static_cast<std::size_t>(seen.st_size) > kMaxHashedBytes) return unverified();

  // Non-blocking: a FIFO put in the file's place must not stall the pass.
  auto file = fs::open_beneath(folder.get(), std::string(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return missing();
  struct stat opened{};
  // The path is opened twice, so device and inode are compared to make sure that the file looked
  // at is the one about to be read.
  if (::fstat(file->get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev ||
      opened.st_ino != seen.st_ino) {
    return unverified();
  }
  return hash_file(file->get(), opened);
}

Result Reader::Read(std::string_view folder, std::string_view path) {
  std::string key;
  key.reserve(folder.size() + 1 + path.size());
  // The NUL keeps the pair apart: folder "a" with path "bc" and folder "ab" with path "c" would
  // otherwise share a key.
  key.append(folder).push_back('\0');
  key.append(path);
  if (auto hit = results_.find(key); hit != results_.end()) return hit->second;

  auto it = folders_.find(std::string(folder));
  if (it == folders_.end()) {
    fs::Fd fd;
    // A folder that is empty, holds a NUL or fails to open is stored as an empty handle, so it is
    // not tried again before Close().
    if (!folder.empty() && folder.find('\0') == std::string_view::npos) {
      int raw = ::open(std::string(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (raw >= 0) fd = fs::Fd(raw);
    }
    it = folders_.emplace(std::string(folder), std::move(fd)).first;
  }
  Result r = Fingerprint(it->second, path);
  // Missing and unverified answers are kept too, so repeated reads agree even if the file changes
  // in between.
  results_.emplace(std::move(key), r);
  return r;
}

// Forgets handles and answers together; the next Read() opens its folder anew.
void Reader::Close() {
  folders_.clear();
  results_.clear();
}

}  // namespace morvalix::store::memorystore::pathcheck
