#include "server/internal/vault/proxy/serve.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log/log.h"
#include "common/text/text.h"
#include "common/threads/threads.h"
#include "server/internal/dbtool/discover/discover.h"
#include "server/internal/httpapi/server/handler_pool.h"
#include "server/internal/httpapi/server/polling_run.h"
#include "server/internal/vault/proxy/cancels.h"
#include "server/internal/vault/proxy/upstream.h"
#include "server/internal/vault/proxy/wire.h"

namespace morvalix::vault::proxy {

namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using namespace std::chrono_literals;

// How often the accept loop looks whether its context has ended.
constexpr auto kContextPoll = 200ms;
// Bytes moved per read in each direction of a splice.
constexpr std::size_t kCopyBuffer = 32u << 10;

// One client connection and, once opened, the real session behind it; both
// are used on the connection's strand only.
struct Conn {
  explicit Conn(tcp::socket s) : strand(asio::make_strand(s.get_executor())), client(std::move(s)) {}
  Strand strand;
  tcp::socket client;
  std::unique_ptr<RealSession> real;
  bool cut = false;
  // Which opening slot the connection holds; guarded by the state's mutex.
  enum class Slot { none, stranger, vetted } slot = Slot::none;
  // Whether its startup packet came; guarded by the state's mutex.
  bool started = false;

  // strand: ends both sides at once; pending reads and writes fail.
  void end() {
    cut = true;
    error_code ec;
    client.shutdown(tcp::socket::shutdown_both, ec);
    client.close(ec);
    if (real) real->close();
  }
};

}  // namespace

// The proxy's context and the thread that runs it. The context is the
// proxy's alone, so the thread that waits for a session's next bytes is the
// one that handles them, and no other thread is woken to hand it over.
struct Proxy::Loop {
  asio::io_context io{1};
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      threads::name_this_thread("vault-proxy");
      httpserver::run_polling(io);
    });
  }
  void stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
  ~Loop() { stop(); }
};

// The mutex guards the registry of live coroutines (`cuts`, `live`); the
// acceptor and the context watch are used on `accept_strand` only.
struct Proxy::State {
  State(asio::io_context& io) : accept_strand(asio::make_strand(io.get_executor())), acceptor(accept_strand),
                                watch(accept_strand) {}
  Context ctx;
  Strand accept_strand;
  tcp::acceptor acceptor;
  asio::steady_timer watch;
  std::shared_ptr<Vault> vault;
  Options options;
  Cancels cancels;
  std::unique_ptr<httpserver::HandlerPool> pool = std::make_unique<httpserver::HandlerPool>();
  Blocking blocking;
  std::atomic<bool> closed{false};

  std::mutex mu;
  std::condition_variable cv;
  // Each session's cut, which ends its connection on its strand.
  std::map<std::uint64_t, std::shared_ptr<Conn>> sessions;  // guarded by mu
  std::uint64_t next_id = 0;                                // guarded by mu
  // The accept loop, the context watch and the sessions still running.
  std::size_t live = 0;  // guarded by mu
  // Connections opening that have named no known entry yet, and those
  // that have.
  std::size_t strangers = 0, vetted = 0;  // guarded by mu

  void release(Conn& c) {
    std::lock_guard lock(mu);
    drop_slot(c);
  }
  void drop_slot(Conn& c) {
    if (c.slot == Conn::Slot::stranger) --strangers;
    if (c.slot == Conn::Slot::vetted) --vetted;
    c.slot = Conn::Slot::none;
  }
  void mark_started(Conn& c) {
    std::lock_guard lock(mu);
    c.started = true;
  }
  void mark_vetted(Conn& c) {
    std::lock_guard lock(mu);
    if (c.slot != Conn::Slot::stranger) return;
    --strangers;
    ++vetted;
    c.slot = Conn::Slot::vetted;
  }
  // A slot for a new connection: free, or the one of the oldest connection
  // still silent, which is then cut. False when every slot is taken by a
  // connection that has spoken.
  bool admit(Conn& c) {
    std::lock_guard lock(mu);
    if (options.max_opening == 0) return false;
    const std::size_t share = std::min(options.vetted_share, options.max_opening - 1);
    const bool full = strangers >= options.max_opening - share || strangers + vetted >= options.max_opening;
    if (full) {
      std::shared_ptr<Conn> oldest;
      // Ids grow with each accept, so the map is in arrival order.
      for (auto& [id, other] : sessions) {
        if (other->slot == Conn::Slot::stranger && !other->started) {
          oldest = other;
          break;
        }
      }
      if (!oldest) return false;
      drop_slot(*oldest);
      asio::post(oldest->strand, [oldest] { oldest->end(); });
    }
    c.slot = Conn::Slot::stranger;
    ++strangers;
    return true;
  }

