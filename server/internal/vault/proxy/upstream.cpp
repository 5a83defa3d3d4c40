/*
 * Opens an authenticated PostgreSQL session from a connection string and a client's startup
 * parameters, and can later ask the same server to cancel that session's query. Connect reads the
 * address into a Plan off the I/O threads, then makes one or two attempts under a single deadline.
 * An attempt dials, settles TLS, sends the startup packet and answers authentication requests
 * until the server reports ReadyForQuery. Startup traffic goes through the session's TLS stream if
 * one exists and through the bare socket otherwise, so TLS must be settled before the first
 * startup byte. The endpoint stored in the session records how it was reached, which is what
 * Cancel needs.
 */
#include "server/internal/vault/proxy/upstream.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "server/internal/dbtool/conninfo.h"
#include "server/internal/vault/proxy/scram.h"

namespace morvalix::vault::proxy {
namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;

// The largest message the real server may send while a session opens (an
// ErrorResponse or a ParameterStatus is far smaller).
constexpr std::uint32_t kMaxOpeningMessage = 1u << 20;

// plan writes "user" and "database" itself, so the client's copies must not follow them.
// "replication" is dropped because it would ask the server for a replication session instead of an
// ordinary one.
bool passed_on(std::string_view name) { return name != "user" && name != "database" && name != "replication"; }

// Callers pass fixed phrases, so no user name, address or server text enters the error by this
// way.
Error unreachable(std::string_view why) { return Error(ErrUnreachable).wrap(why); }

// Needs at least four bytes. The step through unsigned char prevents sign extension: a byte 0x80
// taken as a signed char would set all the higher bits. Bytes 0, 0, 1, 2 give 258.
std::uint32_t be32(std::string_view b) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
}

// The startup message has no type byte, and its length counts the length field itself. With
// user=bob alone the body is 4 version bytes, 9 for the two terminated strings and 1 final zero,
// so 14, and the length sent is 18.
std::string startup_packet(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string body;
  for (std::uint32_t v : {kProtocol3}) {
    body += {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  }
  for (const auto& [k, v] : params) {
    body += k;
    body += '\0';
    body += v;
    body += '\0';
  }
  // An empty name ends the parameter list; without it the server would reject the packet.
  body += '\0';
  const auto n = static_cast<std::uint32_t>(body.size() + 4);
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

// Only parses the text and never looks a name up: a numeric IPv4 or IPv6 address gives true,
// "localhost" gives false.
bool ip_literal(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// What the address asks for, read once before any byte is sent.
struct Plan {
  // "verify-ca" and "verify-full" have no value here. Both become require, and the difference lies
  // in the context's verify mode and in endpoint.verify_name.
  enum class Tls { disable, allow, prefer, require };
  Endpoint endpoint;
  Tls tls = Tls::prefer;
  std::string user, password;
  std::vector<std::pair<std::string, std::string>> params;
};

// The name is copied into the returned string at once, because getpwuid hands out static storage.
// A user id without an entry gives an empty string, which plan turns into an error.
std::string os_user() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr) return pw->pw_name;
  return "";
}

// The TLS context for a mode; verification of the chain for "verify-ca" and
// "verify-full" (and "require" with a root certificate, as PostgreSQL's
// clients do), none for the others. Reads certificate files: blocking work.
Result<std::shared_ptr<asio::ssl::context>> tls_context(bool verify, const std::string& root, const std::string& cert,
                                                        const std::string& key) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  // Leaves TLS 1.2 and later for the handshake to choose from.
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                   ec);
  if (!cert.empty()) {
    ctx->use_certificate_chain_file(cert, ec);
    // The certificate is loaded first so that OpenSSL can reject a private key that does not
    // belong to it.
    if (!ec) ctx->use_private_key_file(key, asio::ssl::context::pem, ec);
    if (ec) return fail(unreachable("client certificate not usable"));
  }
  // Returning here means the root file is not even read, so a missing one cannot fail a mode that
  // does no verification.
  if (!verify) {
    ctx->set_verify_mode(asio::ssl::verify_none);
    return ctx;
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  if (root == "system") {
    ctx->set_default_verify_paths(ec);
  } else {
    std::string file = root;
    // Only the two verify modes get here with no root named, since "require" verifies only when
    // one is given. A default file that cannot be loaded is an error, not a reason to skip
    // verification.
    if (file.empty()) {
      const char* home = std::getenv("HOME");
      file = std::string(home == nullptr ? "" : home) + "/.postgresql/root.crt";
    }
    ctx->load_verify_file(file, ec);
  }
  if (ec) return fail(unreachable("root certificate not usable"));
  return ctx;
}

