#include "apps/desktop/src/lifecycle/process/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace morvalix::desktop::lifecycle::process::logs {

namespace {

// The chunks of both readers in arrival order, bounded; the writer leaving
// (a failed append) releases the readers, and the last reader leaving ends
// the writer.
class Queue {
 public:
  explicit Queue(int producers) : producers_(producers) {}

  // False when the writer is gone.
  bool push(std::string chunk) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return q_.size() < kQueue || consumer_gone_; });
    if (consumer_gone_) return false;
    q_.push_back(std::move(chunk));
    cv_.notify_all();
    return true;
  }
  void producer_done() {
    std::lock_guard lock(mu_);
    --producers_;
    cv_.notify_all();
  }
  // Empty when every reader has ended and the queue is drained.
  std::optional<std::string> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || producers_ == 0; });
    if (q_.empty()) return std::nullopt;
    std::string c = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return c;
  }
  void consumer_done() {
    std::lock_guard lock(mu_);
    consumer_gone_ = true;
    q_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  int producers_;
  bool consumer_gone_ = false;
};

void read_into(int fd, const std::shared_ptr<Queue>& q) {
  char buf[kChunk];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!q->push(std::string(buf, static_cast<std::size_t>(n)))) break;
  }
  ::close(fd);
  q->producer_done();
}

}  // namespace

Result<void> append(const std::filesystem::path& path, std::string_view bytes, std::size_t limit) {
  struct stat st{};
  const std::size_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  if (size + bytes.size() > limit) {
    auto rotated = path;
    rotated.replace_extension("log.1");
    if (::rename(path.c_str(), rotated.c_str()) != 0) return fail(errno_error("rotate " + path.string(), errno));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error("open " + path.string(), errno));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail(errno_error("write " + path.string(), e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(errno_error("close " + path.string(), errno));
  return {};
}

void capture(int out, int err, const std::filesystem::path& path) {
  int fds[2] = {out, err};
  int live = 0;
  for (int fd : fds) live += fd >= 0 ? 1 : 0;
  auto q = std::make_shared<Queue>(live);
  for (int fd : fds) {
    if (fd >= 0) std::thread(read_into, fd, q).detach();
  }
  std::thread([q, path] {
    while (auto chunk = q->pop()) {
      if (auto r = append(path, *chunk, kLimit); !r) {
        std::fprintf(stderr, "sidecar log: %s\n", r.error().message().c_str());
        q->consumer_done();
        return;
      }
    }
  }).detach();
}

}  // namespace morvalix::desktop::lifecycle::process::logs
