/*
 * Carries DevTools requests from worker threads to a WebKitGTK view on the main thread and brings
 * the replies back. A request finds the view's Webview handle, waits until its Observer is
 * decided, then queues a Job on the main loop and blocks on a future. The job runs the guard and
 * the send there, and the reply reaches the caller through the observer's pending table by id. The
 * view's signals end this path: destruction shuts the observer down, while the loss of the web
 * process closes only the table.
 */
#include "apps/desktop/src/webview_devtools/observer.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <future>
#include <string>

#include "apps/desktop/src/webview_devtools/webkit.h"

namespace morvalix::desktop::webview_devtools {

namespace {

constexpr const char* kHandleKey = "morvalix-devtools";

// Queued on the main loop even when the caller could take the loop's
// context itself (between iterations): WebKit is touched on the main thread
// alone.
void on_main(GSourceFunc job, gpointer data, GDestroyNotify drop) {
  // The job runs once, as both jobs here return G_SOURCE_REMOVE, and GLib then calls drop, which
  // frees the data. Default priority puts it ahead of ordinary idle work.
  g_idle_add_full(G_PRIORITY_DEFAULT, job, data, drop);
}

// Weak on both sides, so a queued attach keeps neither the handle nor the observer alive.
struct Attach {
  std::weak_ptr<Webview> webview;
  std::weak_ptr<Observer> observer;
};

gboolean attach(gpointer data) {
  auto* a = static_cast<Attach*>(data);
  auto observer = a->observer.lock();
  auto webview = a->webview.lock();
  if (observer) {
    // A view destroyed meanwhile has shut the observer down already.
    observer->decide(webview && webview->view() ? Result<void>{} : fail(ErrObserverUnavailable));
  }
  return G_SOURCE_REMOVE;
}

// Owns all it needs, including copies of the method, params and guard: the caller may time out and
// return before the main loop gets to the job.
struct Job {
  std::shared_ptr<Webview> webview;
  std::shared_ptr<Observer> observer;
  std::shared_ptr<TicketState> ticket;
  std::int32_t id = 0;
  // Dropped unanswered with the job, the caller sees "cef_closed".
  std::promise<Reply> sender;
  std::string method;
  nlohmann::json params;
  Guard guard;
};

gboolean run_job(gpointer data) {
  auto* j = static_cast<Job*>(data);
  WebKitWebView* view = j->webview->view();
  // The view went after the job was queued. Leaving here lets the job's deletion drop the promise,
  // which answers the caller.
  if (!view) return G_SOURCE_REMOVE;
  const std::weak_ptr<Pending> table = j->observer->pending();
  const std::int32_t id = j->id;
  submit(
      *j->ticket, id, j->observer->pending(), std::move(j->sender),
      [&]() -> Result<void> {
        // The answer holds the table weakly: it may come after the view and
        // its observer are gone.
        return send(view, j->method, j->params, [table, id](Reply reply) {
          if (auto t = table.lock()) t->finish(id, std::move(reply));
        });
      },
      [&]() -> Result<void> { return j->guard ? j->guard(view) : Result<void>{}; });
  return G_SOURCE_REMOVE;
}

}  // namespace

Observer::~Observer() { shutdown(); }

// Returns at once when the outcome is already known. A timeout leaves the state undecided, so a
// later request can still find the observer ready.
Result<void> Observer::wait_ready(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const bool decided = changed_.wait_for(lock, timeout, [this] { return ready_ != Ready::undecided; });
  if (!decided) return fail(ErrTimeout);
  if (ready_ == Ready::failed) return fail(*failure_);
  return {};
}

void Observer::decide(Result<void> attached) {
  {
    std::lock_guard lock(mu_);
    // The first outcome stands: an attach that runs after a shutdown must not make the observer
    // ready again.
    if (ready_ != Ready::undecided) return;
    if (attached) {
      ready_ = Ready::ready;
    } else {
      ready_ = Ready::failed;
      failure_ = attached.error();
    }
  }
  changed_.notify_all();
}

// Overrides even a ready state, unlike decide. The failure is recorded before the table closes, so
// a request arriving from then on is turned away in wait_ready. The table is closed outside mu_.
void Observer::shutdown() {
  {
    std::lock_guard lock(mu_);
    ready_ = Ready::failed;
    failure_ = Error(ErrClosed);
  }
  changed_.notify_all();
  pending_->close();
}

std::shared_ptr<Webview> Webview::of(WebKitWebView* view) {
  if (auto* held = static_cast<std::shared_ptr<Webview>*>(g_object_get_data(G_OBJECT(view), kHandleKey))) {
    return *held;
  }
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Webview> w(new Webview());
  w->view_ = view;
  // The view keeps its handle until it is finalized, after its signal
  // handlers are gone: they may use the bare pointer.
  g_object_set_data_full(G_OBJECT(view), kHandleKey, new std::shared_ptr<Webview>(w),
                         [](gpointer p) { delete static_cast<std::shared_ptr<Webview>*>(p); });
  g_signal_connect(view, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), w.get());
  return w;
}

