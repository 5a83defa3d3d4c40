/*
 * Tests the requests against a real WebKitGTK view in an offscreen window, so a display is needed.
 * The test thread is the main thread: it turns the GLib loop in pump_until while Caller runs a
 * blocking request on another thread. Without that turning neither the attach nor a queued job
 * could run, which the first test uses to force a timeout. The other tests check that a guard can
 * stop a request and that the end of the page closes what waits and what comes later.
 */
#include "apps/desktop/src/webview_devtools/observer.h"

#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace morvalix::desktop::webview_devtools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The prefix keeps a value apart from an error code, even when the script returns a string.
std::string code(const Reply& r) { return r ? "value " + r->dump() : r.error().message(); }

bool pump_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    // Iterations do not block and stop at 50 a round, so a busy loop cannot hold off the deadline
    // check.
    for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    g_usleep(5'000);
  }
  // One last look, for a condition met during the final round.
  return f();
}

// Requests block their caller: each runs on a thread of its own while this
// one turns the main loop. Every request is bounded, so the join is too.
class Caller {
 public:
  // The thread starts in the initializer list and writes out_ and done_. That works because
  // thread_ is declared last, so both members exist before it runs.
  explicit Caller(std::function<Reply()> f) : thread_([this, f = std::move(f)] {
    out_ = f();
    // Set after out_, so whoever sees done_ true also sees the finished reply.
    done_ = true;
  }) {}
  ~Caller() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  Reply result() {
    // Turns the loop before joining: a join alone would block the thread the request needs for its
    // answer. When the request is already done, the loop is not turned at all.
    pump_until([this] { return done(); }, 60s);
    thread_.join();
    return *out_;
  }

 private:
  std::optional<Reply> out_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

Reply call(std::function<Reply()> f) { return Caller(std::move(f)).result(); }

// A view of its own, in an ephemeral web context, showing a page of its own.
class DevtoolsView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run"; }
  void SetUp() override {
    context_ = webkit_web_context_new_ephemeral();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    window_ = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 200);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    loaded_ = false;
    // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &loaded_);
    webkit_web_view_load_html(view_, "<p>devtools</p>", "about:blank");
    ASSERT_TRUE(pump_until([&] { return loaded_; }, 30s));
    // Only the handle is made here; the observer waits for the first request, which the attach
    // test relies on.
    webview_ = Webview::of(view_);
  }
  void TearDown() override {
    // Null when the test has already destroyed the window itself.
    if (window_) gtk_widget_destroy(window_);
    g_object_unref(context_);
  }
  // Makes the observer if no request has done so yet.
  std::size_t waiting() { return webview_->observer().value()->pending()->size(); }

  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool loaded_ = false;
  std::shared_ptr<Webview> webview_;
};

TEST_F(DevtoolsView, TheFirstRequestWaitsForTheAttachOnTheMainLoop) {
  EXPECT_EQ(Webview::of(view_), webview_);
  // The loop is not turning: the attach cannot happen, the wait runs out.
  {
    // The attach is queued but cannot run while this thread only sleeps, so wait_ready gives up
    // after 200 ms, the smaller of the request's limit and the 8 s for readiness.
    Caller first([&] { return evaluate(webview_, "1+1", 200ms); });
    while (!first.done()) g_usleep(10'000);
    EXPECT_EQ(code(first.result()), "cef_timeout");
  }
  auto observer = webview_->observer();
  ASSERT_TRUE(observer);
  // The loop turns now, so the attach left in the queue runs and the same observer serves this
  // request.
  EXPECT_EQ(code(call([&] { return evaluate(webview_, "1+1", 5s); })), "value 2");
  EXPECT_EQ(webview_->observer().value(), *observer);

  // Asked on the main loop's own thread, a request could never be answered.
  struct Asked {
    std::shared_ptr<Webview> webview;
    std::optional<Reply> reply;
  } asked{webview_, std::nullopt};
  // An idle callback runs inside a loop iteration, where this thread owns the default context, and
  // that is what the request checks. Outside an iteration the test thread does not own it.
  g_idle_add(
      [](gpointer data) {
        auto* a = static_cast<Asked*>(data);
        a->reply = evaluate(a->webview, "1", 1s);
        return G_SOURCE_REMOVE;
      },
      &asked);
  ASSERT_TRUE(pump_until([&] { return asked.reply.has_value(); }, 10s));
  EXPECT_EQ(code(*asked.reply), "cef_unavailable");
}

TEST_F(DevtoolsView, AGuardsCodeAnswersAndNothingRuns) {
  static constexpr Sentinel kDenied{"guest_denied"};
  WebKitWebView* seen = nullptr;
  bool on_loop = false;
  const json params{{"awaitPromise", true}, {"expression", "window.touched = 1"}, {"returnByValue", true}};
  auto denied = call([&] {
    return request_checked(webview_, "Runtime.evaluate", params, [&](WebKitWebView* v) -> Result<void> {
      seen = v;
      on_loop = g_main_context_is_owner(g_main_context_default());
      return fail(kDenied);
    });
  });
  EXPECT_EQ(code(denied), "guest_denied");
  EXPECT_EQ(seen, view_);
  EXPECT_TRUE(on_loop);
  // The denied script would have set window.touched, so undefined shows that it never ran.
  EXPECT_EQ(code(call([&] { return evaluate(webview_, "typeof window.touched", 5s); })), R"(value "undefined")");
  EXPECT_EQ(waiting(), 0u);

  auto passed = call([&] {
    return request_checked(webview_, "Runtime.evaluate", params, [](WebKitWebView*) -> Result<void> { return {}; });
  });
  // The bare request returns the whole result object; evaluate would have reduced it to 1.
  EXPECT_EQ(code(passed), R"(value {"result":{"type":"number","value":1}})");
}

// The end of the view's page, by its process ending or by the view going:
// what waits gets "cef_closed", and so does everything asked later.
TEST_F(DevtoolsView, TheEndOfThePageClosesItsRequests) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "view destroyed" : "web process terminated");
    if (destroy) {
      // A fresh view for the second way.
      TearDown();
      SetUp();
    }
    // The promise never settles, so only the page's end or the 30 s limit can finish this request.
    Caller waiting_one([&] { return evaluate(webview_, "new Promise(() => {})", 30s); });
    // Waits until the request stands in the table; otherwise the page could end before there was
    // anything to close.
    ASSERT_TRUE(pump_until([&] { return waiting() == 1; }, 10s));
    if (destroy) {
      gtk_widget_destroy(window_);
      // Keeps TearDown from destroying the window a second time.
      window_ = nullptr;
    } else {
      webkit_web_view_terminate_web_process(view_);
    }
    EXPECT_EQ(code(waiting_one.result()), "cef_closed");
    // Both ways give the same code by different routes: after the process ends the closed table
    // answers, after the view is destroyed wait_ready already fails.
    EXPECT_EQ(code(call([&] { return evaluate(webview_, "1+1", 5s); })), "cef_closed");
    EXPECT_EQ(code(call([&] { return request(webview_, "Page.captureScreenshot", json::object()); })), "cef_closed");
    // The view pointer is cleared by destruction alone; a view whose process ended is still there.
    EXPECT_EQ(webview_->view() == nullptr, destroy);
  }
}

}  // namespace
}  // namespace morvalix::desktop::webview_devtools
