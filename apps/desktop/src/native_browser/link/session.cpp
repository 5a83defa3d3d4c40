/*
 * Keeps a WebSocket link from the desktop to the local server, over which the host asks for guests
 * to be opened, driven and closed. The client loop polls readiness, reads the connection record,
 * dials, exchanges hello and ready, and then runs one session until it ends; after a pause it
 * tries again. Within a session a single loop on a strand takes in messages, starts jobs on
 * blocking threads, writes outgoing records and records finished jobs, while a signal wakes it
 * when one of these has news. The strand takes the place of locks for the session's state; other
 * threads reach it by posting. At the end, jobs are drained before guests are closed.
 */
#include "apps/desktop/src/native_browser/link/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

namespace morvalix::desktop::native_browser::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so a cancelled timer or a
// broken socket is an ordinary value to the code below.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ---- Signal ----

asio::awaitable<void> Signal::wait() {
  // A flag set before the wait makes it return at once, so news that arrives while the loop is
  // busy is not slept through. Clearing the flag afterwards folds several notifications into one
  // pass.
  if (!flagged_) {
    timer_.expires_at(asio::steady_timer::time_point::max());
    (void)co_await timer_.async_wait(tuple_awaitable);
  }
  flagged_ = false;
}

namespace {

// Closes the socket when the step it guards outlasts d: the step then ends
// with an error of its own.
class Limit {
 public:
  Limit(const std::shared_ptr<Ws>& ws, std::chrono::steady_clock::duration d) : timer_(ws->get_executor()) {
    timer_.expires_after(d);
    // The handler holds the stream weakly, so a pending limit does not keep a dropped connection
    // alive. An error code here means the destructor cancelled the timer because the step ended in
    // time.
    timer_.async_wait([weak = std::weak_ptr<Ws>(ws)](boost::system::error_code ec) {
      if (ec) return;
      if (auto w = weak.lock()) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*w).socket().close(ignored);
      }
    });
  }
  ~Limit() { timer_.cancel(); }
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;

 private:
  asio::steady_timer timer_;
};

std::string encode(const nativehost::Outgoing& record) {
  return std::visit([](const auto& r) { return nativehost::encode(r); }, record);
}

// Fills either the result, as JSON text, or the error, from the failure's message, and leaves the
// other unset.
nativehost::Response response(const std::string& id, const Result<json::Value>& r) {
  nativehost::Response out;
  out.id = id;
  if (r) {
    out.result = r->dump();
  } else {
    out.error = nativehost::Error{r.error().message()};
  }
  return out;
}

// Runs one request on a blocking thread and resumes on the strand to send the answer. The lambda
// owns copies of what it uses, since the work may still be running after this coroutine is
// cancelled.
asio::awaitable<Outcome> job(Runtime& rt, Deps deps, Peer peer, nativehost::Request request, bool open) {
  std::function<Result<json::Value>(std::stop_token)> work = [deps, peer, request](std::stop_token stop) {
    return dispatch(Context::Background().with_stop(stop), request, deps, peer);
  };
  auto [ec, answer] = co_await async_blocking<Result<json::Value>>(rt, std::move(work), tuple_awaitable);
  auto state = co_await asio::this_coro::cancellation_state;
  // Aborted before its response: it sends none.
  if (ec || !answer || state.cancelled() != asio::cancellation_type::none) co_return Outcome{};
  peer.send(response(request.id, *answer));
  Outcome out{false, request.id, std::nullopt};
  // Only an open that succeeded carries its guest id, which lets `complete` remember which request
  // opened which guest.
  if (open && *answer) out.guest_id = request.guest_id;
  co_return out;
}

}  // namespace

// ---- Jobs ----

Jobs::Jobs(Runtime& rt, Strand strand, Deps deps, Peer peer, std::function<void()> notify)
    : rt_(rt), strand_(std::move(strand)), deps_(std::move(deps)), peer_(std::move(peer)), notify_(std::move(notify)) {}