// The address read into a plan for a client's StartupMessage.
Result<Plan> plan(const std::string& real_dsn, const Startup& client) {
  const std::optional<dbtool::ConnInfo> info = dbtool::parse_conninfo(real_dsn);
  if (!info) return fail(unreachable("address not readable"));
  std::string host, hostaddr, port, dbname, sslmode = "prefer", root, cert, key, app;
  Plan p;
  // A key that appears twice keeps its last value, and keys not listed here are ignored.
  for (std::size_t i = 0; i < info->keys.size(); ++i) {
    const std::string& k = info->keys[i];
    const std::string& v = info->vals[i];
    if (k == "host") host = v;
    else if (k == "hostaddr") hostaddr = v;
    else if (k == "port") port = v;
    else if (k == "user") p.user = v;
    else if (k == "password") p.password = v;
    else if (k == "dbname") dbname = v;
    else if (k == "sslmode") sslmode = v;
    else if (k == "sslrootcert") root = v;
    else if (k == "sslcert") cert = v;
    else if (k == "sslkey") key = v;
    else if (k == "application_name") app = v;
  }
  // Several hosts: the first one.
  host = host.substr(0, host.find(','));
  // Each list is cut at its first comma so that the three first entries stay together: hosts
  // "db1,db2" with ports "5433,5434" give db1 and 5433. Without a comma, find returns npos and the
  // whole string is kept.
  hostaddr = hostaddr.substr(0, hostaddr.find(','));
  port = port.substr(0, port.find(','));
  // A leading '/' marks a socket directory and '@' an abstract socket. The test comes before
  // hostaddr is considered, so such a host is refused even when a hostaddr is given.
  if (host.starts_with('/') || host.starts_with('@')) return fail(unreachable("socket directories are not served"));
  p.endpoint.host = !hostaddr.empty() ? hostaddr : host.empty() ? "localhost" : host;
  if (!port.empty()) {
    char* end = nullptr;
    const long n = std::strtol(port.c_str(), &end, 10);
    // The whole text must be a number from 1 to 65535: "5432x" stops at the 'x' and fails, as do
    // "0" and "70000". A number too large for long is clamped by strtol and fails the range test.
    if (*end != '\0' || n <= 0 || n > 65535) return fail(unreachable("bad port"));
    p.endpoint.port = static_cast<std::uint16_t>(n);
  }
  // Settled before the parameters are built, because the user name is also the last fallback for
  // the database.
  if (p.user.empty()) p.user = os_user();
  if (p.user.empty()) return fail(unreachable("no user"));

  bool verify = false;
  if (sslmode == "disable") p.tls = Plan::Tls::disable;
  else if (sslmode == "allow") p.tls = Plan::Tls::allow;
  else if (sslmode == "prefer") p.tls = Plan::Tls::prefer;
  else if (sslmode == "require") p.tls = Plan::Tls::require, verify = !root.empty();
  else if (sslmode == "verify-ca" || sslmode == "verify-full") p.tls = Plan::Tls::require, verify = true;
  else return fail(unreachable("unknown sslmode"));
  // The name checked is the host as written, even when hostaddr decides where to dial. With
  // host=db1 and a hostaddr, the connection goes to the hostaddr and the certificate must name
  // db1.
  if (sslmode == "verify-full") p.endpoint.verify_name = host.empty() ? p.endpoint.host : host;
  // "disable" reads no certificate files and leaves the context null. Every other mode builds it
  // now, so an unusable client certificate fails the plan even under "allow" or "prefer".
  if (p.tls != Plan::Tls::disable) {
    // "client.crt" without a key gives "client.key"; a name without a dot just gets ".key" added.
    if (!cert.empty() && key.empty()) key = cert.substr(0, cert.rfind('.')) + ".key";
    auto ctx = tls_context(verify, root, cert, key);
    if (!ctx) return fail(ctx.error());
    p.endpoint.tls = std::move(*ctx);
  }

  const std::string db = client.param("database");
  p.params.emplace_back("user", p.user);
  // The client's choice wins, then the address's dbname, then the user name, which is also
  // PostgreSQL's own default.
  p.params.emplace_back("database", !db.empty() ? db : !dbname.empty() ? dbname : p.user);
  // The address's own run-time options come first, so the client's own
  // "options" (sent after them) win where both set a parameter.
  std::string options = info->options;
  // The address's application_name is only a default: once the client sends that parameter, even
  // with an empty value, the address's is left out.
  bool client_app = false;
  for (const auto& [name, value] : client.params) {
    if (!passed_on(name)) continue;
    if (name == "options") {
      // The server splits this string at spaces, so "-c a=1" and "-c b=2" must be joined as "-c
      // a=1 -c b=2".
      if (!options.empty()) options += ' ';
      options += value;
      continue;
    }
    client_app = client_app || name == "application_name";
    p.params.emplace_back(name, value);
  }
  if (!client_app && !app.empty()) p.params.emplace_back("application_name", app);
  if (!options.empty()) p.params.emplace_back("options", options);
  return p;
}