  void ended(std::optional<std::uint64_t> id) {
    std::lock_guard lock(mu);
    if (id) sessions.erase(*id);
    --live;
    cv.notify_all();
  }
};

namespace {

using State = Proxy::State;

asio::awaitable<Result<void>> read_exact(tcp::socket& s, char* p, std::size_t n) {
  error_code ec;
  co_await asio::async_read(s, asio::buffer(p, n), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return fail("client read: connection closed");
  if (ec) co_return fail(fmt::format("client read: {}", ec.message()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_all(tcp::socket& s, std::string_view data) {
  error_code ec;
  co_await asio::async_write(s, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(fmt::format("client write: {}", ec.message()));
  co_return Result<void>{};
}

// The startup-phase loop: encryption requests are refused with "N", and the
// third read must bring the StartupMessage or CancelRequest.
asio::awaitable<Result<Startup>> startup(tcp::socket& s) {
  for (int i = 0; i < 3; ++i) {
    std::string packet(4, '\0');
    if (auto r = co_await read_exact(s, packet.data(), 4); !r) co_return fail(r.error());
    auto len = StartupLength(packet);
    if (!len) co_return fail(len.error());
    packet.resize(*len);
    if (auto r = co_await read_exact(s, packet.data() + 4, *len - 4); !r) co_return fail(r.error());
    auto st = ParseStartup(packet);
    if (!st) co_return fail(st.error());
    if (st->kind == Startup::Kind::startup || st->kind == Startup::Kind::cancel) co_return st;
    if (auto r = co_await write_all(s, "N"); !r) co_return fail(r.error());
  }
  co_return fail(ErrTooManyEncryption);
}

// Refuses the session with one FATAL ErrorResponse; the message becomes the
// session's error.
asio::awaitable<Error> fatal(tcp::socket& s, std::string_view code, std::string_view message) {
  const std::string refusal = ErrorResponse(code, message);
  (void)co_await write_all(s, refusal);
  co_return Error(std::string(message));
}

asio::awaitable<Result<std::string>> password(tcp::socket& s) {
  std::string header(5, '\0');
  if (auto r = co_await read_exact(s, header.data(), 5); !r) co_return fail(r.error());
  auto len = BodyLength(header, kMaxPasswordMessage);
  if (!len) co_return fail(len.error());
  std::string body(*len, '\0');
  if (auto r = co_await read_exact(s, body.data(), body.size()); !r) co_return fail(r.error());
  co_return ParsePassword(header[0], body);
}

// The opening phase up to the greeting. The removal of the session's cancel
// key when it was opened; nothing without an error for a cancel request.
asio::awaitable<Result<std::optional<std::function<void()>>>> open(State& st, Conn& c) {
  using Opened = std::optional<std::function<void()>>;
  tcp::socket& s = c.client;
  Result<Startup> start = fail("no startup packet");
  {
    SocketLimit deadline(c.strand, s, st.options.startup);
    start = co_await startup(s);
  }
  if (!start) co_return fail(start.error());
  st.mark_started(c);
  if (start->kind == Startup::Kind::cancel) {
    st.cancels.forward(start->pid, start->secret);
    co_return Opened{};
  }
  // The keyring read blocks.
  std::function<Result<Secret>()> resolve = [v = st.vault, id = start->param("user")] { return v->Resolve(id); };
  auto secret = co_await OffIo<Result<Secret>>(st.blocking, resolve);
  if (!secret) co_return fail(co_await fatal(s, kCodeAuth, kMsgAuth));
  st.mark_vetted(c);
  const std::string ask = AuthenticationCleartextPassword();
  if (auto r = co_await write_all(s, ask); !r) co_return fail(r.error());
  auto pw = co_await password(s);
  if (!pw || !KeyMatches(*pw, secret->Proxy)) co_return fail(co_await fatal(s, kCodeAuth, kMsgAuth));
  if (!dbtool::discover::ParsePostgres(secret->Value)) co_return fail(co_await fatal(s, kCodeNoAddress, kMsgNoAddress));
  auto real = co_await Connect(c.strand, secret->Value, *start, st.blocking);
  if (!real) {
    (void)co_await fatal(s, kCodeUnreachable, ErrUnreachable.text);
    co_return fail(real.error());
  }
  c.real = std::move(*real);
  // A cut while the real session opened: it ends here.
  if (c.cut) {
    c.end();
    co_return fail("proxy closed");
  }
  RealSession& r = *c.real;

  std::string greeting = AuthenticationOk();
  for (const auto& [name, value] : r.parameters()) greeting += ParameterStatus(name, value);
  // A cancel runs on its own: the client that asked for it is not kept
  // waiting for the real server, and it outlives the session if need be.
  auto added = st.cancels.add([ex = c.strand.get_inner_executor(), e = r.endpoint(), pid = r.pid(),
                               key = r.secret()] {
    auto strand = asio::make_strand(ex);
    asio::co_spawn(strand, Cancel(strand, e, pid, key), asio::detached);
  });
  if (!added) co_return fail(added.error());
  auto& [pair, remove] = *added;
  greeting += BackendKeyData(pair.pid, pair.secret);
  greeting += ReadyForQuery(r.transaction_status());
  if (auto w = co_await write_all(s, greeting); !w) {
    remove();
    co_return fail(w.error());
  }
  co_return Opened{std::move(remove)};
}

// Client to real server. At the end of the client's stream the real side's
// sending direction is closed; a broken client connection ends both sides.
asio::awaitable<void> copy_up(Conn& c) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    error_code ec;
    const std::size_t n = co_await c.client.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::eof) {
        c.real->close_write();
      } else {
        c.end();
      }
      co_return;
    }
    co_await c.real->write(asio::buffer(buf.data(), n), ec);
    if (ec) {
      c.real->close_write();
      co_return;
    }
  }
}

// Real server to client, half-closing the client's side at its end.
asio::awaitable<void> copy_down(Conn& c) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    error_code ec;
    const std::size_t n = co_await c.real->read_some(asio::buffer(buf), ec);
    if (!ec) co_await SendAll(c.client, asio::buffer(buf.data(), n), ec);
    if (ec) {
      error_code ignored;
      c.client.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> session(std::shared_ptr<State> st, std::shared_ptr<Conn> c, std::uint64_t id) {
  // Whatever way the session ends, both of its connections close then.
  struct Ended {
    State& st;
    Conn& c;
    std::uint64_t id;
    ~Ended() {
      c.end();
      st.ended(id);
    }
  } ended{*st, *c, id};
  Result<std::optional<std::function<void()>>> opened = fail("not opened");
  {
    SocketLimit deadline(c->strand, c->client, st->options.opening);
    opened = co_await open(*st, *c);
  }
  st->release(*c);
  if (!opened) {
    log::debug("vault proxy", {{"err", opened.error()}});
    co_return;
  }
  if (!*opened) co_return;
  using namespace asio::experimental::awaitable_operators;
  co_await (copy_up(*c) && copy_down(*c));
  (**opened)();
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
  struct Ended {
    State& st;
    ~Ended() { st.ended(std::nullopt); }
  } ended{*st};
  for (;;) {
    error_code ec;
    tcp::socket c = co_await st->acceptor.async_accept(st->accept_strand.get_inner_executor(),
                                                      asio::redirect_error(asio::use_awaitable, ec));
    if (st->closed.load() || ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or an aborted handshake: the listener stays.
      asio::steady_timer pause(st->accept_strand, 100ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Small messages go out at once: a query waits for its answer.
    c.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(std::move(c));
    if (!st->admit(*conn)) {
      conn->client.close(ec);
      continue;
    }
    std::uint64_t id = 0;
    {
      std::lock_guard lock(st->mu);
      if (st->closed.load()) co_return;
      id = st->next_id++;
      st->sessions.emplace(id, conn);
      ++st->live;
    }
    asio::co_spawn(conn->strand, session(st, conn, id), asio::detached);
  }
}

// Ends the accept loop when the context ends.
asio::awaitable<void> watch(std::shared_ptr<State> st) {
  struct Ended {
    State& st;
    ~Ended() { st.ended(std::nullopt); }
  } ended{*st};
  while (!st->closed.load()) {
    if (st->ctx.done()) {
      error_code ec;
      st->acceptor.close(ec);
      co_return;
    }
    st->watch.expires_after(kContextPoll);
    error_code ec;
    co_await st->watch.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Result<std::string> listen_on(tcp::acceptor& acceptor, const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail(fmt::format("vault proxy: bad address {}", addr));
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  char* end = nullptr;
  const long n = std::strtol(port.c_str(), &end, 10);
  if (ec || port.empty() || *end != '\0' || n < 0 || n > 65535) {
    return fail(fmt::format("vault proxy: bad address {}", addr));
  }
  // The same rule as the API and mobile listeners: a proxy key would
  // otherwise open the user's databases to the network.
  if (!ip.is_loopback()) return fail("refusing non-loopback address " + text::quote(addr));
  const tcp::endpoint at(ip, static_cast<std::uint16_t>(n));
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return fail(fmt::format("listen {}: {}", addr, ec.message()));
  }
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (bound.address().is_v6()) return fmt::format("[{}]:{}", bound.address().to_string(), bound.port());
  return fmt::format("{}:{}", bound.address().to_string(), bound.port());
}

}  // namespace

Proxy::Proxy(std::unique_ptr<Loop> loop, std::shared_ptr<State> state, std::string address)
    : loop_(std::move(loop)), state_(std::move(state)), address_(std::move(address)) {}

Proxy::~Proxy() { close(); }

void Proxy::close() {
  if (state_->closed.exchange(true)) return;
  asio::post(state_->accept_strand, [st = state_] {
    error_code ec;
    st->acceptor.close(ec);
    st->watch.cancel();
  });
  std::unique_lock lock(state_->mu);
  // Sessions still open are cut: an opening one fails its next step, a
  // spliced one sees both sides end. An upstream connect under way ends
  // within its own limit.
  for (auto& [id, conn] : state_->sessions) asio::post(conn->strand, [conn = conn] { conn->end(); });
  state_->cv.wait(lock, [this] { return state_->live == 0; });
  lock.unlock();
  // A cancel still under way ends with the thread; its session is gone.
  loop_->stop();
  // Nothing runs any more that reads the vault or needs the pool; the
  // coroutines' frames may outlive this call (until the context goes),
  // these must not.
  state_->pool.reset();
  state_->vault.reset();
}

Result<std::unique_ptr<Proxy>> Serve(const Context& ctx, const std::string& addr, std::shared_ptr<Vault> vault,
                                     Options options) {
  // Before the state, so that on a listen error the state's acceptor goes
  // first.
  auto loop = std::make_unique<Proxy::Loop>();
  auto st = std::make_shared<Proxy::State>(loop->io);
  auto bound = listen_on(st->acceptor, addr);
  if (!bound) return fail(bound.error());
  st->ctx = ctx;
  st->vault = std::move(vault);
  st->options = options;
  st->blocking = [pool = st->pool.get()](std::function<void()> job) { pool->submit(std::move(job)); };
  st->live = 2;
  asio::co_spawn(st->accept_strand, accept_loop(st), asio::detached);
  asio::co_spawn(st->accept_strand, watch(st), asio::detached);
  loop->start();
  return std::make_unique<Proxy>(std::move(loop), st, *bound);
}

}  // namespace morvalix::vault::proxy