// Takes in one record from the host. True means that the session must end: a second ready, an
// invalid request, too many requests in work or an id still in use.
bool Jobs::receive(const nativehost::Incoming& record) {
  if (std::holds_alternative<nativehost::Ready>(record)) return true;
  // A job's answer goes out before the loop takes in its end, and the host
  // may reuse a finished request's id (or fill the freed place) as soon as
  // it reads the answer: ends not yet taken in are taken in first, or such
  // a request would look like a duplicate and end the session.
  while (!finished_.empty()) {
    auto out = std::move(finished_.front());
    finished_.pop_front();
    complete(out);
  }
  // Cancelling reaches the request in either stage. While it runs, its job is aborted and the
  // guest it may have opened is closed; once an open has been answered, the guest is found through
  // `opened_`. An id found in neither place is ignored, as the request may have finished just
  // before.
  if (const auto* c = std::get_if<nativehost::Cancel>(&record)) {
    if (auto it = running_.find(c->id); it != running_.end()) {
      auto entry = std::move(it->second);
      // Taken out of the map before the abort, so an outcome that still arrives for this id finds
      // no entry in `complete` and is dropped.
      running_.erase(it);
      entry.abort->emit(asio::cancellation_type::terminal);
      if (entry.guest_id) deps_.registry.close(*entry.guest_id);
    }
    if (auto it = opened_.find(c->id); it != opened_.end()) {
      const auto guest = it->second;
      opened_.erase(it);
      deps_.registry.close(guest);
    }
    return false;
  }
  const auto& request = std::get<nativehost::Request>(record);
  if (!request.valid() || running_.size() >= kMaxInWork) return true;
  // The id of an answered open stays taken while its guest is recorded, because a later cancel
  // with that id must still mean that guest.
  if (running_.contains(request.id) || opened_.contains(request.id)) return true;
  start(request, request.action == nativehost::kActionOpen);
  return false;
}

void Jobs::start(nativehost::Request request, bool open) {
  auto abort = std::make_shared<asio::cancellation_signal>();
  Running entry{abort, open ? std::optional<std::string>(request.guest_id) : std::nullopt};
  const auto id = request.id;
  // Counts coroutines that have not ended, including cancelled ones that have already left
  // `running_`. The end of the session waits on this count, not on the map.
  ++tasks_;
  // The completion handler keeps a bare `this`, so the Jobs object must outlive its tasks. It only
  // queues the outcome and wakes the loop; the maps are updated later by `complete`.
  asio::co_spawn(strand_, job(rt_, deps_, peer_, std::move(request), open),
                 asio::bind_cancellation_slot(abort->slot(), [this, abort](std::exception_ptr e, Outcome out) {
                   // A task that threw counts as aborted.
                   if (e) out = Outcome{};
                   finished_.push_back(std::move(out));
                   --tasks_;
                   notify_();
                 }));
  running_.emplace(id, std::move(entry));
}

void Jobs::complete(const Outcome& outcome) {
  if (outcome.aborted) return;
  auto it = running_.find(outcome.id);
  if (it == running_.end()) return;
  running_.erase(it);
  if (!outcome.guest_id) return;
  auto guest = deps_.registry.get(*outcome.guest_id);
  // The guest may have died between the answer and this point. Recording it then would keep the
  // request's id taken for a guest that is gone.
  if (guest && (*guest)->live()) opened_[outcome.id] = *outcome.guest_id;
}

void Jobs::closed(const std::string& guest_id) {
  // The map is keyed by request id, so a guest is looked for among the values.
  std::erase_if(opened_, [&](const auto& e) { return e.second == guest_id; });
}

void Jobs::abort_all() {
  // The map is emptied first, so whatever the aborts set off cannot change the container this loop
  // walks.
  auto running = std::move(running_);
  running_.clear();
  for (auto& [id, entry] : running) entry.abort->emit(asio::cancellation_type::terminal);
}

// ---- session ----

namespace {

// The Peer's way to the loop. The Peer outlives the session in its guests'
// hands, and the runtime too: the strand is let go when the session goes.
struct Waker {
  std::mutex mu;
  std::optional<Strand> strand;
  std::weak_ptr<Signal> signal;

