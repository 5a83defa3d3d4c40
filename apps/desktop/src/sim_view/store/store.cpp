/*
 * Keeps the sessions under one lock and settles how a view ends. A Stream holds at most one
 * undrawn frame, and Session::status emits only what differs from the last status. Every way out
 * of the store, by close, clear or destruction, leads to Session::close, which stops the thread
 * before it releases the layer.
 */
#include "apps/desktop/src/sim_view/store/store.h"

namespace morvalix::desktop::sim_view {

void Stream::put(Pending p) {
  std::optional<Pending> older;
  {
    std::lock_guard lock(mu);
    older = std::exchange(pending, std::move(p));
  }
  // The older frame's surface goes outside the lock.
}

std::optional<Stream::Pending> Stream::take() {
  std::lock_guard lock(mu);
  return std::exchange(pending, std::nullopt);
}

namespace {

bool same_picture(const transport::abi::Info& a, const transport::abi::Info& b) {
  return a.width == b.width && a.height == b.height && a.orientation == b.orientation;
}

}  // namespace

// The sequence number does not count: live at 4x8 twice with the same orientation emits once, and
// 8x4 after it emits again. A repeated state without info, such as a second lost, is silent.
void Session::status(State state, const std::optional<transport::abi::Info>& info) {
  bool changed = false;
  if (!last_status || last_status->first != state) {
    changed = true;
  } else if (info) {
    changed = !last_status->second || !same_picture(*info, *last_status->second);
  } else {
    changed = last_status->second.has_value();
  }
  if (!changed) return;
  Status s{service_name, state, std::nullopt};
  if (info) s.picture = picture(info->width, info->height, info->orientation);
  if (app) app->emit(encode(s));
  last_status = {state, info};
}

// The order matters: stopped is set before the port closes, so the woken loop sees it and posts no
// lost task, and the join comes before the layer goes. The null checks let a moved-from session
// pass through unharmed.
void Session::close() {
  if (closed_) return;
  closed_ = true;
  if (stream) stream->stopped.store(true, std::memory_order_release);
  if (port) port->close();
  if (thread.joinable()) thread.join();
  if (!layer) return;
  if (app && !app->on_main_thread()) {
    // The layer is the main thread's: released there, later.
    auto held = std::make_shared<std::unique_ptr<Layer>>(std::move(layer));
    // The shared holder makes the task copyable, and keeps the layer within reach here when post
    // answers false.
    if (app->post([held] { held->reset(); })) return;
    // No loop any more: nothing of GTK runs again, and the layer goes here.
    // (Reached only when the program is ending.)
    held->reset();
    return;
  }
  layer.reset();
}

Session::~Session() { close(); }

std::expected<void, Error> Sessions::insert(std::string name, Session session) {
  if (map_.contains(name)) {
    session.close();
    return std::unexpected(Error::invalid());
  }
  map_.emplace(std::move(name), std::move(session));
  return {};
}

std::expected<void, Error> Sessions::close(std::string_view name) {
  auto it = map_.find(std::string(name));
  if (it == map_.end()) return std::unexpected(Error::not_found());
  // Moved out first, so erase destroys an empty session and the real one is closed after it has
  // left the map.
  Session s = std::move(it->second);
  map_.erase(it);
  s.close();
  return {};
}

void Sessions::clear() {
  auto all = std::move(map_);
  map_.clear();
  for (auto& [name, s] : all) s.close();
}

Session* Sessions::find(std::string_view name) {
  auto it = map_.find(std::string(name));
  return it == map_.end() ? nullptr : &it->second;
}

// Closes the sessions of a failed store too, as failed_ is not consulted.
SimViews::~SimViews() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

// work must not call with or failed on the same store: mu_ is not recursive.
bool SimViews::with(const std::function<void(Sessions&)>& work) {
  std::lock_guard lock(mu_);
  if (failed_) return false;
  try {
    work(sessions_);
  } catch (...) {
    // Sessions may be half changed now: nothing touches them again.
    failed_ = true;
    return false;
  }
  return true;
}

bool SimViews::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

// The application has its own lock, so app() can be called from inside with.
void SimViews::bind(std::shared_ptr<App> app) {
  std::lock_guard lock(app_mu_);
  app_ = std::move(app);
}

std::shared_ptr<App> SimViews::app() const {
  std::lock_guard lock(app_mu_);
  return app_;
}

}  // namespace morvalix::desktop::sim_view
