#include "apps/desktop/src/lifecycle/process/logs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace morvalix::desktop::lifecycle::process::logs {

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

namespace {

// What a reader still takes from its pipe once told to finish: what the pipe
// holds, bounded against a process that goes on writing.
constexpr std::size_t kDrainLimit = 1024 * 1024;

// Reads fd until the service closes it, or, once wake is readable, until the
// pipe is empty.
void read_into(int fd, int wake, const std::shared_ptr<Queue>& q) {
  char buf[kChunk];
  bool draining = false;
  std::size_t drained = 0;
  while (!draining || drained < kDrainLimit) {
    if (!draining) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      const int ready = ::poll(p, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (p[1].revents & POLLIN) {
        draining = true;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        continue;
      }
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The end of the output, or an empty pipe while draining.
    if (n <= 0) break;
    drained += draining ? static_cast<std::size_t>(n) : 0;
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

Result<std::unique_ptr<Capture>> Capture::start(int out, int err, const std::filesystem::path& path) {
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int e = errno;
    for (int fd : {out, err}) {
      if (fd >= 0) ::close(fd);
    }
    return fail(errno_error("log capture", e));
  }
  std::unique_ptr<Capture> c(new Capture());
  c->wake_ = wake;
  const int fds[2] = {out, err};
  int live = 0;
  for (int fd : fds) live += fd >= 0 ? 1 : 0;
  c->q_ = std::make_shared<Queue>(live);
  for (int fd : fds) {
    if (fd >= 0) c->threads_.start([fd, wake, q = c->q_](std::stop_token) { read_into(fd, wake, q); });
  }
  c->threads_.start([q = c->q_, path](std::stop_token) {
    while (auto chunk = q->pop()) {
      if (auto r = append(path, *chunk, kLimit); !r) {
        std::fprintf(stderr, "sidecar log: %s\n", r.error().message().c_str());
        q->consumer_done();
        return;
      }
    }
  });
  return c;
}

Capture::~Capture() { finish(); }

void Capture::finish() {
  if (wake_ < 0) return;
  const std::uint64_t one = 1;
  // An eventfd write of 8 bytes only fails at its counter's limit, which
  // one write never reaches; it stays readable, so every reader sees it.
  (void)!::write(wake_, &one, sizeof one);
  threads_.join();
  ::close(wake_);
  wake_ = -1;
}

}  // namespace morvalix::desktop::lifecycle::process::logs
