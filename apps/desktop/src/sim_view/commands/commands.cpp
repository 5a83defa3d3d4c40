/*
 * Turns calls from the page into work on the main thread and waits on the calling worker for the
 * outcome. Arguments are decoded and checked first; then a task is queued on the default main
 * context, and it hands its result back through a Slot shared with the waiter. A Finisher held by
 * the task marks the slot even if the task is thrown away, and the waiters also poll for the end
 * of the loop, so neither case leaves a worker stuck. Mounting takes two such trips, one to find
 * the host and one to mount. Sessions are reached through SimViews::with.
 */
#include "apps/desktop/src/sim_view/commands/commands.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "apps/desktop/src/sim_view/layer/layer.h"
#include "apps/desktop/src/sim_view/runtime/runtime.h"

namespace morvalix::desktop::sim_view::commands {

namespace table = desktop::commands;

namespace {

using namespace std::chrono_literals;

// GLib calls this with the heap-allocated function that post queued.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removing the source makes the task run once; GLib then calls drop_task on the same pointer.
  return G_SOURCE_REMOVE;
}

// The destroy notify of the idle source, called when the source goes away whether or not it ran.
// Deleting the function releases its captures, and that is how the Finisher of an unrun task comes
// to fire.
void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The one result of a posted task; `done` also when the task went unrun.
template <class T>
struct Slot {
  // Guards result and done, which the task writes and the waiting worker reads.
  std::mutex mu;
  std::condition_variable cv;
  // Two levels: an empty optional means the work never ran, while an error inside it is the work's
  // own answer.
  std::optional<std::expected<T, Error>> result;
  // Kept apart from result, since a slot can be finished with nothing in it.
  bool done = false;
  void finish(std::optional<std::expected<T, Error>> r) {
    std::lock_guard lock(mu);
    // The first call wins. After a normal run the Finisher's destructor calls again with nullopt,
    // which would otherwise wipe the real result.
    if (done) return;
    result = std::move(r);
    done = true;
    cv.notify_all();
  }
};

// Marks the slot done when the task holding it is destroyed, run or not.
template <class T>
struct Finisher {
  // Shared with the waiter, so the slot stays alive whichever side leaves first.
  std::shared_ptr<Slot<T>> slot;
  ~Finisher() {
    if (slot) slot->finish(std::nullopt);
  }
};

// Carries the error twice: its text as the message, and its encoded form as the detail.
morvalix::Error answer(const Error& e) {
  return morvalix::Error(std::string(e.text())).with_detail(std::make_shared<table::ErrorValue>(encode(e)));
}

// Success without a value is the JSON text null, which the page sees as a null value.
Result<std::string> reply(const std::expected<void, Error>& r) {
  if (!r) return fail(answer(r.error()));
  return std::string("null");
}

// Null when no app is bound or the bound one is not a GtkApp. Mounting needs the concrete type for
// its web view; the other rows manage with App.
std::shared_ptr<GtkApp> gtk_app(const SimViews& views) { return std::dynamic_pointer_cast<GtkApp>(views.app()); }

// Runs on the main thread, store lock held: the mounted session's layer, or
// the error its command answers.
std::expected<void, Error> with_layer(SimViews& views, App& app, std::string_view name,
                                      const std::function<std::expected<void, Error>(Layer&)>& use) {
  std::expected<void, Error> result;
  bool usable = views.with([&](Sessions& all) {
    Session* s = all.find(name);
    if (s == nullptr || !s->layer) {
      // A session that was opened but has no layer gets the same answer as an unknown name. This
      // test comes before the thread check, so a missing name is reported as not found on whatever
      // thread it is asked.
      result = std::unexpected(Error::not_found());
    } else if (!app.on_main_thread()) {
      result = std::unexpected(Error::unavailable());
    } else {
      result = use(*s->layer);
    }
  });
  if (!usable) return std::unexpected(Error::unavailable());
  return result;
}

}  // namespace

GtkApp::GtkApp(std::function<void(std::string_view)> emit, std::function<GtkWidget*()> web_view)
    : emit_(std::move(emit)), web_view_(web_view) {}

bool GtkApp::post(std::function<void()> task) {
  // The loop may still end just after this check and leave the task in the queue. That is why
  // waiters look at ended() themselves and do not rely on a successful post.
  if (ended()) return false;
  // Always queued: g_main_context_invoke would run the task at once on a
  // worker that finds the context free (before the loop runs, or between
  // its turns), off the main thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), drop_task);
  return true;
}