  // Callable from other threads. It posts to the strand because the signal is touched there only,
  // and it posts under the mutex, so once `off` has returned no further post is made.
  void wake() {
    std::lock_guard lock(mu);
    if (!strand) return;
    asio::post(*strand, [signal = signal] {
      if (auto held = signal.lock()) held->notify();
    });
  }
  void off() {
    std::lock_guard lock(mu);
    strand.reset();
  }
};

struct Session {
  Session(Runtime& rt, std::shared_ptr<Ws> socket, Deps d, const Strand& strand)
      : ws(std::move(socket)),
        deps(std::move(d)),
        signal(std::make_shared<Signal>(strand)),
        jobs(rt, strand, deps, peer, [s = signal] { s->notify(); }) {
    waker->strand = strand;
    waker->signal = signal;
    peer.watch([w = waker] { w->wake(); });
  }
  ~Session() {
    waker->off();
    peer.watch({});
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::shared_ptr<Waker> waker = std::make_shared<Waker>();

  std::shared_ptr<Ws> ws;
  Deps deps;
  Peer peer;
  std::shared_ptr<Signal> signal;
  // Must stay below `deps`, `peer` and `signal`: members are built in order of declaration, and
  // the constructor hands these three to it.
  Jobs jobs;
  beast::flat_buffer buffer;
  bool reading = false;
  // A read that ended: its error, whether it was text, its bytes.
  struct Read {
    boost::system::error_code ec;
    bool text = false;
    std::string data;
  };
  std::optional<Read> incoming;
  // A ping, pong or close frame came.
  bool control = false;
};

// Keeps at most one read in flight and one message untaken, so a host that sends faster than the
// loop works is held back by the socket. The handler owns the session, which therefore lives until
// the read has ended.
void start_read(const std::shared_ptr<Session>& s) {
  if (s->reading || s->incoming) return;
  s->reading = true;
  s->ws->async_read(s->buffer, [s](boost::system::error_code ec, std::size_t) {
    s->reading = false;
    Session::Read r{ec, s->ws->got_text(), beast::buffers_to_string(s->buffer.data())};
    // Emptied after the copy, or the next message would be appended to this one.
    s->buffer.consume(s->buffer.size());
    s->incoming = std::move(r);
    s->signal->notify();
  });
}

// What one pass found to do; false when the session ends.
asio::awaitable<bool> write(const std::shared_ptr<Session>& s, const nativehost::Outgoing& record) {
  // The books are brought up to date before the host hears of the closing: the opening request's
  // id is free again by the time the host can react to the event.
  if (const auto* e = std::get_if<nativehost::Event>(&record); e && e->method == "Native.closed") {
    s->jobs.closed(e->guest_id);
    s->deps.registry.close(e->guest_id);
  }
  std::string text;
  try {
    text = encode(record);
  } catch (const std::exception&) {
    co_return false;
  }
  // Only the write is limited; the read pending on the same socket may wait as long as the host is
  // quiet. When the limit closes the socket, the write returns an error and the session ends.
  Limit limit(s->ws, kStepLimit);
  auto [ec, n] = co_await s->ws->async_write(asio::buffer(text), tuple_awaitable);
  co_return !ec;
}

bool take_read(const std::shared_ptr<Session>& s) {
  auto r = std::move(*s->incoming);
  s->incoming.reset();
  // A failed read and a binary message end the session alike, without an answer.
  if (r.ec || !r.text) return false;
  auto record = nativehost::read_incoming(r.data);
  if (!record) return false;
  return !s->jobs.receive(*record);
}

}  // namespace

asio::awaitable<void> run_session(Runtime& rt, std::shared_ptr<Ws> ws, Deps deps) {
  const Strand strand = co_await asio::this_coro::executor;
  auto s = std::make_shared<Session>(rt, std::move(ws), std::move(deps), strand);
  // The callback is stored in the stream, which the session owns, so a shared pointer here would
  // form a cycle and neither would be freed.
  s->ws->control_callback([weak = std::weak_ptr<Session>(s)](websocket::frame_type, std::string_view) {
    if (auto held = weak.lock()) {
      held->control = true;
      held->signal->notify();
    }
  });
  std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<int> first(0, 3);
  bool going = true;
  while (going) {
    start_read(s);
    // Each pass starts at a random source and stops after the first one that had work, so a busy
    // source cannot starve the others. With `start` 2 the order is 2, 3, 0, 1: outgoing records,
    // incoming message, stop checks, finished jobs.
    const int start = first(random);
    bool acted = false;
    for (int k = 0; k < 4 && !acted && going; ++k) {
      switch ((start + k) % 4) {
        case 0:
          // A zero wait only polls; blocking here would hold up everything else on the strand.
          if (s->peer.wait_wake(0ms) || s->control) going = false;
          break;
        case 1:
          if (!s->jobs.finished().empty()) {
            auto out = std::move(s->jobs.finished().front());
            s->jobs.finished().pop_front();
            s->jobs.complete(out);
            acted = true;
          }
          break;
        case 2:
          if (auto record = s->peer.take()) {
            going = co_await write(s, *record);
            acted = true;
          }
          break;
        case 3:
          if (s->incoming) {
            going = take_read(s);
            acted = true;
          }
          break;
      }
    }
    // Sleeps only after a pass that found nothing. What arrives between the checks and this wait
    // has set the signal's flag, so the wait returns at once.
    if (going && !acted) co_await s->signal->wait();
  }
  // The end, in order: the Peer, the jobs, the guests, the socket.
  s->peer.close();
  s->peer.drop_receiver();
  s->jobs.abort_all();
  // Each ending task notifies the signal. Waiting for the last one keeps `jobs` alive for their
  // handlers, and lets `close_all` come after the opens that were still under way.
  while (s->jobs.tasks() > 0) {
    s->jobs.finished().clear();
    co_await s->signal->wait();
  }
  s->jobs.finished().clear();
  s->deps.registry.close_all();
  boost::system::error_code ignored;
  // This also ends the read still in flight, whose handler holds the last references to the
  // session.
  beast::get_lowest_layer(*s->ws).socket().close(ignored);
}

// ---- client ----

namespace {

std::optional<tcp::endpoint> endpoint(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = addr.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  const std::string port = addr.substr(colon + 1);
  // At most five digits, so `stoul` can neither throw nor overflow; "70000" gets through here and
  // is refused by the range check below.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long p = std::stoul(port);
  if (p == 0 || p > 65535) return std::nullopt;
  return tcp::endpoint(ip, static_cast<unsigned short>(p));
}

bool header_value(std::string_view v) {
  // Read as unsigned, so bytes from 0x80 up pass instead of turning negative and looking like
  // control characters. Line breaks are refused, as they would end the header early.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

// Makes one attempt. A returned text says why no session came about; nullopt means that one ran
// and has ended.
asio::awaitable<std::optional<std::string>> connect(Runtime& rt, const Deps& deps, const Options& options) {
  auto ex = co_await asio::this_coro::executor;
  std::function<Result<connection::Connection>(std::stop_token)> read = [read = options.read](std::stop_token) {
    return read();
  };
  auto [read_ec, record] =
      co_await async_blocking<Result<connection::Connection>>(rt, std::move(read), tuple_awaitable);
  // Two layers can fail: the blocking call may give no answer, or the answer may itself be an
  // error, whose own message is passed on.
  if (read_ec || !record) co_return std::string(connection::ErrServerNotRunning.text);
  if (!*record) co_return record->error().message();
  const auto& conn = **record;
  // Only to a loopback address: the token goes nowhere else.
  auto to = endpoint(conn.addr);
  if (!to || !to->address().is_loopback()) co_return std::string(connection::ErrConnectionInvalid.text);
  const std::string auth = "Bearer " + conn.token;
  if (!header_value(auth)) co_return std::string(connection::ErrConnectionInvalid.text);

  auto ws = std::make_shared<Ws>(ex);
  ws->read_message_max(kMaxFrame);
  ws->write_buffer_bytes(kBufferBytes);
  // Sends each message as a single frame instead of splitting it by the write buffer's size.
  ws->auto_fragment(false);
  ws->set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    req.set(beast::http::field::authorization, auth);
  }));
  auto& tcp_layer = beast::get_lowest_layer(*ws);
  tcp_layer.expires_after(kStepLimit);
  auto [connect_ec] = co_await tcp_layer.async_connect(*to, tuple_awaitable);
  if (connect_ec) co_return std::string(ErrDisconnected.text);
  tcp_layer.expires_after(kStepLimit);
  auto [upgrade_ec] = co_await ws->async_handshake(conn.addr, std::string(kRoute), tuple_awaitable);
  // The stream's deadline would otherwise still be running and would cut off the session's long
  // reads.
  tcp_layer.expires_never();
  if (upgrade_ec) co_return std::string(ErrDisconnected.text);
  ws->text(true);
  {
    const std::string hello = nativehost::encode(nativehost::Hello{});
    Limit limit(ws, kStepLimit);
    auto [ec, n] = co_await ws->async_write(asio::buffer(hello), tuple_awaitable);
    if (ec) co_return std::string(ErrDisconnected.text);
  }
  {
    beast::flat_buffer buffer;
    // The enclosing block ends this limit before the session starts; left alive, it would close
    // the socket of a working link.
    Limit limit(ws, kStepLimit);
    auto [ec, n] = co_await ws->async_read(buffer, tuple_awaitable);
    if (ec || !ws->got_text()) co_return std::string(ErrProtocol.text);
    auto ready = nativehost::read_incoming(beast::buffers_to_string(buffer.data()));
    if (!ready) co_return std::string(ErrProtocol.text);
    const auto* r = std::get_if<nativehost::Ready>(&*ready);
    if (!r || r->version != static_cast<std::int64_t>(nativehost::kVersion)) co_return std::string(ErrProtocol.text);
  }
  co_await run_session(rt, ws, deps);
  co_return std::nullopt;
}

