/*
 * Waits on a loopback socket for the browser's redirect and takes a code and an optional issuer
 * out of it. receive accepts a connection, reads its head and hands it to check_head, which tests
 * the request line and Host before parse tests the query. A refused connection is answered, logged
 * and closed, and the loop accepts the next one; a cancellation ends it. On success the open
 * connection moves out in the Callback, so the browser waits until the caller calls finish.
 */
#include "apps/desktop/src/account/callback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "apps/desktop/src/account/provider.h"
#include "common/text/text.h"

namespace morvalix::desktop::account::callback {

namespace {

using Clock = std::chrono::steady_clock;

// Ends with the blank line that closes a head, so it has to be the last thing appended to an
// answer.
constexpr std::string_view kHeaders =
    "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a browser that has hung up into an error return; without it
    // SIGPIPE would by default end the whole process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool set_timeout(int fd, int option, std::chrono::microseconds t) {
  timeval tv{};
  // Split because tv_usec has to stay below one million: 100 ms becomes 0 s and 100000 µs, 1 s
  // becomes 1 s and 0 µs.
  tv.tv_sec = static_cast<time_t>(t.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    // Trailing whitespace leaves start at the end of the text, and this test keeps it from adding
    // an empty piece.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The listener's answer to a connection it does not take.
void refuse(Socket& conn, const Error& reason) {
  std::fprintf(stderr, "account: ignored callback connection (%s)\n", reason.message().c_str());
  reply(conn.fd(), reason.is(ErrStateMismatch) ? "400 Bad Request" : "404 Not Found");
  conn.close();
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.release();
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 a second close does nothing. refuse closes the connection and the destructor then
  // closes again; a stale number could by then belong to another open file.
  fd_ = -1;
}

Result<Listener> Listener::bind() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return fail(ErrListenerFailed);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free port; address() reads the chosen one back from the socket.
  addr.sin_port = 0;
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(ErrListenerFailed);
  if (::listen(s.fd(), SOMAXCONN) != 0) return fail(ErrListenerFailed);
  return Listener(std::move(s));
}

Result<std::string> Listener::address() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) {
    return fail(ErrListenerFailed);
  }
  char host[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host)) return fail(ErrListenerFailed);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

void Callback::finish(std::string_view location) {
  std::string answer = "HTTP/1.1 303 See Other\r\nLocation: ";
  answer.append(location).append("\r\n").append(kHeaders);
  write_all(stream.fd(), answer);
  stream.close();
}

Result<void> check(const std::atomic<bool>& cancel, Clock::time_point deadline) {
  if (cancel.load()) return fail(ErrCancelled);
  if (Clock::now() >= deadline) return fail(ErrTimeout);
  return {};
}

Result<Parsed> parse(std::string_view target, std::string_view state) {
  // parse_uri needs a scheme, which the request target lacks, so a fixed one goes in front. Only
  // the path and the query are read afterwards.
  const std::string text = "http://127.0.0.1" + std::string(target);
  auto url = boost::urls::parse_uri(text);
  if (!url) return fail(ErrInvalidCallback);
  if (url->encoded_path() != kPath) return fail(ErrInvalidCallback);
  boost::urls::encoding_opts form;
  // Reads "+" as a space, as HTML forms write it: "a%2Bb+c" becomes "a+b c".
  form.space_as_plus = true;
  std::size_t pairs = 0, states = 0, issuers = 0, codes = 0;
  std::string got_state, code;
  std::optional<std::string> iss, error;
  if (url->has_query()) {
    for (const auto& p : url->params(form)) {
      // Form reading skips the empty pieces between two "&".
      if (p.key.empty() && !p.has_value) continue;
      ++pairs;
      if (p.key == "state") {
        ++states;
        got_state = p.value;
      } else if (p.key == "iss") {
        ++issuers;
        iss = p.value;
      } else if (p.key == "code") {
        ++codes;
        code = p.value;
      } else if (p.key == "error") {
        if (!error) error = p.value;
      }
    }
  }
  // Exactly one pair may stand beside state and the optional iss. state, code and iss make 3 = 2 +
  // 1 and pass; state, code and extra make 3 against 2 and fail. Whether that one pair is a code
  // or an error is settled further down.
  if (states != 1 || issuers > 1 || pairs != 2 + issuers) return fail(ErrInvalidCallback);
  // The comparison takes as long wherever the two differ.
  if (got_state.size() != state.size() || CRYPTO_memcmp(got_state.data(), state.data(), state.size()) != 0) {
    return fail(ErrStateMismatch);
  }
  // Stands after the state check, so a request without the right state cannot end the wait by
  // claiming a cancellation.
  if (error && *error == "account_cancelled") return fail(ErrCancelled);
  if (codes != 1 || code.empty() || code.size() > kCodeLimit) return fail(ErrInvalidCallback);
  return Parsed{std::move(code), std::move(iss)};
}

