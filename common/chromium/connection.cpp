#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/chromium/cdp.h"
#include "common/log/log.h"

namespace morvalix::chromium::cdp {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How often a waiting caller looks at its context's cancellation, which has
// no signal of its own; a deadline is waited for exactly.
constexpr auto kCancelPoll = 50ms;

constexpr std::size_t kReadChunk = std::size_t{256} << 10;

Context::Clock::time_point wait_limit(const Context& ctx) {
  auto until = Context::Clock::now() + kCancelPoll;
  if (auto d = ctx.deadline(); d && *d < until) until = *d;
  return until;
}

}  // namespace

namespace detail {

struct Queue {
  std::string method;
  std::string session;
  std::size_t capacity = kEventQueue;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;
  std::uint64_t delivered = 0;  // every event ever queued
  // Why no further events will come; what is queued is still read first.
  std::optional<Error> end;
};

struct Pending {
  std::string method;
  // A relayed call: the client's own id and where its reply goes.
  json::Value client_id;
  std::function<void(std::string)> relay;
  // A call encoded by its caller, who reads the reply itself.
  std::function<void(json::Value)> sent;
  std::condition_variable cv;  // waited on with Link::mu
  std::optional<Result<json::Value>> result;
};

struct Link {
  asio::io_context io{1};
  asio::local::stream_protocol::socket sock{io};
  std::thread thread;

  std::mutex mu;
  std::int64_t next_id = 0;
  std::unordered_map<std::int64_t, std::shared_ptr<Pending>> pending;
  std::vector<std::shared_ptr<Queue>> subs;
  std::vector<std::weak_ptr<Tap>> taps;
  std::optional<Error> ended;
  bool closing = false;

  // Guards the writing side: messages waiting to be written, in order, and
  // the socket's descriptor against a write from another thread (Send)
  // while it is closed. Taken alone, never with mu.
  std::mutex wmu;
  std::deque<std::string> writes;
  bool writing = false;    // the I/O thread writes writes.front()
  std::size_t posted = 0;  // handed to the I/O thread, not yet in writes
  // The socket's descriptor for a write from another thread, -1 once closed.
  int wfd = -1;

  ~Link() {
    if (thread.joinable()) thread.join();
  }

  void start(fs::Fd fd) {
    boost::system::error_code ec;
    sock.assign(asio::local::stream_protocol(), fd.release(), ec);
    if (ec) {
      end(Error("devtools link: " + ec.message()));
      return;
    }
    {
      std::lock_guard wl(wmu);
      wfd = sock.native_handle();
    }
    asio::co_spawn(io, read_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // Fails every pending call and ends every subscription with `e`, once.
  void end(const Error& e) {
    std::vector<std::shared_ptr<Tap>> heard;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = e;
      for (auto& [id, p] : pending) {
        p->result = fail(Error(e).wrap(p->method));
        p->cv.notify_all();
      }
      pending.clear();
      for (auto& q : subs) {
        std::lock_guard ql(q->mu);
        if (!q->end) q->end = e;
        q->cv.notify_all();
      }
      subs.clear();
      heard = live_taps();
      taps.clear();
    }
    for (auto& t : heard) {
      if (t->ended) t->ended(e);
    }
  }

  // Under mu.
  std::vector<std::shared_ptr<Tap>> live_taps() {
    std::vector<std::shared_ptr<Tap>> out;
    std::erase_if(taps, [&](const std::weak_ptr<Tap>& w) {
      auto t = w.lock();
      if (!t) return true;
      out.push_back(std::move(t));
      return false;
    });
    return out;
  }

  asio::awaitable<void> read_loop() {
    // Bytes read and not yet dispatched; `scanned` of them hold no NUL.
    std::string buf;
    std::size_t scanned = 0;
    auto chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
    for (;;) {
      std::size_t from = 0;
      for (auto nul = buf.find('\0', scanned); nul != std::string::npos; nul = buf.find('\0', from)) {
        dispatch(std::string_view(buf).substr(from, nul - from));
        from = nul + 1;
      }
      buf.erase(0, from);
      scanned = buf.size();
      if (buf.size() > kMaxMessage) {
        fail_link(Error(ErrMessageTooLarge));
        co_return;
      }
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk.get(), kReadChunk),
                                                   asio::as_tuple(asio::use_awaitable));
      buf.append(chunk.get(), n);
      if (ec) {
        bool closed_here;
        {
          std::lock_guard lock(mu);
          closed_here = closing;
        }
        fail_link(Error(closed_here ? ErrClosed : ErrBrowserCrashed));
        co_return;
      }
    }
  }

