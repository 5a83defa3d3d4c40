// The WebSocket side of a session: one client object per connection, a
// straight read → filter → relay loop, and a write queue fed by the link's
// replies and events.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <stop_token>

#include "common/log/log.h"
#include "server/internal/browser/sessions/session.h"
#include "server/internal/httpapi/server/upgrade.h"
#include "server/internal/httpapi/server/websocket.h"

namespace morvalix::browser::sessions {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

constexpr auto kWriteTimeout = 10s;
constexpr int kInvalidMessage = -32600;

// The code only picks the number: the two refusal codes give kRefusedCode, anything else, such as
// "invalid", gives kInvalidMessage. Its text reaches the client only when it is passed as the
// message too.
std::string error_reply(const json::Value& id, std::string_view code, std::string_view message) {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["error"] = {{"code", code == kMethodForbidden || code == kFileOutsideRoots ? kRefusedCode : kInvalidMessage},
                {"message", message}};
  // With the replace handler, bytes that are not valid UTF-8 are substituted, where the default
  // handler would throw.
  return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// Members marked "executor" are touched only on the connection's executor.
struct Client final : Peer, std::enable_shared_from_this<Client> {
  // No permessage-deflate: agents' tools do not ask for it on loopback.
  using Stream = httpserver::WebSocket;

  // Members are initialised in the order they are declared, so hc must stay ahead of ws, which
  // takes its stream, and ws ahead of ex, which is read from it.
  Client(std::shared_ptr<httpserver::HijackedConnection> h, std::shared_ptr<Session> session,
         std::shared_ptr<chromium::cdp::Connection> link, std::vector<std::string> file_roots,
         std::function<void(const std::string&)> on_created)
      : hc(std::move(h)),
        ws(std::move(hc->stream)),
        ex(ws.get_executor()),
        s(std::move(session)),
        conn(std::move(link)),
        roots(std::move(file_roots)),
        created(std::move(on_created)) {}

  // Still needed once its stream has moved into ws: run reads the upgrade request and the stop
  // token from it.
  std::shared_ptr<httpserver::HijackedConnection> hc;
  Stream ws;
  asio::any_io_executor ex;
  std::shared_ptr<Session> s;
  std::shared_ptr<chromium::cdp::Connection> conn;
  std::vector<std::string> roots;
  std::function<void(const std::string&)> created;
  std::shared_ptr<chromium::cdp::Tap> tap;

  // executor
  std::deque<std::string> out;
  // Bytes waiting in out. The message being written is already taken off.
  std::size_t backlog = 0;
  // True while a drain is running, which keeps writes to one at a time, as a Beast stream
  // requires.
  bool writing = false;
  bool dead = false;

  void close() override {
    // The caller may be on any thread while the socket and flags belong to the executor; the
    // captured pointer keeps the client alive until the handler runs.
    asio::post(ex, [self = shared_from_this()] { self->shut(); });
  }
  // executor
  void shut() {
    // Set first, so that enqueue drops later messages and drain leaves its loop. Closing the
    // socket then makes a pending read or write fail, which lets run and drain finish.
    dead = true;
    out.clear();
    backlog = 0;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    // Several paths can call shut for one client; a later call finds the socket closed and does
    // nothing more to it.
    if (sock.is_open()) {
      sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }

  // Any thread.
  void send(std::string text) {
    asio::post(ex, [self = shared_from_this(), text = std::move(text)]() mutable { self->enqueue(std::move(text)); });
  }
  // executor
  void enqueue(std::string text) {
    if (dead) return;
    // Counted before queueing. The limit is 268435456 bytes: a backlog of exactly that stays, one
    // byte more ends the client.
    backlog += text.size();
    if (backlog > kMaxClientBacklog) {
      log::warn("browser session client too slow", {{"session", s->id}});
      shut();
      return;
    }
    out.push_back(std::move(text));
    // A running drain looks at the queue again after each write, so it picks this message up
    // itself.
    if (!writing) {
      writing = true;
      asio::co_spawn(ex, drain(shared_from_this()), asio::detached);
    }
  }
  // Takes the pointer by value, so the coroutine's frame keeps the client alive across a suspended
  // write.
  static asio::awaitable<void> drain(std::shared_ptr<Client> self) {
    while (!self->out.empty() && !self->dead) {
      std::string m = std::move(self->out.front());
      self->out.pop_front();
      // The size is unsigned, so the subtraction is capped to keep it from wrapping.
      self->backlog -= std::min(self->backlog, m.size());
      asio::steady_timer guard(self->ex);
      guard.expires_after(kWriteTimeout);
      // On expiry, shut closes the socket and the awaited write returns an error. A cancelled
      // timer arrives with an error code and does nothing.
      guard.async_wait([w = std::weak_ptr<Client>(self)](beast::error_code ec) {
        if (auto c = w.lock(); c && !ec) c->shut();
      });
      self->ws.text(true);
      auto [ec, n] = co_await httpserver::ws_write(self->ws, asio::buffer(m));
      guard.cancel();
      if (ec) self->shut();
    }
    // Nothing suspends between the loop's last test and this line, so no message can be queued in
    // between and left without a drain.
    self->writing = false;
  }

  // executor: one message of the client.
  void handle(const std::string& text) {
    auto msg = json::Value::parse(text, nullptr, false);
    // Without an id no reply could be matched to the message, so it is dropped silently instead of
    // being answered or relayed.
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("id")) return;
    auto method = msg.find("method");
    if (method == msg.end() || !method->is_string()) {
      enqueue(error_reply(msg["id"], "invalid", "invalid message"));
      return;
    }
    if (auto why = Refusal(msg, roots)) {
      enqueue(error_reply(msg["id"], *why, *why));
      return;
    }
    if (*method == "Page.navigateToHistoryEntry") {
      to_history_entry(std::move(msg));
      return;
    }
    relay(std::move(msg));
  }

  // executor: an entry of the page's history names no URL in the message;
  // the page's own list tells which one it is before the step is relayed.
  void to_history_entry(json::Value msg) {
    // The reply comes back through the callback, so this id need not be unique and cannot clash
    // with one of the client's.
    json::Value ask = {{"id", 0}, {"method", "Page.getNavigationHistory"}};
    // Asks the same page the step is meant for; another session would return a different history.
    if (auto sid = msg.find("sessionId"); sid != msg.end()) ask["sessionId"] = *sid;
    conn->Relay(std::move(ask), [w = weak_from_this(), msg = std::move(msg)](std::string reply) mutable {
      auto c = w.lock();
      if (!c) return;
      asio::post(c->ex, [c, msg = std::move(msg), reply = std::move(reply)]() mutable {
        if (c->dead) return;
        auto v = json::Value::parse(reply, nullptr, false);
        // Points into v, so it is valid only until this handler returns.
        const json::Value* entries = nullptr;
        if (!v.is_discarded() && v.is_object()) {
          auto r = v.find("result");
          if (r != v.end() && r->is_object()) {
            auto e = r->find("entries");
            if (e != r->end() && e->is_array()) entries = &*e;
          }
        }
        // No list (the page is gone, the reply is an error): the browser
        // answers the step itself.
        if (entries != nullptr) {
          // Stays null when the message has no entryId. Every item is then skipped and the browser
          // answers the incomplete step.
          const json::Value* entry = nullptr;
          if (auto p = msg.find("params"); p != msg.end() && p->is_object()) {
            if (auto e = p->find("entryId"); e != p->end()) entry = &*e;
          }
          for (const json::Value& item : *entries) {
            if (entry == nullptr || !item.is_object() || item.value("id", json::Value()) != *entry) continue;
            // Either address is enough to refuse: an entry whose url is https but whose
            // userTypedURL is a file outside the roots is not relayed.
            for (const char* key : {"url", "userTypedURL"}) {
              auto u = item.find(key);
              if (u != item.end() && u->is_string() && !FileURLAllowed(u->get_ref<const std::string&>(), c->roots)) {
                c->enqueue(error_reply(msg["id"], kFileOutsideRoots, kFileOutsideRoots));
                return;
              }
            }
          }
        }
        c->relay(std::move(msg));
      });
    });
  }

  // executor
  void relay(json::Value msg) {
    // Read now because msg is moved away in the next statement.
    const bool creates = msg.value("method", "") == "Target.createTarget";
    conn->Relay(std::move(msg), [w = weak_from_this(), creates](std::string reply) {
      auto c = w.lock();
      if (!c) return;
      // Runs before the reply is queued for the client. An error reply has no result, so a failed
      // creation reports no target.
      if (creates && c->created) {
        auto v = json::Value::parse(reply, nullptr, false);
        if (!v.is_discarded() && v.contains("result")) {
          const std::string target = chromium::cdp::String(v["result"], "targetId");
          if (!target.empty()) c->created(target);
        }
      }
      c->send(std::move(reply));
    });
  }
};

// This side's own attachments stay out of the client's sight.
bool hidden(Session& s, const chromium::cdp::Event& ev) {
  // An event inside a session is judged by that session. Attach and detach notices can arrive
  // outside one, and then name the session concerned in their parameters.
  if (!ev.session.empty()) return s.owns(ev.session);
  if (ev.method == "Target.attachedToTarget" || ev.method == "Target.detachedFromTarget") {
    return s.owns(chromium::cdp::String(ev.params, "sessionId"));
  }
  return false;
}

asio::awaitable<void> run(std::shared_ptr<Client> c) {
  {
    auto ec = co_await httpserver::ws_accept(c->ws, c->hc->request);
    if (ec) co_return;
  }
  c->ws.read_message_max(kMaxClientMessage);
  {
    // EndSession sets ended and takes the peers under this same mutex, so a client is either
    // turned away here or is in the list that gets closed.
    std::lock_guard lock(c->s->mu);
    if (c->s->ended) {
      c->shut();
      co_return;
    }
    c->s->peers.push_back(c);
  }
  // The client owns the tap, so a strong pointer in its callbacks would form a cycle and keep both
  // alive.
  std::weak_ptr<Client> weak = c;
  c->tap = c->conn->Listen(chromium::cdp::Tap{
      .event =
          // The link may still be calling a copy of the tap as the client
          // goes: the tap keeps the session it reads.
          [weak, s = c->s](std::string_view text, const chromium::cdp::Event& ev) {
            auto cl = weak.lock();
            if (cl && !hidden(*s, ev)) cl->send(std::string(text));
          },
      .ended =
          [weak](const Error&) {
            if (auto cl = weak.lock()) cl->close();
          }});
  // If the stop was already requested, the callback runs right here; that is harmless, as close
  // only posts.
  std::stop_callback on_stop(c->hc->stop, [weak] {
    if (auto cl = weak.lock()) cl->close();
  });
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await httpserver::ws_read(c->ws, buf);
    if (ec || c->dead) break;
    // Copied out first, because the buffer is emptied and reused for the next read.
    const std::string text = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    c->handle(text);
  }
  c->tap.reset();
  c->shut();
}

}  // namespace

void serve_client(std::unique_ptr<http::Hijacked> taken, std::shared_ptr<Session> s,
                  std::shared_ptr<chromium::cdp::Connection> conn, std::vector<std::string> roots,
                  std::function<void(const std::string& target)> created) {
  // The cast holds only if the connection handed over is an httpserver::HijackedConnection;
  // ownership passes from the unique pointer to the shared one.
  std::shared_ptr<httpserver::HijackedConnection> hc(static_cast<httpserver::HijackedConnection*>(taken.release()));
  auto c = std::make_shared<Client>(std::move(hc), std::move(s), std::move(conn), std::move(roots), std::move(created));
  asio::co_spawn(c->ex, run(c), asio::detached);
}

}  // namespace morvalix::browser::sessions
