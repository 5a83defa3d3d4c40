/*
 * Puts the native browser's guests into the window's child layer as hidden drawing areas, and
 * later places, shows or closes them there. Steps that may start on another thread are posted to
 * the main loop; where an answer is needed, the caller waits for it up to a limit. The steps made
 * here share one state with this object, and detach() clears its shell pointer, so one that runs
 * later finds null and leaves the window alone.
 */
#include "apps/desktop/src/shell/guest_views.h"

#include <future>

namespace morvalix::desktop::shell {

namespace {

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != 0; }

// Runs f on the main thread and waits for it (at once when already there).
template <class T>
std::optional<T> on_main(std::function<T()> f) {
  // Waiting here on the main thread would block the very loop that has to run the posted step.
  if (on_main_thread()) return f();
  // Shared with the posted step, which may run after the wait has given up and still needs a
  // promise to set.
  auto done = std::make_shared<std::promise<T>>();
  auto answer = done->get_future();
  post([done, f = std::move(f)] { done->set_value(f()); });
  if (answer.wait_for(native_browser::kCallLimit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace

GuestViews::GuestViews(Shell& shell, std::filesystem::path cache)
    : state_(std::make_shared<State>(State{&shell})), cache_(std::move(cache)) {}

std::optional<std::filesystem::path> GuestViews::cache() {
  if (cache_.empty()) return std::nullopt;
  return cache_;
}

bool GuestViews::window_exists() {
  auto s = state_;
  return on_main<bool>([s] { return s->shell != nullptr && s->shell->window() != nullptr; }).value_or(false);
}

Result<void> GuestViews::add_hidden(const std::string& label, int x, int y, int width, int height) {
  auto s = state_;
  auto r = on_main<Result<void>>([s, label, x, y, width, height]() -> Result<void> {
    if (s->shell == nullptr) return fail(Error(ErrWindowMissing));
    // Painted by whoever shows the guest to the user; hidden until then.
    GtkWidget* area = gtk_drawing_area_new();
    if (auto added = s->shell->add_child(label, area, x, y, width, height); !added) {
      gtk_widget_destroy(area);
      return fail(added.error());
    }
    // A guest that cannot be hidden is taken out again; the caller gets the hiding error, not the
    // closing one.
    if (auto hidden = s->shell->hide_child(label); !hidden) {
      (void)s->shell->close_child(label);
      return fail(hidden.error());
    }
    return {};
  });
  // Empty only when the wait ran out; the step's own errors come inside the result.
  if (!r) return fail(Error(native_browser::ErrCreateFailed));
  return *r;
}

std::uint64_t GuestViews::handle(const std::string& label) {
  if (state_->shell == nullptr) return 0;
  return reinterpret_cast<std::uintptr_t>(state_->shell->child(label));
}

void GuestViews::close(const std::string& label) {
  auto s = state_;
  auto run = [s, label] {
    if (s->shell != nullptr) (void)s->shell->close_child(label);
  };
  if (on_main_thread()) {
    run();
  } else {
    // Qualified, since plain post would be the member, which drops work after detach(); the step
    // checks the shell itself.
    shell::post(run);
  }
}

bool GuestViews::attached(const std::string& label) {
  if (state_->shell == nullptr) return false;
  GtkWidget* w = state_->shell->child(label);
  return w != nullptr && gtk_widget_get_parent(w) == state_->shell->layer();
}

bool GuestViews::post(std::function<void()> work) {
  if (detached_->load()) return false;
  shell::post(std::move(work));
  return true;
}

void GuestViews::bind(const std::shared_ptr<native_browser::Guest>& guest) {
  auto s = state_;
  std::weak_ptr<native_browser::Guest> weak = guest;
  (void)post([s, weak] {
    auto g = weak.lock();
    // Checked when the step runs: since it was posted the guest may have been freed or detach()
    // called.
    if (!g || s->shell == nullptr || !s->binder || !g->active.load()) return;
    if (GtkWidget* w = s->shell->child(g->id)) s->binder(w, g);
  });
}

void GuestViews::on_bind(Binder binder) { state_->binder = std::move(binder); }

Result<void> GuestViews::hide(const std::string& label) {
  if (state_->shell == nullptr) return fail(Error(ErrWindowMissing));
  return state_->shell->hide_child(label);
}

Result<void> GuestViews::move(const std::string& label, int x, int y) {
  if (state_->shell == nullptr) return fail(Error(ErrWindowMissing));
  return state_->shell->move_child(label, x, y);
}

Result<void> GuestViews::size(const std::string& label, int width, int height) {
  if (state_->shell == nullptr) return fail(Error(ErrWindowMissing));
  return state_->shell->size_child(label, width, height);
}

Result<void> GuestViews::show(const std::string& label) {
  if (state_->shell == nullptr) return fail(Error(ErrWindowMissing));
  return state_->shell->show_child(label);
}

void GuestViews::detach() {
  // Raised first, so that other threads stop queuing work before the shell pointer goes.
  detached_->store(true);
  state_->shell = nullptr;
  state_->binder = nullptr;
}

}  // namespace morvalix::desktop::shell