  void fail_link(const Error& e) {
    close_socket();
    end(e);
  }

  void close_socket() {
    std::lock_guard wl(wmu);
    wfd = -1;
    boost::system::error_code ignored;
    sock.close(ignored);
  }

  void dispatch(std::string_view text) {
    try {
      auto msg = json::Value::parse(text, nullptr, false);
      if (msg.is_discarded() || !msg.is_object()) {
        log::warn("devtools message unreadable", {{"bytes", text.size()}});
        return;
      }
      if (auto id = msg.find("id"); id != msg.end()) {
        if (id->is_number_integer()) reply(id->get<std::int64_t>(), msg);
        return;
      }
      auto method = msg.find("method");
      if (method == msg.end() || !method->is_string()) return;
      Event ev;
      ev.method = method->get<std::string>();
      ev.session = String(msg, "sessionId");
      if (auto p = msg.find("params"); p != msg.end()) ev.params = std::move(*p);
      std::vector<std::shared_ptr<Tap>> heard;
      {
        std::lock_guard lock(mu);
        if (!taps.empty()) heard = live_taps();
      }
      for (auto& t : heard) {
        if (t->event) t->event(text, ev);
      }
      publish(std::move(ev));
    } catch (const std::exception& e) {
      log::warn("devtools message unreadable", {{"err", e.what()}});
    }
  }

  void reply(std::int64_t id, json::Value& msg) {
    std::unique_lock lock(mu);
    auto it = pending.find(id);
    // The caller gave up (deadline) before the answer came.
    if (it == pending.end()) return;
    auto& p = *it->second;
    if (p.relay) {
      auto done = std::move(p.relay);
      msg["id"] = std::move(p.client_id);
      pending.erase(it);
      lock.unlock();
      done(msg.dump(-1, ' ', false, json::Value::error_handler_t::replace));
      return;
    }
    if (p.sent) {
      auto done = std::move(p.sent);
      pending.erase(it);
      lock.unlock();
      done(std::move(msg));
      return;
    }
    if (auto err = msg.find("error"); err != msg.end()) {
      auto pe = std::make_shared<ProtocolError>();
      if (auto c = err->find("code"); c != err->end() && c->is_number_integer()) pe->code = c->get<int>();
      pe->message = String(*err, "message");
      p.result = fail(Error(ErrProtocol)
                          .with_message(p.method + ": " + pe->message + " (" + std::to_string(pe->code) + ")")
                          .with_detail(pe));
    } else if (auto r = msg.find("result"); r != msg.end()) {
      p.result = std::move(*r);
    } else {
      p.result = json::Value::object();
    }
    p.cv.notify_all();
    pending.erase(it);
  }

  // Never waits on a subscriber: one whose queue is full is let go.
  void publish(Event ev) {
    std::lock_guard lock(mu);
    std::erase_if(subs, [&](const std::shared_ptr<Queue>& q) {
      if (q->session != ev.session || (!q->method.empty() && q->method != ev.method)) return false;
      std::lock_guard ql(q->mu);
      if (q->events.size() >= q->capacity) {
        q->end = Error(ErrSubscriberDropped);
        q->cv.notify_all();
        return true;
      }
      q->events.push_back(ev);
      ++q->delivered;
      q->cv.notify_all();
      return false;
    });
  }