// Whether the server's certificate names `name` (a subjectAltName entry, or
// the common name when there is none, as PostgreSQL's clients accept).
bool names(SSL* ssl, const std::string& name) {
  // This call takes a reference of its own, which X509_free below gives back; a return added in
  // between would leak it.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return false;
  bool ok = false;
  // An address is compared with the certificate's IP entries first, then as a host name. Both
  // checks can return negative values on errors, so only exactly 1 counts as a match.
  if (ip_literal(name)) ok = X509_check_ip_asc(cert, name.c_str(), 0) == 1;
  if (!ok) ok = X509_check_host(cert, name.data(), name.size(), 0, nullptr) == 1;
  X509_free(cert);
  return ok;
}

// Dials the endpoint's host (every address it resolves to, in turn).
asio::awaitable<error_code> dial(tcp::socket& s, const Endpoint& e) {
  error_code ec;
  tcp::resolver resolver(s.get_executor());
  auto found = co_await resolver.async_resolve(e.host, std::to_string(e.port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  co_await asio::async_connect(s, found, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  // Small messages go out at once: a query waits for its answer.
  s.set_option(tcp::no_delay(true), ec);
  // A fresh success code: failing to set no_delay costs speed only and must not fail a connection
  // that works.
  co_return error_code{};
}

// SSLRequest, the server's one-byte answer ('S' or 'N'): true for 'S'.
asio::awaitable<std::optional<bool>> ask_tls(tcp::socket& s) {
  error_code ec;
  co_await asio::async_write(s, asio::buffer(kSSLRequest), asio::redirect_error(asio::use_awaitable, ec));
  char answer = 0;
  // Exactly one byte is read, because whatever follows belongs to the TLS handshake or to the
  // plain session.
  if (!ec) co_await asio::async_read(s, asio::buffer(&answer, 1), asio::redirect_error(asio::use_awaitable, ec));
  // No value means a network failure or another byte, such as the 'E' of an error message. Callers
  // must keep that apart from false, which is a clear "no TLS".
  if (ec || (answer != 'S' && answer != 'N')) co_return std::nullopt;
  co_return answer == 'S';
}

// The TLS handshake with the endpoint's settings on a dialled socket.
asio::awaitable<std::unique_ptr<RealSession::Tls>> handshake(tcp::socket& s, const Endpoint& e, const std::string& sni) {
  // e.tls must not be null. The stream keeps a reference to the socket, so the socket must outlive
  // it; RealSession declares socket_ before tls_ for the matching destruction order.
  auto tls = std::make_unique<RealSession::Tls>(s, *e.tls);
  // Server name indication carries host names only, so it is left out for a numeric address.
  if (!sni.empty() && !ip_literal(sni)) SSL_set_tlsext_host_name(tls->native_handle(), sni.c_str());
  error_code ec;
  co_await tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return nullptr;
  // The context has checked the chain by now, but not whose certificate it is. This must happen
  // before the stream is returned, so that no startup or password message reaches a server with
  // the wrong name.
  if (!e.verify_name.empty() && !names(tls->native_handle(), e.verify_name)) co_return nullptr;
  co_return tls;
}

}  // namespace

// The steps of one connect attempt, with access to the session's parts.
struct Opening {
  // References only: the frames of attempt and Connect keep these objects alive until run has
  // finished.
  RealSession& s;
  const Plan& p;
  const Blocking& blocking;

  // The bytes are not copied, so the caller must hold them until the write ends. As with
  // read_exact, a returned code that tests true means failure.
  asio::awaitable<error_code> write(std::string_view bytes) {
    error_code ec;
    co_await s.write(asio::buffer(bytes), ec);
    co_return ec;
  }

  asio::awaitable<error_code> read_exact(char* p, std::size_t n) {
    error_code ec;
    if (s.tls_) {
      co_await asio::async_read(*s.tls_, asio::buffer(p, n), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_read(s.socket_, asio::buffer(p, n), asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return ec;
  }

  asio::awaitable<Result<std::pair<char, std::string>>> next() {
    char head[5];
    if (co_await read_exact(head, 5)) co_return fail(unreachable("read"));
    // The length is held against the limit before a string of that size is allocated.
    auto n = BodyLength(std::string_view(head, 5), kMaxOpeningMessage);
    if (!n) co_return fail(unreachable("message too long"));
    std::string body(*n, '\0');
    if (*n > 0 && co_await read_exact(body.data(), *n)) co_return fail(unreachable("read"));
    // The server's own words stay out of the error: they may name the user.
    if (head[0] == 'E') co_return fail(unreachable("refused by the server"));
    co_return std::pair{head[0], std::move(body)};
  }

  // The startup message, the authentication exchange and the greeting up to
  // ReadyForQuery.
  asio::awaitable<Result<void>> run() {
    const std::string hello = startup_packet(p.params);
    if (co_await write(hello)) co_return fail(unreachable("write"));
    std::optional<ScramClient> scram;
    bool scram_verified = false;
    for (;;) {
      auto m = co_await next();
      if (!m) co_return fail(m.error());
      auto& [type, body] = *m;
      // Neither message expects a reply, so the loop just reads on.
      if (type == 'N' || type == 'v') continue;  // a notice; a protocol version note
      auto req = ParseAuthentication(type, body);
      if (!req) co_return fail(Error(ErrUnreachable).wrap(req.error().message()));
      std::string answer;
      switch (req->kind) {
        // This may be the very first request, when the server wants no password; scram is then
        // empty and the check below passes.
        case AuthRequest::Kind::ok:
          // A server that began SCRAM must prove it knows the password.
          if (scram && !scram_verified) co_return fail(unreachable("scram exchange not finished"));
          co_return co_await greeting();
        case AuthRequest::Kind::cleartext:
        case AuthRequest::Kind::md5:
          if (p.password.empty()) co_return fail(unreachable("no password"));
          // The MD5 answer mixes in the user name and the server's salt, so p.user must be the
          // name sent in the startup packet.
          answer = req->kind == AuthRequest::Kind::md5
                       ? PasswordMessage(Md5Password(p.user, p.password, req->md5_salt))
                       : PasswordMessage(p.password);
          break;
        case AuthRequest::Kind::sasl: {
          // A second request would replace the exchange already under way.
          if (scram) co_return fail(unreachable("second sasl request"));
          bool offered = false;
          for (const auto& m : req->mechanisms) offered = offered || m == kScramSha256;
          if (!offered || p.password.empty()) co_return fail(unreachable("no usable sasl mechanism"));
          auto c = ScramClient::Start(p.password);
          if (!c) co_return fail(Error(ErrUnreachable).wrap(c.error().message()));
          scram.emplace(std::move(*c));
          answer = SASLInitialResponse(kScramSha256, scram->ClientFirst());
          break;
        }
        case AuthRequest::Kind::sasl_continue: {
          if (!scram) co_return fail(unreachable("sasl continue without sasl"));
          // The key derivation runs as many rounds as the server asks for:
          // never on an I/O thread.
          ScramClient* client = scram.operator->();
          // The job runs on another thread while this coroutine is suspended. client points into
          // scram, which stays untouched until OffIo resumes here.
          const std::string data = req->data;
          // Named, not a temporary of the co_await expression: g++ 12
          // destroys those twice.
          std::function<Result<std::string>()> derive = [client, data] { return client->ClientFinal(data); };
          auto final_message = co_await OffIo<Result<std::string>>(blocking, derive);
          if (!final_message) co_return fail(Error(ErrUnreachable).wrap(final_message.error().message()));
          answer = SASLResponse(*final_message);
          break;
        }
        case AuthRequest::Kind::sasl_final: {
          if (!scram) co_return fail(unreachable("sasl final without sasl"));
          if (auto ok = scram->VerifyServerFinal(req->data); !ok) {
            co_return fail(Error(ErrUnreachable).wrap(ok.error().message()));
          }
          scram_verified = true;
          // The server's final message needs no answer, so this skips the write below and waits
          // for the ok request.
          continue;
        }
      }
      // Only the cases that break arrive here, and each has filled answer.
      if (co_await write(answer)) co_return fail(unreachable("write"));
    }
  }

  asio::awaitable<Result<void>> greeting() {
    bool keyed = false;
    for (;;) {
      auto m = co_await next();
      if (!m) co_return fail(m.error());
      const auto& [type, body] = *m;
      switch (type) {
        case 'S': {
          // The body is name, zero, value, zero. For "TimeZone" and "UTC" it has 13 bytes and
          // name_end is 8, so the value starts at 9 and is 13 - 8 - 2 = 3 long.
          const auto name_end = body.find('\0');
          if (name_end == std::string::npos || body.empty() || body.back() != '\0') {
            co_return fail(unreachable("malformed parameter status"));
          }
          s.params_.emplace_back(body.substr(0, name_end), body.substr(name_end + 1, body.size() - name_end - 2));
          break;
        }
        case 'K':
          // Four bytes of process id and at least four of secret. A longer secret is accepted and
          // kept whole as raw bytes, because a cancel request must return it unchanged.
          if (body.size() < 8) co_return fail(unreachable("malformed backend key data"));
          s.pid_ = be32(body);
          s.secret_ = body.substr(4);
          keyed = true;
          break;
        case 'Z':
          if (body.size() != 1) co_return fail(unreachable("malformed ready for query"));
          s.status_ = body[0];
          // Without the id and secret the session could not be cancelled later, so it is refused
          // although the server is ready.
          if (!keyed) co_return fail(unreachable("no backend key data"));
          co_return Result<void>{};
        case 'N':
          break;
        default:
          co_return fail(unreachable("unexpected message"));
      }
    }
  }

  // One connect attempt: dial, TLS as `want` says, the session's opening.
  static asio::awaitable<Result<std::unique_ptr<RealSession>>> attempt(asio::strand<asio::any_io_executor> ex,
                                                                       const Plan& p, Plan::Tls want,
                                                                       std::chrono::steady_clock::time_point deadline,
                                                                       const Blocking& blocking) {
    auto s = std::make_unique<RealSession>(tcp::socket(ex));
    // The second attempt may start with the time already used up; it then fails before dialling.
    if (deadline <= std::chrono::steady_clock::now()) co_return fail(unreachable("connect limit reached"));
    // The socket is closed when the limit passes: the pending step fails.
    SocketLimit limit(ex, s->socket_, deadline - std::chrono::steady_clock::now());
    // A copy, so that clearing its context below leaves the plan intact for a second attempt.
    s->endpoint_ = p.endpoint;
    if (co_await dial(s->socket_, p.endpoint)) co_return fail(unreachable("dial"));
    // Tests want and not p.tls, because "allow" makes its first attempt without TLS.
    if (want != Plan::Tls::disable) {
      auto yes = co_await ask_tls(s->socket_);
      if (!yes) co_return fail(unreachable("ssl request"));
      if (*yes) {
        s->tls_ = co_await handshake(s->socket_, p.endpoint, p.endpoint.host);
        if (!s->tls_) co_return fail(unreachable("tls handshake"));
      } else if (want == Plan::Tls::require) {
        // Under "prefer" an 'N' is no failure: the startup packet then goes out in plain on this
        // same connection.
        co_return fail(unreachable("the server does not offer tls"));
      }
    }
    // A null context marks the session as plain, and Cancel relies on that to choose its own path.
    if (!s->tls_) s->endpoint_.tls.reset();
    Opening opening{*s, p, blocking};
    if (auto r = co_await opening.run(); !r) co_return fail(r.error());
    // The limit points at the socket inside the heap object, so handing over the pointer does not
    // move it. Its destructor stops the timer, and the opened session is no longer bound by the
    // deadline.
    co_return s;
  }
};

// May deliver fewer bytes than b can hold, whereas write finishes only when all of b is sent or an
// error occurs. The caller keeps the buffer alive until then.
asio::awaitable<std::size_t> RealSession::read_some(asio::mutable_buffer b, error_code& ec) {
  if (tls_) co_return co_await tls_->async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
  co_return co_await socket_.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> RealSession::write(asio::const_buffer b, error_code& ec) {
  if (tls_) {
    co_await asio::async_write(*tls_, b, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await asio::async_write(socket_, b, asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Acts on the TCP socket even beneath a TLS stream. The error is dropped, as a connection already
// gone has nothing left to end.
void RealSession::close_write() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
}

void RealSession::close() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

// The arguments are taken by value because the coroutine can outlive the caller's own objects; the
// job below refers to these copies while it runs.
asio::awaitable<Result<std::unique_ptr<RealSession>>> Connect(asio::strand<asio::any_io_executor> ex,
                                                              std::string real_dsn, Startup client,
                                                              Blocking blocking) {
  // Reading the address may read certificate files.
  std::function<Result<Plan>()> read = [&real_dsn, &client] { return plan(real_dsn, client); };
  auto p = co_await OffIo<Result<Plan>>(blocking, read);
  if (!p) co_return fail(p.error());
  // The clock starts after the address is read and covers both attempts: if the first takes 7 of
  // the 10 seconds, the second has 3.
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  // "allow" tries a plain session first and TLS when that fails; "prefer"
  // the other way round (a server may refuse TLS sessions for a role).
  Plan::Tls first = p->tls, second = p->tls;
  // "disable" and "require" keep first equal to second and so get a single attempt.
  if (p->tls == Plan::Tls::allow) first = Plan::Tls::disable, second = Plan::Tls::require;
  if (p->tls == Plan::Tls::prefer) second = Plan::Tls::disable;
  auto s = co_await Opening::attempt(ex, *p, first, deadline, blocking);
  // Any failure of the first attempt leads here, a refused login included. If the second fails
  // too, its error is the one reported.
  if (!s && second != first) s = co_await Opening::attempt(ex, *p, second, deadline, blocking);
  co_return s;
}

// PostgreSQL takes a cancel request on a connection of its own, sent in place of a startup packet,
// so this dials anew and leaves the session's socket alone.
asio::awaitable<void> Cancel(asio::any_io_executor ex, Endpoint endpoint, std::uint32_t pid, std::string secret) {
  tcp::socket s(ex);
  SocketLimit limit(ex, s, kConnectTimeout);
  if (co_await dial(s, endpoint)) co_return;
  const std::string request = CancelRequest(pid, secret);
  error_code ec;
  if (endpoint.tls == nullptr) {
    co_await asio::async_write(s, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  auto yes = co_await ask_tls(s);
  // A session that used TLS is never cancelled in plain: if the server declines TLS now, the
  // request is dropped, which keeps the secret off the open network.
  if (!yes || !*yes) co_return;
  auto tls = co_await handshake(s, endpoint, endpoint.host);
  if (!tls) co_return;
  co_await asio::async_write(*tls, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace morvalix::vault::proxy