Result<Parsed> check_head(std::string_view head, std::string_view address, std::string_view state) {
  if (!text::valid_utf8(head)) return fail(ErrInvalidCallback);
  const std::size_t end = head.find('\n');
  const std::string_view request_line = strip_cr(head.substr(0, end));
  const auto parts = split_whitespace(request_line);
  if (parts.size() != 3 || parts[0] != "GET" || parts[2] != "HTTP/1.1") return fail(ErrInvalidCallback);
  std::size_t hosts = 0;
  bool host_matches = false;
  std::string_view rest = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = strip_cr(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t colon = line.find(':');
    // Lines without a colon, such as the empty one that ends the head, are passed over.
    if (colon == std::string_view::npos || !equals_ignoring_case(line.substr(0, colon), "host")) continue;
    ++hosts;
    // A later Host overwrites this result, which does not matter since two of them fail the count
    // below.
    host_matches = text::trim_space(line.substr(colon + 1)) == address;
  }
  if (hosts != 1 || !host_matches) return fail(ErrInvalidCallback);
  return parse(parts[1], state);
}

void reply(int fd, std::string_view status) {
  std::string answer = "HTTP/1.1 ";
  answer.append(status).append("\r\n").append(kHeaders);
  write_all(fd, answer);
}

Result<Callback> receive(Listener listener, std::string_view state, const std::atomic<bool>& cancel,
                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto address = listener.address();
  if (!address) return fail(address.error());
  for (;;) {
    if (auto c = check(cancel, deadline); !c) return fail(c.error());
    Socket conn(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.fd() < 0) {
      const int err = errno;
      // None of these means the listener is broken: no one has connected yet, a signal came in, or
      // a browser left before it was accepted. The short sleep keeps the loop from spinning.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
        std::this_thread::sleep_for(kIdle);
        continue;
      }
      return fail(ErrListenerFailed);
    }
    const int flags = ::fcntl(conn.fd(), F_GETFL);
    // The timeouts set next act only on a blocking socket; a non-blocking one would return EAGAIN
    // at once and make the read loop spin.
    if (flags >= 0) (void)::fcntl(conn.fd(), F_SETFL, flags & ~O_NONBLOCK);
    if (!set_timeout(conn.fd(), SO_RCVTIMEO, kReadTimeout) || !set_timeout(conn.fd(), SO_SNDTIMEO, kWriteTimeout)) {
      return fail(ErrListenerFailed);
    }
    // The whole wait may end sooner than this connection's own limit: with 0.5 s left, the
    // connection gets 0.5 s and not 2 s.
    const auto own_deadline = std::min(Clock::now() + kConnectionLimit, deadline);
    std::string head;
    std::optional<Error> reason;
    for (;;) {
      if (auto c = check(cancel, own_deadline); !c) {
        // When own_deadline passes, only this connection is refused; the check at the top of the
        // outer loop decides whether the whole wait is over.
        reason = c.error();
        break;
      }
      char buf[1024];
      const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
      // EAGAIN is the 100 ms read timeout here; going round again lets check see the flag and the
      // deadline.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        reason = Error(ErrInvalidCallback);
        break;
      }
      head.append(buf, static_cast<std::size_t>(n));
      if (head.ends_with("\r\n\r\n")) break;
      if (head.size() > kHeadLimit) {
        reason = Error(ErrInvalidCallback);
        break;
      }
    }
    if (!reason) {
      auto parsed = check_head(head, *address, state);
      if (parsed) return Callback{std::move(parsed->code), std::move(parsed->iss), std::move(conn)};
      reason = parsed.error();
    }
    // Reached both when the flag was set during the read and when the service sent its cancel
    // callback, so either one ends the wait with the same answer.
    if (reason->is(ErrCancelled)) {
      reply(conn.fd(), "400 Bad Request");
      return fail(ErrCancelled);
    }
    refuse(conn, *reason);
  }
}

}  // namespace morvalix::desktop::account::callback