  // Any thread: the message joins the I/O thread's write queue.
  void send(std::string message) {
    {
      std::lock_guard wl(wmu);
      ++posted;
    }
    asio::post(io, [this, m = std::move(message)]() mutable {
      std::unique_lock wl(wmu);
      --posted;
      writes.push_back(std::move(m));
      if (writing) return;
      writing = true;
      wl.unlock();
      write_next();
    });
  }

  // Any thread: written from this thread at once when nothing is waiting to
  // be written, which spares the I/O thread's wake-up; what the socket does
  // not take at once goes on from the I/O thread before anything later.
  void send_now(std::string message) {
    std::unique_lock wl(wmu);
    if (writing || posted > 0 || wfd < 0) {
      wl.unlock();
      send(std::move(message));
      return;
    }
    std::size_t done = 0;
    while (done < message.size()) {
      const ssize_t n = ::send(wfd, message.data() + done, message.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // Full, or failed: the I/O thread's write waits for room or meets
        // the same failure, and the reader names the end.
        break;
      }
    }
    if (done == message.size()) return;
    message.erase(0, done);
    writes.push_back(std::move(message));
    writing = true;
    wl.unlock();
    asio::post(io, [this] { write_next(); });
  }

  // The I/O thread, while `writing`.
  void write_next() {
    std::unique_lock wl(wmu);
    if (writes.empty()) {
      writing = false;
      return;
    }
    // Only this thread takes from writes while it writes, and a deque's
    // elements stay where they are as others are added.
    const std::string& front = writes.front();
    wl.unlock();
    asio::async_write(sock, asio::buffer(front), [this](boost::system::error_code ec, std::size_t) {
      {
        std::lock_guard wl(wmu);
        writes.pop_front();
        if (ec) {
          writes.clear();
          writing = false;
        }
      }
      if (ec) {
        // The reader sees the same end and names it; this only makes sure it does.
        close_socket();
        return;
      }
      write_next();
    });
  }

  void close() {
    {
      std::lock_guard lock(mu);
      if (closing) return;
      closing = true;
    }
    asio::post(io, [this] { close_socket(); });
    if (thread.joinable()) thread.join();
    // The thread may have ended on its own before the close was posted.
    close_socket();
    end(Error(ErrClosed));
  }
};

}  // namespace detail

Subscription::Subscription(std::shared_ptr<detail::Queue> q, std::weak_ptr<detail::Link> link)
    : q_(std::move(q)), link_(std::move(link)) {}

Subscription::~Subscription() { Close(); }

Result<Event> Subscription::Next(const Context& ctx) {
  std::unique_lock lock(q_->mu);
  for (;;) {
    if (!q_->events.empty()) {
      Event ev = std::move(q_->events.front());
      q_->events.pop_front();
      return ev;
    }
    if (q_->end) return fail(*q_->end);
    if (auto e = ctx.err()) return fail(*e);
    q_->cv.wait_until(lock, wait_limit(ctx));
  }
}

std::uint64_t Subscription::Delivered() const {
  std::lock_guard lock(q_->mu);
  return q_->delivered;
}

void Subscription::Close() {
  if (auto link = link_.lock()) {
    std::lock_guard lock(link->mu);
    std::erase(link->subs, q_);
  }
  std::lock_guard lock(q_->mu);
  if (!q_->end) q_->end = Error(ErrClosed);
  q_->cv.notify_all();
}

Connection::Connection(fs::Fd socket) : link_(std::make_shared<detail::Link>()) { link_->start(std::move(socket)); }

Connection::~Connection() { Close(); }

void Connection::Close() { link_->close(); }

std::optional<Error> Connection::Ended() const {
  std::lock_guard lock(link_->mu);
  return link_->ended;
}

