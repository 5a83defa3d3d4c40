#include "apps/desktop/src/native_browser/native_browser.h"

#include <thread>

namespace morvalix::desktop::native_browser {

Result<std::filesystem::path> directory(Views& views, const std::string& project_id) {
  auto cache = views.cache();
  if (!cache || cache->empty()) return fail(Error(ErrProfile));
  return engine::directory(*cache, project_id);
}

Result<void> attach(const std::shared_ptr<Guest>& guest) {
  std::weak_ptr<Guest> weak = guest;
  // The engine's session: a crash of the page (or the end of its browser)
  // is reported at once, the guest staying registered until it is closed.
  guest->page->on_closed([weak] {
    auto g = weak.lock();
    if (!g || !g->active.load()) return;
    g->peer.send(nativehost::Event{g->id, "Native.closed", "{}"});
  });
  auto tap = guest->page->listen(
      [weak](std::string_view, const chromium::cdp::Event& ev) {
        auto g = weak.lock();
        if (!g) return;
        std::string params = ev.params.is_null() ? std::string("{}") : ev.params.dump();
        if (params.size() > kMaxEventParams || !ev.params.is_object()) {
          // Too large to forward, or not the record an event is: the
          // session ends rather than the server missing an event.
          g->peer.close();
          return;
        }
        if (ev.method == "Inspector.targetCrashed") g->closed();
        g->event(ev.method, std::move(params));
      },
      [weak] {
        // The pipe's end: every guest of the browser is gone.
        if (auto g = weak.lock()) g->closed();
      });
  if (!tap) return fail(Error(ErrObserver));
  std::lock_guard lock(guest->mu_);
  guest->tap_ = std::move(tap);
  return {};
}

Result<void> wait_ready(Views& views, const std::shared_ptr<Guest>& guest) {
  return wait_ready(Context::Background(), views, guest);
}

Result<void> wait_ready(const Context& ctx, Views& views, const std::shared_ptr<Guest>& guest) {
  const auto deadline = std::chrono::steady_clock::now() + kReadyDeadline;
  for (;;) {
    auto ready = call<bool>(views, ctx, [&views, guest]() -> bool {
      if (auto h = views.handle(guest->id); h != 0) guest->native_handle.store(h);
      const auto s = guest->snapshot();
      return guest->page->state().url == engine::kInitialPage && s.window.has_value() && s.attached;
    });
    if (!ready) return fail(ready.error());
    if (*ready) return {};
    if (std::chrono::steady_clock::now() >= deadline) return fail(Error(ErrNotReady));
    if (auto e = ctx.err()) return fail(*e);
    std::this_thread::sleep_for(kReadyPause);
  }
}

Result<json::Value> open(const Context& ctx, engine::Engine& engine, const std::shared_ptr<Views>& views,
                         const Registry& registry, const Peer& peer, const std::string& id,
                         const std::string& project_id) {
  const json::Value answer = {{"native_guest", id}};
  if (auto found = registry.get(id)) {
    if ((*found)->project_id != project_id) return fail(Error(ErrNotOwner));
    if (auto l = (*found)->live(); !l) return fail(l.error());
    return answer;
  }
  if (auto dir = directory(*views, project_id); !dir) return fail(dir.error());
  if (!views->window_exists()) return fail(Error(ErrWindowMissing));
  if (auto added = views->add_hidden(id, kHiddenX, kHiddenY, engine::kPageWidth, engine::kPageHeight); !added) {
    return fail(Error(ErrCreateFailed));
  }
  auto page = engine.open(ctx, project_id);
  if (!page) {
    views->close(id);
    return fail(Error(ErrCreateFailed));
  }
  auto guest = std::make_shared<Guest>(id, project_id, *page, views, peer);
  if (auto in = registry.insert(guest); !in) {
    // Not registered: nothing is reported for it.
    guest->active.store(false);
    guest->close_view();
    return fail(in.error());
  }
  // From here a failure, or the caller's giving up, closes the guest through
  // the registry, which reports it closed.
  struct Opening {
    const Registry& registry;
    std::string id;
    bool committed = false;
    ~Opening() {
      if (!committed) registry.close(id);
    }
  } opening{registry, id};
  if (auto a = attach(guest); !a) return fail(a.error());
  if (auto r = wait_ready(ctx, *views, guest); !r) return fail(r.error());
  opening.committed = true;
  views->bind(guest);
  return answer;
}

}  // namespace morvalix::desktop::native_browser
