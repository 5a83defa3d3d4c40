#include "server/internal/vault/proxy/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <list>
#include <mutex>
#include <thread>

#include "common/log/log.h"
#include "server/internal/dbtool/discover/discover.h"
#include "server/internal/vault/proxy/cancels.h"
#include "server/internal/vault/proxy/upstream.h"
#include "server/internal/vault/proxy/wire.h"

namespace morvalix::vault::proxy {

struct Proxy::State {
  int listener = -1;
  Context ctx;
  std::shared_ptr<Vault> vault;
  Options options;
  Cancels cancels;
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> opening{0};
  std::thread acceptor;

  // Each client's session: its thread and its connection, which the session
  // closes under `mu` once it ends, so a close of the proxy never shuts a
  // descriptor number that another open has reused.
  struct Session {
    std::thread thread;
    int client = -1;
    bool ended = false;
  };
  std::mutex mu;
  std::list<Session> sessions;  // guarded by mu
};

namespace {

using Clock = std::chrono::steady_clock;


// Waits for `events` on fd until the deadline (none: no limit).
bool wait_for(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      ms = static_cast<int>(left);
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

Result<void> read_exact(int fd, char* p, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (!wait_for(fd, POLLIN, deadline)) return fail("client read: deadline reached");
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got == 0) return fail("client read: connection closed");
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(fmt::format("client read: {}", std::strerror(errno)));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

Result<void> write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return fail("client write: deadline reached");
    const ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(fmt::format("client write: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

// The startup-phase loop: encryption requests are refused with "N", and the
// third read must bring the StartupMessage or CancelRequest.
Result<Startup> startup(int fd, Clock::time_point deadline) {
  for (int i = 0; i < 3; ++i) {
    std::string packet(4, '\0');
    if (auto r = read_exact(fd, packet.data(), 4, deadline); !r) return fail(r.error());
    auto len = StartupLength(packet);
    if (!len) return fail(len.error());
    packet.resize(*len);
    if (auto r = read_exact(fd, packet.data() + 4, *len - 4, deadline); !r) return fail(r.error());
    auto s = ParseStartup(packet);
    if (!s) return fail(s.error());
    if (s->kind == Startup::Kind::startup || s->kind == Startup::Kind::cancel) return s;
    if (auto r = write_all(fd, "N", deadline); !r) return fail(r.error());
  }
  return fail(ErrTooManyEncryption);
}

// Refuses the session with one FATAL ErrorResponse; the message becomes the
// session's error.
Error fatal(int fd, std::string_view code, std::string_view message, Clock::time_point deadline) {
  (void)write_all(fd, ErrorResponse(code, message), deadline);
  return Error(std::string(message));
}

Result<std::string> password(int fd, Clock::time_point deadline) {
  std::string header(5, '\0');
  if (auto r = read_exact(fd, header.data(), 5, deadline); !r) return fail(r.error());
  auto len = BodyLength(header, kMaxPasswordMessage);
  if (!len) return fail(len.error());
  std::string body(*len, '\0');
  if (auto r = read_exact(fd, body.data(), body.size(), deadline); !r) return fail(r.error());
  return ParsePassword(header[0], body);
}

// The opened session: the real one and the removal of its cancel key.
struct Opened {
  std::shared_ptr<RealSession> real;
  std::function<void()> remove;
};

// Null without an error when the connection carried a cancel request.
Result<std::optional<Opened>> open(Proxy::State& st, int fd, Clock::time_point deadline) {
  auto s = startup(fd, deadline);
  if (!s) return fail(s.error());
  if (s->kind == Startup::Kind::cancel) {
    st.cancels.forward(s->pid, s->secret);
    return std::optional<Opened>{};
  }
  auto secret = st.vault->Resolve(s->param("user"));
  if (!secret) return fail(fatal(fd, kCodeAuth, kMsgAuth, deadline));
  if (auto r = write_all(fd, AuthenticationCleartextPassword(), deadline); !r) return fail(r.error());
  auto pw = password(fd, deadline);
  if (!pw || !KeyMatches(*pw, secret->Proxy)) return fail(fatal(fd, kCodeAuth, kMsgAuth, deadline));
  if (!dbtool::discover::ParsePostgres(secret->Value)) {
    return fail(fatal(fd, kCodeNoAddress, kMsgNoAddress, deadline));
  }
  auto real = Connect(secret->Value, *s);
  if (!real) return fail(fatal(fd, kCodeUnreachable, ErrUnreachable.text, deadline));
  std::shared_ptr<RealSession> session = std::move(*real);

  std::string greeting = AuthenticationOk();
  for (const auto& [name, value] : session->parameters()) greeting += ParameterStatus(name, value);
  auto added = st.cancels.add([session] { session->cancel(); });
  if (!added) return fail(added.error());
  auto& [pair, remove] = *added;
  greeting += BackendKeyData(pair.pid, pair.secret);
  greeting += ReadyForQuery(session->transaction_status());
  if (auto r = write_all(fd, greeting, deadline); !r) {
    remove();
    return fail(r.error());
  }
  return std::optional<Opened>{Opened{std::move(session), std::move(remove)}};
}

// One direction of a splice: bytes read from one side and not yet written
// to the other.
struct Pipe {
  char buf[16384];
  std::size_t off = 0, len = 0;
  bool eof = false;   // nothing more will be read
  bool shut = false;  // the receiving side was half-closed
  bool empty() const { return off == len; }
};

// The real server's side: the raw socket or libpq's TLS handle on it.
struct Real {
  int fd;
  SSL* ssl;
  bool read_wants_write = false, write_wants_read = false;

  // >0 bytes, 0 at the end of the stream or on an error, -1 for "try later".
  ssize_t read(char* p, std::size_t n) {
    read_wants_write = false;
    if (ssl == nullptr) return plain(::recv(fd, p, n, 0));
    const int got = SSL_read(ssl, p, static_cast<int>(n));
    if (got > 0) return got;
    return retry(SSL_get_error(ssl, got), read_wants_write);
  }
  ssize_t write(const char* p, std::size_t n) {
    write_wants_read = false;
    if (ssl == nullptr) return plain(::send(fd, p, n, MSG_NOSIGNAL));
    const int put = SSL_write(ssl, p, static_cast<int>(n));
    if (put > 0) return put;
    bool wants_write = false;
    const ssize_t r = retry(SSL_get_error(ssl, put), wants_write);
    write_wants_read = r < 0 && !wants_write;
    return r;
  }
  void close_write() {
    if (ssl != nullptr) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
  }
  // Bytes OpenSSL holds already, decrypted or not: poll cannot see them.
  bool pending() const { return ssl != nullptr && SSL_has_pending(ssl) == 1; }

  static ssize_t plain(ssize_t r) {
    if (r > 0) return r;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
    return 0;
  }
  static ssize_t retry(int err, bool& wants_write) {
    if (err == SSL_ERROR_WANT_READ) return -1;
    if (err == SSL_ERROR_WANT_WRITE) {
      wants_write = true;
      return -1;
    }
    ERR_clear_error();
    return 0;
  }
};

// Copies both ways until both directions are finished; at the end of one
// direction's stream (or on its error) the receiving side is half-closed.
// One thread serves both directions: an OpenSSL handle must not be used by
// two threads at once.
void splice(int client, Real real) {
  ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
  ::fcntl(real.fd, F_SETFL, ::fcntl(real.fd, F_GETFL) | O_NONBLOCK);
  auto up = std::make_unique<Pipe>();    // client → real server
  auto down = std::make_unique<Pipe>();  // real server → client
  auto finish = [](Pipe& p, auto&& close_write) {
    if (p.eof && p.empty() && !p.shut) {
      p.shut = true;
      close_write();
    }
  };
  while (!(up->shut && down->shut)) {
    bool moved = false;
    if (!up->eof && up->empty()) {
      const ssize_t n = Real::plain(::recv(client, up->buf, sizeof up->buf, 0));
      if (n > 0) up->off = 0, up->len = static_cast<std::size_t>(n), moved = true;
      if (n == 0) up->eof = true;
    }
    if (!up->empty() && !up->shut) {
      const ssize_t n = real.write(up->buf + up->off, up->len - up->off);
      if (n > 0) up->off += static_cast<std::size_t>(n), moved = true;
      if (n == 0) up->eof = true, up->off = up->len;
    }
    finish(*up, [&] { real.close_write(); });
    if (!down->eof && down->empty()) {
      const ssize_t n = real.read(down->buf, sizeof down->buf);
      if (n > 0) down->off = 0, down->len = static_cast<std::size_t>(n), moved = true;
      if (n == 0) down->eof = true;
    }
    if (!down->empty() && !down->shut) {
      const ssize_t n = Real::plain(::send(client, down->buf + down->off, down->len - down->off, MSG_NOSIGNAL));
      if (n > 0) down->off += static_cast<std::size_t>(n), moved = true;
      if (n == 0) down->eof = true, down->off = down->len;
    }
    finish(*down, [&] { ::shutdown(client, SHUT_WR); });
    // Bytes OpenSSL holds are read without waiting, but only when there is
    // room for them: a slow client must not make this loop spin.
    if (moved || (real.pending() && !down->eof && down->empty())) continue;
    pollfd p[2] = {{client, 0, 0}, {real.fd, 0, 0}};
    if (!up->eof && up->empty()) p[0].events |= POLLIN;
    if (!down->empty()) p[0].events |= POLLOUT;
    if ((!down->eof && down->empty()) || real.write_wants_read) p[1].events |= POLLIN;
    if (!up->empty() || real.read_wants_write) p[1].events |= POLLOUT;
    if (p[0].events == 0 && p[1].events == 0) continue;
    // A side waited for in neither direction is left out: a hung-up socket
    // reports POLLHUP whatever is asked, and would make the loop spin.
    for (pollfd& q : p) {
      if (q.events == 0) q.fd = -1;
    }
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    // A broken client connection ends both directions.
    if ((p[0].revents & (POLLERR | POLLNVAL)) != 0)
      up->eof = true, up->off = up->len, down->eof = true, down->off = down->len;
  }
}

void serve(const std::shared_ptr<Proxy::State>& st, Proxy::State::Session* self, int client) {
  struct Ended {
    Proxy::State& st;
    Proxy::State::Session* self;
    ~Ended() {
      std::lock_guard lock(st.mu);
      ::close(self->client);
      self->client = -1;
      self->ended = true;
    }
  } ended{*st, self};
  const auto deadline = Clock::now() + st->options.opening;
  auto opened = open(*st, client, deadline);
  st->opening.fetch_sub(1);
  if (!opened) {
    log::debug("vault proxy", {{"err", opened.error()}});
    return;
  }
  if (!*opened) return;
  auto& [real, remove] = **opened;
  splice(client, Real{real->socket(), static_cast<SSL*>(real->tls())});
  real.reset();
  remove();
}

// Ends when the proxy is closed or its context ends, and closes the
// listener then.
void accept_loop(const std::shared_ptr<Proxy::State>& st) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{st->listener};
  while (!st->closed.load() && !st->ctx.done()) {
    pollfd p{st->listener, POLLIN, 0};
    const int n = ::poll(&p, 1, 200);
    if (n == 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0) return;
    const int c = ::accept4(st->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return;
    }
    // Small messages go out at once: a query waits for its answer.
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (st->opening.fetch_add(1) >= st->options.max_opening) {
      st->opening.fetch_sub(1);
      ::close(c);
      continue;
    }
    std::list<Proxy::State::Session> done;
    {
      std::lock_guard lock(st->mu);
      for (auto it = st->sessions.begin(); it != st->sessions.end();) {
        auto next = std::next(it);
        if (it->ended) done.splice(done.end(), st->sessions, it);
        it = next;
      }
      auto& session = st->sessions.emplace_back();
      session.client = c;
      session.thread = std::thread([st, self = &session, c] { serve(st, self, c); });
    }
    for (auto& d : done) d.thread.join();
  }
}

Result<std::pair<int, std::string>> listen_on(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail(fmt::format("vault proxy: bad address {}", addr));
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return fail(fmt::format("vault proxy: bad address {}: {}", addr, ::gai_strerror(rc)));
  }
  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return fail(fmt::format("listen {}: {}", addr, std::strerror(errno)));
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool ok = ::bind(fd, res->ai_addr, res->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0;
  ::freeaddrinfo(res);
  if (!ok) {
    const int e = errno;
    ::close(fd);
    return fail(fmt::format("listen {}: {}", addr, std::strerror(e)));
  }
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  char text[INET6_ADDRSTRLEN] = {};
  std::string bound;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    bound = fmt::format("[{}]:{}", text, ntohs(a->sin6_port));
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    bound = fmt::format("{}:{}", text, ntohs(a->sin_port));
  }
  return std::pair{fd, bound};
}

}  // namespace

Proxy::Proxy(std::shared_ptr<State> state, std::string address)
    : state_(std::move(state)), address_(std::move(address)) {}

Proxy::~Proxy() { close(); }

void Proxy::close() {
  if (state_->closed.exchange(true)) return;
  if (state_->acceptor.joinable()) state_->acceptor.join();
  // Sessions still open are cut: an opening one fails its next read, a
  // spliced one sees its client hang up. The upstream connect cannot be cut
  // and ends within its own limit.
  std::list<State::Session> all;
  {
    std::lock_guard lock(state_->mu);
    for (auto& session : state_->sessions) {
      if (session.client >= 0) ::shutdown(session.client, SHUT_RDWR);
    }
    all.swap(state_->sessions);
  }
  for (auto& session : all) session.thread.join();
}

Result<std::unique_ptr<Proxy>> Serve(const Context& ctx, const std::string& addr, std::shared_ptr<Vault> vault,
                                     Options options) {
  auto l = listen_on(addr);
  if (!l) return fail(l.error());
  auto st = std::make_shared<Proxy::State>();
  st->listener = l->first;
  st->ctx = ctx;
  st->vault = std::move(vault);
  st->options = options;
  st->acceptor = std::thread([st] { accept_loop(st); });
  return std::make_unique<Proxy>(st, l->second);
}

}  // namespace morvalix::vault::proxy
