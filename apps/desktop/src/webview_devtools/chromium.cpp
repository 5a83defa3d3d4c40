#include "apps/desktop/src/webview_devtools/chromium.h"

#include <glib.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>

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

Reply answer(Json reply) {
  if (!reply.is_object()) return fail(ErrInvalidResult);
  if (reply.contains("error")) return fail(ErrProtocol);
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return fail(ErrInvalidResult);
  return std::move(*result);
}

Reply request(const std::shared_ptr<Session>& session, std::string_view method, const Json& params) {
  return request_guarded(session, method, params, kRequestLimit, nullptr, nullptr);
}

Reply request_guarded(const std::shared_ptr<Session>& session, std::string_view method, const Json& params,
                      std::chrono::milliseconds timeout, Check guard, const std::function<bool()>& given_up) {
  // Waiting on the main thread would keep the loop from ever running the send.
  if (!session || g_main_context_is_owner(g_main_context_default())) return fail(ErrUnavailable);
  auto observer = session->observer();
  if (!observer) return fail(observer.error());
  if (auto ready = (*observer)->wait_ready(std::min(timeout, kReadyLimit)); !ready) return fail(ready.error());
  auto id = next_id();
  if (!id) return fail(id.error());
  // Encoded once, here off the main thread, and handed to the link as it
  // is. The pipe takes UTF-8 only: a text that is not is refused here,
  // never mended on the way.
  std::string members;
  try {
    members = fmt::format(R"("method":{},"params":{},"sessionId":{}}})", Json(method).dump(), params.dump(),
                          Json(session->session_id_).dump());
  } catch (const Json::exception&) {
    return fail(ErrInvalidRequest);
  }
  auto ticket = std::make_unique<Ticket>(*id);
  std::promise<Reply> sender;
  auto reply = sender.get_future();
  auto step = [session, observer = *observer, ticket = ticket->state(), id = *id, members = std::move(members),
               guard = std::move(guard), sender = std::make_shared<std::promise<Reply>>(std::move(sender))]() mutable {
    const std::weak_ptr<Pending> table = observer->pending();
    submit(
        *ticket, id, observer->pending(), std::move(*sender),
        [&]() -> Result<void> {
          auto conn = session->conn_.lock();
          if (!conn || conn->Ended()) return fail(ErrSendFailed);
          // The answer holds the table weakly: it may come after the
          // session is gone.
          conn->Send(members, [table, id](Json msg) {
            if (auto t = table.lock()) t->finish(id, answer(std::move(msg)));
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
