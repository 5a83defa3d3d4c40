/*
 * Speaks HTTP/1.1 over one blocking socket and parses what comes back. Conn gathers received bytes
 * in buf_, which its reads share: read_until leaves them there, while read_response cuts one
 * response off the front. How much to cut is settled by complete, and parse_response turns those
 * bytes into status, headers and a de-chunked body. request runs the whole path once: connect,
 * send, read.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <strings.h>

#include "tests/support/patience.h"

namespace morvalix::testing {

std::optional<std::string> Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

Conn::Conn(const std::string& addr) {
  // Split at the last colon, since an IPv6 host has its own: "[::1]:7317" gives port 7317 and host
  // "[::1]", whose brackets are then dropped for inet_pton. The host must be numeric; names are
  // not looked up.
  std::string host = addr.substr(0, addr.rfind(':'));
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  bool v6 = !host.empty() && host.front() == '[';
  if (v6) host = host.substr(1, host.size() - 2);
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) close();
}

Conn::~Conn() { close(); }

void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  // Reset so that a second close, such as the destructor's, can't hit a descriptor number reused
  // since.
  fd_ = -1;
}

void Conn::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size() && fd_ >= 0) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return; SIGPIPE would by default end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

namespace {
// Reads what is available within the deadline; false on close or timeout.
bool read_some(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline, bool& closed) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  // A timeout leaves closed as it was, so callers can tell it from the peer's close or a receive
  // error, which set it below.
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) {
    closed = true;
    return false;
  }
  buf.append(tmp, static_cast<std::size_t>(n));
  return true;
}
}  // namespace

std::string Conn::read_until(const std::string& needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + patient(limit);
  bool closed = false;
  while (buf_.find(needle) == std::string::npos && !closed && fd_ >= 0) {
    if (!read_some(fd_, buf_, deadline, closed)) break;
  }
  return buf_;
}

bool Conn::closed_within(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + patient(limit);
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    read_some(fd_, buf_, deadline, closed);
  }
  return closed;
}

namespace {
// Whether raw holds a whole response; sets `end` to its length.
bool complete(const std::string& raw, bool closed, std::size_t& end) {
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  Response head = parse_response(raw.substr(0, head_end + 4));
  std::size_t body_start = head_end + 4;
  if (head.status == 204 || head.status == 304 || head.status / 100 == 1) {
    end = body_start;
    return true;
  }
  if (auto te = head.header("Transfer-Encoding"); te && strcasecmp(te->c_str(), "chunked") == 0) {
    // The search starts two bytes back, at the line end that closes the head, so that an empty
    // body ("0" right after the head) matches too. The pattern is 7 bytes long, hence term + 7.
    auto term = raw.find("\r\n0\r\n\r\n", body_start - 2);
    if (term == std::string::npos) return false;
    end = term + 7;
    return true;
  }
  if (auto cl = head.header("Content-Length")) {
    std::size_t n = std::stoul(*cl);
    if (raw.size() < body_start + n) return false;
    end = body_start + n;
    return true;
  }
  // With neither header the body runs until the peer closes, so only then is it whole.
  end = raw.size();
  return closed;
}
}  // namespace

Response Conn::read_response(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + patient(limit);
  bool closed = false;
  std::size_t end = 0;
  while (!complete(buf_, closed, end)) {
    if (closed || !read_some(fd_, buf_, deadline, closed)) {
      // The close itself may complete the response, so look once more. Otherwise whatever came is
      // parsed as it is, with status 0 if not even the status line arrived.
      if (closed && complete(buf_, true, end)) break;
      Response r = parse_response(buf_);
      buf_.clear();
      return r;
    }
  }
  Response r = parse_response(buf_.substr(0, end));
  // Bytes past this response stay for the next read on the connection.
  buf_.erase(0, end);
  return r;
}

Response parse_response(const std::string& raw) {
  Response r;
  r.raw = raw;
  auto line_end = raw.find("\r\n");
  if (line_end == std::string::npos) return r;
  auto sp = raw.find(' ');
  if (sp != std::string::npos && sp < line_end) r.status = std::atoi(raw.c_str() + sp + 1);
  auto head_end = raw.find("\r\n\r\n");
  std::size_t pos = line_end + 2;
  while (head_end != std::string::npos && pos < head_end) {
    auto e = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  if (head_end == std::string::npos) return r;
  std::string body = raw.substr(head_end + 4);
  auto te = r.header("Transfer-Encoding");
  if (te && strcasecmp(te->c_str(), "chunked") == 0) {
    std::string out;
    std::size_t p = 0;
    while (p < body.size()) {
      auto e = body.find("\r\n", p);
      if (e == std::string::npos) break;
      // The size is hexadecimal. For "5\r\nhello\r\n0\r\n\r\n", e is 1 and n is 5; the data starts
      // at 3 and p moves to 1 + 2 + 5 + 2 = 10, the closing "0".
      std::size_t n = std::stoul(body.substr(p, e - p), nullptr, 16);
      if (n == 0) break;
      out += body.substr(e + 2, n);
      p = e + 2 + n + 2;
    }
    body = out;
  }
  r.body = body;
  return r;
}

Response request(const std::string& addr, const std::string& method, const std::string& target,
                 const std::map<std::string, std::string>& headers, const std::string& body) {
  Conn c(addr);
  if (!c.ok()) throw std::runtime_error("connect " + addr + ": " + std::strerror(errno));
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // An empty POST, PUT or PATCH still states a length of 0, so the server knows that no body
  // follows.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  c.send(req);
  return c.read_response(std::chrono::seconds(30));
}

}  // namespace morvalix::testing