// Must not be called on the main thread: it blocks until the loop has run the task, and a blocked
// main thread cannot turn the loop.
template <class T>
std::expected<T, Error> main_thread(const std::shared_ptr<App>& app, std::function<std::expected<T, Error>()> work) {
  if (!app) return std::unexpected(Error::unavailable());
  auto slot = std::make_shared<Slot<T>>();
  // Held by shared_ptr because std::function may copy the task. A Finisher captured by value would
  // finish the slot as soon as one copy was destroyed; this one waits for the last holder.
  auto finisher = std::make_shared<Finisher<T>>();
  finisher->slot = slot;
  bool posted = app->post([finisher, work = std::move(work)] { finisher->slot->finish(work()); });
  // Gives up this function's own hold. With it kept, a task dropped unrun would not destroy the
  // Finisher, and the wait below would go on until the loop ended.
  finisher.reset();
  if (!posted) return std::unexpected(Error::unavailable());
  std::unique_lock lock(slot->mu);
  // A loop that has ended runs nothing more: the wait must not outlive it.
  while (!slot->cv.wait_for(lock, 50ms, [&] { return slot->done; })) {
    // The task may still run after this return. It writes to the shared slot, not to this stack
    // frame, and work must likewise own what it captures.
    if (app->ended()) return std::unexpected(Error::unavailable());
  }
  // Done but empty: the task was destroyed without running.
  if (!slot->result) return std::unexpected(Error::unavailable());
  return std::move(*slot->result);
}

// The template's body is in this file, so each result type used from elsewhere needs its own
// instantiation here.
template std::expected<Opened, Error> main_thread<Opened>(const std::shared_ptr<App>&,
                                                          std::function<std::expected<Opened, Error>()>);
template std::expected<void, Error> main_thread<void>(const std::shared_ptr<App>&,
                                                      std::function<std::expected<void, Error>()>);

// Accepts 1 to 127 characters. The ranges are spelled out so that the locale has no say and bytes
// outside ASCII fail: "a.b_1" passes, "a/b" and "a b" do not.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 127) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The finite check is needed because infinity would pass the comparisons below. x and y may be
// negative, and a radius of 0 is allowed where a width of 0 is not.
bool valid_place(const Bounds& b, double r) {
  for (double v : {b.x, b.y, b.width, b.height, r}) {
    if (!std::isfinite(v)) return false;
  }
  return b.width > 0 && b.height > 0 && r >= 0;
}

// Writes the argument object back to JSON text and gives it to the typed parser; the parser's own
// reason is dropped.
template <class T>
std::expected<T, Error> decode(const table::Args& args) {
  auto r = parse<T>(args.object().dump());
  if (!r) return std::unexpected(Error::invalid());
  return std::move(*r);
}

template std::expected<Mount, Error> decode<Mount>(const table::Args&);
template std::expected<Place, Error> decode<Place>(const table::Args&);
template std::expected<Visibility, Error> decode<Visibility>(const table::Args&);
template std::expected<Close, Error> decode<Close>(const table::Args&);

