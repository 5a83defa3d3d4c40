#include "apps/desktop/src/webview_devtools/chromium.h"

#include <glib.h>

#include <algorithm>
#include <future>

#include "common/text/text.h"

namespace morvalix::desktop::webview_devtools {

namespace cdp = chromium::cdp;

std::shared_ptr<Session> Session::make(std::shared_ptr<cdp::Connection> conn, std::string session_id, Post post) {
  return std::shared_ptr<Session>(new Session(std::move(conn), std::move(session_id), std::move(post)));
}

Session::Session(std::shared_ptr<cdp::Connection> conn, std::string session_id, Post post)
    : conn_(std::move(conn)), session_id_(std::move(session_id)), post_(std::move(post)) {}

Session::~Session() {
  std::shared_ptr<Observer> observer;
  {
    std::lock_guard lock(mu_);
    tap_.reset();
    observer = std::move(observer_);
  }
  if (observer) observer->shutdown();
}

Result<std::shared_ptr<Observer>> Session::observer() {
  std::lock_guard lock(mu_);
  if (observer_) return observer_;
  auto conn = conn_.lock();
  if (!conn || session_id_.empty()) return fail(ErrObserverUnavailable);
  auto made = std::make_shared<Observer>();
  std::weak_ptr<Observer> weak = made;
  // The pipe's end answers every waiting request "cef_closed", and every
  // later one; the tap hears an end that came before it at once.
  tap_ = conn->Listen(cdp::Tap{
      .event = nullptr,
      .ended =
          [weak](const Error&) {
            if (auto o = weak.lock()) o->shutdown();
          },
  });
  made->decide({});
  observer_ = made;
  return made;
}

namespace {

// Whether every text of v, its members' names too, is UTF-8.
bool utf8_texts(const Json& v) {
  if (v.is_string()) return text::valid_utf8(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!text::valid_utf8(it.key()) || !utf8_texts(it.value())) return false;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (!utf8_texts(e)) return false;
    }
  }
  return true;
}

}  // namespace

Reply answer(std::string_view reply) {
  auto msg = Json::parse(reply, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return fail(ErrInvalidResult);
  if (msg.contains("error")) return fail(ErrProtocol);
  auto result = msg.find("result");
  if (result == msg.end() || !result->is_object()) return fail(ErrInvalidResult);
  return std::move(*result);
}

Reply request(const std::shared_ptr<Session>& session, std::string_view method, const Json& params) {
  return request_guarded(session, method, params, kRequestLimit, nullptr, nullptr);
}

Reply request_guarded(const std::shared_ptr<Session>& session, std::string_view method, const Json& params,
                      std::chrono::milliseconds timeout, const Check& guard, const std::function<bool()>& given_up) {
  // Waiting on the main thread would keep the loop from ever running the send.
  if (!session || g_main_context_is_owner(g_main_context_default())) return fail(ErrUnavailable);
  auto observer = session->observer();
  if (!observer) return fail(observer.error());
  if (auto ready = (*observer)->wait_ready(std::min(timeout, kReadyLimit)); !ready) return fail(ready.error());
  auto id = next_id();
  if (!id) return fail(id.error());
  // The pipe takes UTF-8 only; a text that is not is refused here, never
  // mended on the way. Read in place: a trial dump of the message cost a
  // call as much as the send's own.
  if (!text::valid_utf8(method) || !utf8_texts(params)) return fail(ErrInvalidRequest);
  Json msg = Json::object();
  msg["id"] = *id;
  msg["method"] = std::string(method);
  msg["params"] = params;
  msg["sessionId"] = session->session_id_;
  auto ticket = std::make_unique<Ticket>(*id);
  std::promise<Reply> sender;
  auto reply = sender.get_future();
  auto step = [session, observer = *observer, ticket = ticket->state(), id = *id, msg = std::move(msg), guard,
               sender = std::make_shared<std::promise<Reply>>(std::move(sender))]() mutable {
    const std::weak_ptr<Pending> table = observer->pending();
    submit(
        *ticket, id, observer->pending(), std::move(*sender),
        [&]() -> Result<void> {
          auto conn = session->conn_.lock();
          if (!conn || conn->Ended()) return fail(ErrSendFailed);
          // The answer holds the table weakly: it may come after the
          // session is gone.
          conn->Relay(std::move(msg), [table, id](std::string text) {
            if (auto t = table.lock()) t->finish(id, answer(text));
          });
          ++session->sent_;
          return {};
        },
        guard);
  };
  if (!session->post_ || !session->post_(std::move(step))) return fail(ErrUnavailable);
  return receive(std::move(ticket), std::move(reply), timeout, given_up);
}

}  // namespace morvalix::desktop::webview_devtools