asio::awaitable<void> run_client(Runtime& rt, Deps deps, Options options, std::shared_ptr<std::atomic<bool>> stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    if (stop->load()) co_return;
    // An unset `ready` counts as not ready, so no attempt is made. The reason for a failed attempt
    // is dropped, since the next step is the same either way.
    if (options.ready && options.ready()) (void)co_await connect(rt, deps, options);
    deps.registry.close_all();
    // Spaces both the dials and the polling of `ready`.
    pause.expires_after(kRetry);
    (void)co_await pause.async_wait(tuple_awaitable);
  }
}

// ---- runtime ----

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(*io_)) {
  for (std::size_t i = 0; i < threads; ++i) {
    // `run` does not look at the stop token; `stop` ends it through the context. The bare pointer
    // holds because the threads are joined before the context is destroyed.
    threads_.start([io = io_.get()](std::stop_token) { io->run(); });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::blocking(std::function<void(std::stop_token)> work) {
  std::unique_lock lock(mu_);
  work_queue_.push_back(std::move(work));
  // Compares with the whole queue because a woken thread still counts as idle until it gets the
  // lock. With one idle thread, the first item wakes it; a second item queued right after makes 1
  // < 2 and starts a new thread.
  if (idle_ >= work_queue_.size()) {
    cv_.notify_one();
    return;
  }
  lock.unlock();
  try {
    threads_.start([this](std::stop_token stop) { worker(stop); });
  } catch (const std::system_error&) {
    lock.lock();
    // Another thread may still take it; otherwise it is given back.
    if (idle_ == 0) {
      work_queue_.pop_back();
      throw;
    }
  }
}

void Runtime::worker(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    // False means that the idle time ran out or a stop came with the queue empty, and the thread
    // ends. With work still queued a stop yields true, so that work is run, with its token already
    // stopped.
    const bool got = cv_.wait_for(lock, stop, kIdle, [&] { return !work_queue_.empty(); });
    --idle_;
    if (!got) return;
    auto work = std::move(work_queue_.front());
    work_queue_.pop_front();
    lock.unlock();
    work(stop);
    // What the work captured goes here, before the thread waits again.
    work = nullptr;
    lock.lock();
  }
}

void Runtime::stop() {
  // A second call returns here, as when the destructor follows an explicit close.
  if (!io_) return;
  work_.reset();
  io_->stop();
  threads_.request_stop();
  threads_.join();
  // Destroys the coroutines still suspended in the context, which is why it waits until no thread
  // can be running them.
  io_.reset();
}

// ---- Link ----

struct Link::State {
  std::shared_ptr<std::atomic<bool>> stop;
};

Link::Link(Deps deps, Options options, std::shared_ptr<std::atomic<bool>> stop)
    : s_(std::make_shared<State>(State{stop})) {
  // The client and its sessions share this one strand, whichever runtime thread happens to run
  // them.
  asio::co_spawn(asio::make_strand(runtime_.io()), run_client(runtime_, std::move(deps), std::move(options), stop),
                 asio::detached);
}

Link::~Link() { close(); }

void Link::close() {
  s_->stop->store(true);
  runtime_.stop();
}

Result<std::unique_ptr<Link>> start(NativeBrowser& native, Deps deps, std::function<bool()> ready,
                                    input::Hooks hooks) {
  // Installed before the link is built, so a failure here returns with no thread started.
  auto watch = input::install(std::move(hooks));
  if (!watch) return fail(watch.error());
  native.input = std::move(*watch);
  // The link works on the native browser's own registry, replacing whatever the caller put in
  // `deps`.
  deps.registry = native.registry;
  Options options;
  options.ready = std::move(ready);
  try {
    // Starting the runtime's threads can throw; the caller gets that as an ordinary error.
    return std::make_unique<Link>(std::move(deps), std::move(options), native.stop);
  } catch (const std::system_error&) {
    return fail(Error(ErrDisconnected));
  }
}

}  // namespace morvalix::desktop::native_browser::link
