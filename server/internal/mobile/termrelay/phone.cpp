// The phone's end: a WebSocket on the connection the mobile listener hands
// over. Both tasks of a link (the reader and the writer) run as coroutines on
// the connection's strand; the session joins its writer, and the relay
// waits for every session at its close.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/log/log.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/httpapi/server/upgrade.h"
#include "server/internal/httpapi/server/websocket.h"
#include "server/internal/mobile/termrelay/core.h"
#include "server/internal/mobile/termrelay/termrelay.h"

namespace morvalix::mobile::termrelay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kCloseWait = std::chrono::seconds(5);

// Members are touched only on the connection's strand.
struct Link final : PhoneLink {
  explicit Link(std::shared_ptr<httpserver::HijackedConnection> h)
      : hc(std::move(h)), ws(std::move(hc->stream)), ex(ws.get_executor()), wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  std::shared_ptr<httpserver::HijackedConnection> hc;
  httpserver::WebSocket ws;
  asio::any_io_executor ex;
  asio::steady_timer wake;
  bool woken = false;
  bool ended = false;  // the link's context: the reader or the writer stopped
  // The writer's end, which the session waits for.
  asio::steady_timer joined{ex, asio::steady_timer::time_point::max()};
  bool writer_done = false;

  void shut() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    if (sock.is_open()) {
      sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }
  // On the strand.
  void kick() {
    woken = true;
    wake.cancel();
  }
  void wake_together(std::vector<std::shared_ptr<PhoneLink>> links) override {
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    asio::post(io.get_executor(), [links = std::move(links)] {
      for (const auto& p : links) {
        auto l = std::dynamic_pointer_cast<Link>(p);
        if (!l) {
          p->queue.nudge();
          continue;
        }
        // On a network thread a strand that is free runs this at once.
        asio::dispatch(l->ex, [l] { l->kick(); });
      }
    });
  }
  void cut() override {
    if (auto l = self.lock()) asio::post(ex, [l] { l->shut(); });
  }
  std::weak_ptr<Link> self;
  void end() {
    ended = true;
    woken = true;
    wake.cancel();
  }
};

// A session's hold on the relay, its only parameter: the link stays counted
// from the hand-over until the session has ended, also when its frame is
// destroyed with the event loop instead of finishing. The link is let go
// before the count drops, so nothing of it is left once the relay's close
// returns.
class Session {
 public:
  Session(std::shared_ptr<Core> core, std::uint64_t key, std::shared_ptr<Link> link)
      : core_(std::move(core)), key_(key), link_(std::move(link)) {}
  Session(Session&& o) noexcept : core_(std::move(o.core_)), key_(o.key_), link_(std::move(o.link_)) {}
  Session& operator=(Session&&) = delete;
  ~Session() {
    if (!core_) return;
    link_.reset();
    core_->endSession(key_);
  }
  Core& core() { return *core_; }
  const std::shared_ptr<Link>& link() { return link_; }

 private:
  std::shared_ptr<Core> core_;
  std::uint64_t key_;
  std::shared_ptr<Link> link_;
};