Result<json::Value> Connection::Call(const Context& ctx, std::string_view method, json::Value params,
                                     std::string_view session) {
  auto& l = *link_;
  auto p = std::make_shared<detail::Pending>();
  p->method = std::string(method);
  std::int64_t id;
  {
    std::lock_guard lock(l.mu);
    if (l.ended) return fail(Error(*l.ended).wrap(method));
    if (auto e = ctx.err()) return fail(std::move(*e).wrap(method));
    id = ++l.next_id;
    l.pending.emplace(id, p);
  }
  json::Writer w(false);
  w.begin_object().key("id").integer(id).member("method", method).key("params").value(params);
  if (!session.empty()) w.member("sessionId", session);
  w.end_object();
  std::string message = w.take();
  message.push_back('\0');
  l.send(std::move(message));

  std::unique_lock lock(l.mu);
  for (;;) {
    if (p->result) return std::move(*p->result);
    if (auto e = ctx.err()) {
      l.pending.erase(id);
      return fail(std::move(*e).wrap(method));
    }
    p->cv.wait_until(lock, wait_limit(ctx));
  }
}

std::unique_ptr<Subscription> Connection::Subscribe(std::string method, std::string session, std::size_t capacity) {
  auto q = std::make_shared<detail::Queue>();
  q->capacity = capacity;
  q->method = std::move(method);
  q->session = std::move(session);
  {
    std::lock_guard lock(link_->mu);
    if (link_->ended) {
      q->end = link_->ended;
    } else {
      link_->subs.push_back(q);
    }
  }
  return std::make_unique<Subscription>(q, link_);
}

void Connection::Relay(json::Value msg, std::function<void(std::string reply)> done) {
  auto& l = *link_;
  auto p = std::make_shared<detail::Pending>();
  p->method = String(msg, "method");
  p->relay = std::move(done);
  if (auto id = msg.find("id"); id != msg.end()) p->client_id = std::move(*id);
  std::int64_t id;
  {
    std::lock_guard lock(l.mu);
    if (l.ended) return;
    id = ++l.next_id;
    l.pending.emplace(id, p);
  }
  msg["id"] = id;
  std::string message = msg.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  message.push_back('\0');
  l.send(std::move(message));
}

void Connection::Send(std::string_view members, std::function<void(json::Value)> done) {
  auto& l = *link_;
  auto p = std::make_shared<detail::Pending>();
  p->sent = std::move(done);
  std::int64_t id;
  {
    std::lock_guard lock(l.mu);
    if (l.ended) return;
    id = ++l.next_id;
    l.pending.emplace(id, std::move(p));
  }
  std::string message = fmt::format("{{\"id\":{},", id);
  message.reserve(message.size() + members.size() + 1);
  message += members;
  message.push_back('\0');
  l.send_now(std::move(message));
}

std::shared_ptr<Tap> Connection::Listen(Tap tap) {
  auto t = std::make_shared<Tap>(std::move(tap));
  std::optional<Error> over;
  {
    std::lock_guard lock(link_->mu);
    if (link_->ended) {
      over = link_->ended;
    } else {
      link_->taps.push_back(t);
    }
  }
  if (over && t->ended) t->ended(*over);
  return t;
}

std::string String(const json::Value& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return fail(Error("decode base64: bad length"));
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return fail(Error("decode base64: bad text"));
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  for (auto it = in.rbegin(); it != in.rend() && *it == '=' && pad < 2; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

Result<Page> NewPage(const Context& ctx, Connection& conn, const std::string& url) {
  auto created = conn.Call(ctx, "Target.createTarget", {{"url", url}});
  if (!created) return fail(created.error().wrap("new page"));
  Page page;
  page.target = String(*created, "targetId");
  if (page.target.empty()) return fail(Error("new page: no target id"));
  auto attached = conn.Call(ctx, "Target.attachToTarget", {{"targetId", page.target}, {"flatten", true}});
  if (!attached) return fail(attached.error().wrap("new page"));
  page.session = String(*attached, "sessionId");
  if (page.session.empty()) return fail(Error("new page: no session id"));
  return page;
}

}  // namespace morvalix::chromium::cdp
