/*
 * Gives browser tests a real HTTP peer on the loopback interface, pixel access to PNG bytes and a
 * list of processes still alive in a group. The constructor binds a socket and starts serve(),
 * which takes one connection at a time from accept through read_head() and the handler to a sent
 * answer or the held list. mu_ guards what that thread writes and the test reads. The destructor
 * signals an eventfd before joining, since serve() may be blocked in poll without a timeout.
 */
#include "server/internal/browser/browsertest/browsertest.h"

#include <fcntl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace morvalix::browser::browsertest {

namespace {

// Reads until the end of the head, for at most 5 s.
std::string read_head(int fd) {
  std::string head;
  char buf[4096];
  // The cap is tested before each read, so 65535 bytes still allow another read of up to 4096. On
  // a timeout, end of stream or error the caller gets whatever came, possibly nothing.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

}  // namespace

Loopback::Loopback(Handler handler, std::chrono::milliseconds hold)
    : handler_(std::move(handler)),
      listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      hold_(hold) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is zero, so the kernel picks a free one and getsockname reads it back. If a
  // step fails, port_ stays 0 and no thread starts.
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 64) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

Loopback::~Loopback() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

std::string Loopback::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int Loopback::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

int Loopback::held() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(held_.size());
}

std::vector<std::string> Loopback::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

std::string Loopback::ok(const std::string& content_type, const std::string& body, const std::string& headers) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

void Loopback::serve() {
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      if (hold_.count() > 0) std::erase_if(held_, [&](const auto& h) { return h.first <= now; });
      for (const auto& h : held_) {
        if (hold_.count() == 0) break;
        // Rounding up turns 0.4 ms into a wait of 1 ms; with 0, poll would return at once and the
        // loop would spin until the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(h.first - now).count();
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
      }
    }
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) <= 0) continue;
    // The eventfd is never read, so it stays readable; testing it first lets shutdown win over
    // connections waiting to be accepted.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    fs::Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    if (!handler_) {
      std::lock_guard lock(mu_);
      held_.emplace_back(std::chrono::steady_clock::now() + hold_, std::move(conn));
      continue;
    }
    std::string head = read_head(conn.get());
    // The handler runs without mu_, which is not recursive, so it may itself call connections() or
    // heads(). A silent peer skips the handler and is held with no head recorded.
    std::string answer = head.empty() ? std::string() : handler_(head);
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer goes out, so a client that has its response finds its request
      // in heads().
      if (!head.empty()) heads_.push_back(head);
      if (answer.empty()) {
        held_.emplace_back(std::chrono::steady_clock::now() + hold_, std::move(conn));
        continue;
      }
    }
    std::string_view rest = answer;
    while (!rest.empty()) {
      // One send may take only part of the answer. MSG_NOSIGNAL makes a vanished peer an error
      // instead of a SIGPIPE that could end the test process.
      ssize_t n = ::send(conn.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

std::array<int, 4> Image::at(int x, int y) const {
  // Needs 0 <= x < width and 0 <= y < height. With width 10, pixel (3, 2) starts at (2 * 10 + 3) *
  // 4 = 92.
  const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

std::optional<Image> DecodePNG(const std::string& bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

std::vector<int> LiveGroupMembers(int pgid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that exits while its stat is read fails the read (ESRCH);
    // a stream would throw from its buffer, so read the file plainly.
    fs::Fd fd(::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    auto read = fs::read_up_to(fd.get(), 4096);
    if (!read) continue;
    const std::string& stat = *read;
    // "pid (comm) state ppid pgrp ...": the name may hold blanks and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Cutting at the last parenthesis makes "42 (a) b) S 1 40" leave " S 1 40": state S, parent 1,
    // group 40.
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace morvalix::browser::browsertest