asio::awaitable<void> write_loop(std::shared_ptr<Link> link) {
  for (;;) {
    if (const int code = link->closing.load(); code != 0) {
      asio::steady_timer guard(link->ex);
      guard.expires_after(kWriteTimeout);
      guard.async_wait([w = std::weak_ptr<Link>(link)](beast::error_code ec) {
        if (auto l = w.lock(); l && !ec) l->shut();
      });
      co_await httpserver::ws_close(link->ws, websocket::close_reason(static_cast<std::uint16_t>(code)));
      guard.cancel();
      // The phone answers the close and the reader sees it; one that does
      // not is cut.
      guard.expires_after(kCloseWait);
      guard.async_wait([w = std::weak_ptr<Link>(link)](beast::error_code ec) {
        if (auto l = w.lock(); l && !ec) l->shut();
      });
      while (!link->ended) {
        link->woken = false;
        link->wake.expires_at(asio::steady_timer::time_point::max());
        co_await link->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      guard.cancel();
      break;
    }
    if (link->ended) break;
    if (auto m = link->queue.pop()) {
      // The relay's write watch cuts a write that takes over 10 s.
      link->write_since = std::chrono::steady_clock::now().time_since_epoch().count();
      link->ws.text(true);
      auto [ec, n] = co_await httpserver::ws_write(link->ws, asio::buffer(*m));
      link->write_since = 0;
      link->queue.sent(m->size());
      if (ec) break;
      continue;
    }
    if (!link->woken) {
      link->wake.expires_at(asio::steady_timer::time_point::max());
      co_await link->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    link->woken = false;
  }
  link->ended = true;
  link->shut();
}

asio::awaitable<void> read_loop(std::shared_ptr<Link> link, Core& core) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await httpserver::ws_read(link->ws, buf);
    if (ec || link->ended) co_return;
    if (!link->ws.got_text()) {
      buf.consume(buf.size());
      link->send(FailureAnswer("", "bad_request"));
      continue;
    }
    const std::string_view frame(static_cast<const char*>(buf.cdata().data()), buf.size());
    auto req = DecodeRequest(frame);
    buf.consume(buf.size());
    if (!req.code.empty()) {
      link->send(FailureAnswer(req.req, req.code));
      continue;
    }
    core.forward(link, std::move(req));
  }
}

asio::awaitable<void> session(Session s, std::string device_id) {
  const auto& link = s.link();
  Core& core = s.core();
  // The upgrade comes first: nothing is registered for a failed one.
  if (auto ec = co_await httpserver::ws_accept(link->ws, link->hc->request); ec) co_return;
  link->ws.read_message_max(kMaxPhoneFrame);
  // A message goes out as one frame, in one write.
  link->ws.auto_fragment(false);
  link->queue.on_nudge([w = std::weak_ptr<Link>(link)] {
    auto l = w.lock();
    if (!l) return;
    asio::post(l->ex, [l] { l->kick(); });
  });
  core.addPhone(device_id, link);
  std::stop_callback on_stop(link->hc->stop, [w = std::weak_ptr<Link>(link)] {
    if (auto l = w.lock()) asio::post(l->ex, [l] { l->shut(); });
  });
  asio::co_spawn(link->ex, write_loop(link), [link](std::exception_ptr) {
    link->writer_done = true;
    link->joined.cancel();
  });

  co_await read_loop(link, core);

  core.removePhone(link);
  link->queue.on_nudge(nullptr);
  link->end();
  link->shut();
  while (!link->writer_done) co_await link->joined.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

void Relay::ServePhone(http::ResponseWriter& w, http::Request&, const std::string& device_id) {
  {
    std::lock_guard lock(core_->mu);
    if (auto code = core_->permissionLocked("list"); !code.empty()) return httpapi::reply::Code(w, 403, code);
  }
  auto core = core_;
  const bool taken = w.hijack([core, device_id](std::unique_ptr<http::Hijacked> taken) {
    std::shared_ptr<httpserver::HijackedConnection> hc(
        static_cast<httpserver::HijackedConnection*>(taken.release()));
    auto link = std::make_shared<Link>(std::move(hc));
    link->self = link;
    const auto key = core->beginSession(link);
    // A relay that is closing serves no new link.
    if (key == 0) return link->shut();
    auto ex = link->ex;
    asio::co_spawn(ex, session(Session(core, key, std::move(link)), device_id), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log::error("phone link failed", {{"err", std::string(x.what())}});
      } catch (...) {
        log::error("phone link failed", {{"err", "unknown exception"}});
      }
    });
  });
  if (!taken) http::error_text(w, "websocket upgrade unavailable", 500);
}

}  // namespace morvalix::mobile::termrelay