Webview::~Webview() {
  if (observer_) observer_->shutdown();
}

void Webview::on_destroy(WebKitWebView*, void* self) {
  auto* w = static_cast<Webview*>(self);
  // The observer is copied under the lock and shut down after it is released, so mu_ is not held
  // while waiting requests are ended.
  std::shared_ptr<Observer> observer;
  {
    std::lock_guard lock(w->mu_);
    w->view_ = nullptr;
    w->destroyed_ = true;
    observer = w->observer_;
  }
  if (observer) observer->shutdown();
}

void Webview::on_terminated(WebKitWebView*, int, void* self) {
  auto* w = static_cast<Webview*>(self);
  std::shared_ptr<Observer> observer;
  {
    std::lock_guard lock(w->mu_);
    w->terminated_ = true;
    observer = w->observer_;
  }
  // The view itself still exists, so the observer stays ready and view_ stays set; later requests
  // pass wait_ready and meet the closed table instead.
  if (observer) observer->pending()->close();
}

Result<std::shared_ptr<Observer>> Webview::observer() {
  std::shared_ptr<Observer> made;
  {
    // Held from the check to the store, so threads racing on the first request share one observer.
    // The flags replay signals that came before it was made: with destroyed_ set it is returned
    // already shut down and no attach is queued.
    std::lock_guard lock(mu_);
    if (observer_) return observer_;
    made = std::make_shared<Observer>();
    if (destroyed_) made->shutdown();
    if (terminated_) made->pending()->close();
    observer_ = made;
    if (destroyed_) return made;
  }
  // Attached on the main thread, where the view lives; nobody waits here:
  // the requests wait for it, each within its own limit.
  on_main(attach, new Attach{weak_from_this(), made}, [](gpointer a) { delete static_cast<Attach*>(a); });
  return made;
}

WebKitWebView* Webview::view() {
  std::lock_guard lock(mu_);
  return view_;
}

Reply request(const std::shared_ptr<Webview>& webview, std::string_view method, const nlohmann::json& params) {
  return request_timeout(webview, method, params, kRequestLimit);
}

Reply request_timeout(const std::shared_ptr<Webview>& webview, std::string_view method, const nlohmann::json& params,
                      std::chrono::milliseconds timeout) {
  return request_guarded(webview, method, params, timeout, nullptr);
}

Reply request_checked(const std::shared_ptr<Webview>& webview, std::string_view method, const nlohmann::json& params,
                      const Guard& guard) {
  return request_guarded(webview, method, params, kCheckedLimit, guard);
}

Reply request_guarded(const std::shared_ptr<Webview>& webview, std::string_view method, const nlohmann::json& params,
                      std::chrono::milliseconds timeout, const Guard& guard) {
  // Waiting on the main thread would keep the loop from ever answering.
  if (!webview || g_main_context_is_owner(g_main_context_default())) return fail(ErrUnavailable);
  auto observer = webview->observer();
  if (!observer) return fail(observer.error());
  // The smaller limit wins: a 200 ms request waits 200 ms for readiness, a 30 s one at most 8 s.
  if (auto ready = (*observer)->wait_ready(std::min(timeout, kReadyLimit)); !ready) return fail(ready.error());
  auto id = next_id();
  if (!id) return fail(id.error());
  // WebKit takes the params' texts as UTF-8 strings.
  try {
    (void)params.dump();
  } catch (const nlohmann::json::exception&) {
    // The dump is made only for its check: it throws on text that is not valid UTF-8.
    return fail(ErrInvalidRequest);
  }
  // The ticket stays with the waiting caller, and the job gets only its shared state.
  auto ticket = std::make_unique<Ticket>(*id);
  std::promise<Reply> sender;
  auto reply = sender.get_future();
  on_main(run_job,
          new Job{webview, *observer, ticket->state(), *id, std::move(sender), std::string(method), params, guard},
          [](gpointer j) { delete static_cast<Job*>(j); });
  return receive(std::move(ticket), std::move(reply), timeout);
}

// Asks for the result by value with promises awaited, then unwraps it: for 1+1 the caller gets 2,
// not the object that describes the result. An error code is passed on as it is.
Reply evaluate(const std::shared_ptr<Webview>& webview, std::string_view script, std::chrono::milliseconds timeout) {
  const nlohmann::json params{
      {"awaitPromise", true}, {"expression", std::string(script)}, {"returnByValue", true}, {"userGesture", false}};
  auto result = request_timeout(webview, "Runtime.evaluate", params, timeout);
  if (!result) return result;
  return value(*result);
}

}  // namespace morvalix::desktop::webview_devtools