// Each row captures the shared pointer by value, so the store lives at least as long as the rows
// do.
std::vector<table::Row> rows(std::shared_ptr<SimViews> views) {
  const std::string failure(Error::unavailable().text());
  std::vector<table::Row> out;
  out.push_back({"sim_view_open",
                 table::Mode::pool,
                 [views](const table::Args&) -> Result<std::string> {
                   // Read once, so the wait and the work use the same app even if another is bound
                   // meanwhile. A null app is answered by main_thread.
                   auto app = views->app();
                   auto r = main_thread<Opened>(app, [views, app] { return runtime::open(*views, app); });
                   if (!r) return fail(answer(r.error()));
                   return encode(*r);
                 },
                 {},
                 failure});
  out.push_back({"sim_view_mount",
                 table::Mode::pool,
                 [views](const table::Args& args) -> Result<std::string> {
                   auto m = decode<Mount>(args);
                   if (!m) return fail(answer(m.error()));
                   if (!valid_name(m->service_name) || !valid_place(m->bounds, m->corner_radius) ||
                       m->helper_pid <= 0) {
                     return fail(answer(Error::invalid()));
                   }
                   auto app = gtk_app(*views);
                   if (!app) return fail(answer(Error::unavailable()));
                   // The host lookup, answered once within kHostWait.
                   using Found = std::expected<std::shared_ptr<layer::Host>, Error>;
                   // The slot is set up by hand because this wait has a limit, which main_thread
                   // does not offer.
                   auto slot = std::make_shared<Slot<std::shared_ptr<layer::Host>>>();
                   auto finisher = std::make_shared<Finisher<std::shared_ptr<layer::Host>>>();
                   finisher->slot = slot;
                   // The web view is asked for inside the task, because widgets may be touched
                   // only on the main thread.
                   if (!app->post([finisher, app] {
                         Found host = layer::resolve(app->web_view());
                         finisher->slot->finish(std::move(host));
                       })) {
                     return fail(answer(Error::unavailable()));
                   }
                   finisher.reset();
                   std::shared_ptr<layer::Host> host;
                   {
                     std::unique_lock lock(slot->mu);
                     const auto deadline = std::chrono::steady_clock::now() + kHostWait;
                     // A loop that has ended will not answer: no need to wait out the limit.
                     while (!slot->cv.wait_for(lock, 50ms, [&] { return slot->done; }) && !app->ended() &&
                            std::chrono::steady_clock::now() < deadline) {
                     }
                     // Tests the slot and not the clock, so an answer that arrives right at the
                     // deadline still counts. An error from the lookup itself is passed on by the
                     // next line.
                     if (!slot->done || !slot->result) return fail(answer(Error::unavailable()));
                     if (!*slot->result) return fail(answer(slot->result->error()));
                     host = std::move(**slot->result);
                   }
                   Mount mount = std::move(*m);
                   std::shared_ptr<App> base = app;
                   // The second trip. Other tasks may have run on the loop since the host was
                   // found.
                   return reply(main_thread<void>(base, [views, base, host, mount] {
                     // The layer is built by a callback, so runtime::mount decides when, and
                     // whether, one is made.
                     return runtime::mount(views, base, mount,
                                           [host](const Mount& mm) -> std::expected<std::unique_ptr<Layer>, Error> {
                                             auto l = layer::NativeLayer::make(host, mm);
                                             if (!l) return std::unexpected(l.error());
                                             return std::unique_ptr<Layer>(std::move(*l));
                                           });
                   }));
                 },
                 {},
                 failure});
  out.push_back({"sim_view_set_bounds",
                 table::Mode::pool,
                 [views](const table::Args& args) -> Result<std::string> {
                   auto p = decode<Place>(args);
                   if (!p) return fail(answer(p.error()));
                   if (!valid_name(p->service_name) || !valid_place(p->bounds, p->corner_radius)) {
                     return fail(answer(Error::invalid()));
                   }
                   auto app = views->app();
                   // The place is copied into the task, which can outlive this row if the wait
                   // gives up. The inner lambda may use references, since with_layer calls it
                   // before returning.
                   return reply(main_thread<void>(app, [views, app, p = *p] {
                     return with_layer(*views, *app, p.service_name,
                                       [&](Layer& l) { return l.place(p.bounds, p.corner_radius); });
                   }));
                 },
                 {},
                 failure});
  out.push_back({"sim_view_set_visible",
                 table::Mode::pool,
                 [views](const table::Args& args) -> Result<std::string> {
                   auto v = decode<Visibility>(args);
                   if (!v) return fail(answer(v.error()));
                   if (!valid_name(v->service_name)) return fail(answer(Error::invalid()));
                   auto app = views->app();
                   return reply(main_thread<void>(app, [views, app, v = *v] {
                     return with_layer(*views, *app, v.service_name, [&](Layer& l) -> std::expected<void, Error> {
                       l.set_visible(v.visible);
                       return {};
                     });
                   }));
                 },
                 {},
                 failure});
  out.push_back({"sim_view_close",
                 table::Mode::pool,
                 [views](const table::Args& args) -> Result<std::string> {
                   auto c = decode<Close>(args);
                   if (!c) return fail(answer(c.error()));
                   if (!valid_name(c->service_name)) return fail(answer(Error::invalid()));
                   auto app = views->app();
                   // Goes to the store directly: with_layer would answer not found for a session
                   // that was opened and never mounted.
                   return reply(main_thread<void>(app, [views, c = *c]() -> std::expected<void, Error> {
                     std::expected<void, Error> r;
                     if (!views->with([&](Sessions& all) { r = all.close(c.service_name); })) {
                       return std::unexpected(Error::unavailable());
                     }
                     return r;
                   }));
                 },
                 {},
                 failure});
  return out;
}

// The label matters only for a destroyed window; an exit clears the store with any label. Clearing
// happens on the caller's thread without a post, so call it on the main thread, where the sessions
// live.
void on_event(SimViews& views, RunEvent event, std::string_view label) {
  if (event == RunEvent::other || (event == RunEvent::window_destroyed && label != "main")) return;
  (void)views.with([](Sessions& all) { all.clear(); });
}

}  // namespace morvalix::desktop::sim_view::commands
