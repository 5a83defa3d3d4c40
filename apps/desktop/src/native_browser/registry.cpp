/*
 * Keeps the open guests by id and takes each from insertion to its close, telling its peer what
 * happens. The registry's lock guards the map, and each guest has a mutex of its own for its
 * bounds and tap. Closing removes the guest from the map under the lock, then reports it closed,
 * then closes its page and view.
 */
#include "apps/desktop/src/native_browser/native_browser.h"

#include <fmt/format.h>

namespace morvalix::desktop::native_browser {

namespace {

// Raised before use, so the first guest gets 1. A guest reopened under an old id gets a new
// number, which keeps its documents distinct from the earlier guest's.
std::atomic<std::uint64_t> trackers{0};

}  // namespace

Guest::Guest(std::string id_, std::string project_id_, std::shared_ptr<engine::Guest> page_,
             std::shared_ptr<Views> views, Peer peer_)
    : id(std::move(id_)),
      project_id(std::move(project_id_)),
      page(std::move(page_)),
      peer(std::move(peer_)),
      tracker(++trackers),
      views_(std::move(views)) {
  if (!page) return;
  // A strong pointer here would let the page's own callback keep the page alive. The callback also
  // takes a copy of frames_ instead of this, so it does not depend on the guest still existing.
  std::weak_ptr<engine::Guest> seen = page;
  page->on_change([frames = frames_, seen] {
    auto p = seen.lock();
    if (!p || p->state().ended) {
      frames.end();
    } else {
      frames.fire();
    }
  });
}

Result<void> Guest::live() const {
  if (!active.load() || peer.closed()) return fail(Error(ErrDisconnected));
  return {};
}

void Guest::event(const std::string& method, std::string params) const {
  if (!active.load()) return;
  peer.send(nativehost::Event{id, method, std::move(params)});
}

void Guest::closed() {
  // The exchange lets one caller through, so "Native.closed" is sent once even when two threads
  // close together.
  if (!active.exchange(false)) return;
  frames_.end();
  native_handle.store(0);
  peer.send(nativehost::Event{id, "Native.closed", "{}"});
}

Snapshot Guest::snapshot() const {
  Snapshot s;
  {
    std::lock_guard lock(mu_);
    s.bounds = bounds_;
  }
  const auto st = page->state();
  s.document = {tracker, st.navigations};
  s.committed = !st.url.empty();
  s.window = st.window;
  s.browser = page->number();
  s.attached = st.attached && views_->attached(id);
  s.dialog = st.dialog;
  return s;
}

void Guest::set_bounds(std::string bounds) {
  {
    std::lock_guard lock(mu_);
    bounds_ = std::move(bounds);
  }
  // Fired after the new bounds are stored and the lock is released, so a woken reader can take a
  // snapshot and see them.
  frames_.fire();
}

void Guest::close_view() {
  {
    std::lock_guard lock(mu_);
    tap_.reset();
  }
  page->close();
  views_->close(id);
}

struct Registry::State {
  mutable std::mutex mu;
  // Once set, get and insert answer ErrBusy, close does nothing and all returns an empty list.
  bool poisoned = false;
  std::map<std::string, std::shared_ptr<Guest>> guests;

  // Runs f under the lock; a throw poisons it for good.
  template <class F>
  auto locked(F f) -> decltype(f()) {
    std::lock_guard lock(mu);
    try {
      return f();
    } catch (...) {
      poisoned = true;
      throw;
    }
  }
};

Registry::Registry() : s_(std::make_shared<State>()) {}

Result<std::shared_ptr<Guest>> Registry::get(const std::string& id) const {
  return s_->locked([&]() -> Result<std::shared_ptr<Guest>> {
    if (s_->poisoned) return fail(Error(ErrBusy));
    auto it = s_->guests.find(id);
    if (it == s_->guests.end()) return fail(Error(ErrNotFound));
    return it->second;
  });
}

Result<void> Registry::insert(std::shared_ptr<Guest> guest) const {
  return s_->locked([&]() -> Result<void> {
    if (s_->poisoned) return fail(Error(ErrBusy));
    // The limit is checked before duplicates, so a full registry answers ErrLimit even for an id
    // it already holds.
    if (s_->guests.size() >= kMaxGuests) return fail(Error(ErrLimit));
    if (s_->guests.contains(guest->id)) return fail(Error(ErrProtocol));
    std::string key = guest->id;
    s_->guests.emplace(std::move(key), std::move(guest));
    return {};
  });
}

void Registry::close(const std::string& id) const {
  std::shared_ptr<Guest> g = s_->locked([&]() -> std::shared_ptr<Guest> {
    if (s_->poisoned) return nullptr;
    auto it = s_->guests.find(id);
    if (it == s_->guests.end()) return nullptr;
    auto out = std::move(it->second);
    s_->guests.erase(it);
    return out;
  });
  // Outside the lock: the report reaches the queue, the close the shell.
  if (!g) return;
  g->closed();
  g->close_view();
}

std::vector<std::shared_ptr<Guest>> Registry::all() const {
  return s_->locked([&] {
    std::vector<std::shared_ptr<Guest>> out;
    if (s_->poisoned) return out;
    for (auto& [id, g] : s_->guests) out.push_back(g);
    return out;
  });
}

void Registry::close_all() const {
  // Works on a copied list because close takes the same lock, which is not recursive. A guest
  // inserted after the copy stays open.
  for (auto& g : all()) close(g->id);
}

}  // namespace morvalix::desktop::native_browser
