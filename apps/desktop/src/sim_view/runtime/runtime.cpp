/*
 * Opens simulator views, mounts them and carries their frames from a receive thread to the main
 * thread. open stores a session around a newly opened port; mount finds it by name, gives it a
 * layer and starts receive_loop. The loop puts frames into the session's Stream and keeps at most
 * one draw_task waiting, which takes the newest frame and draws it. receive_loop itself takes no
 * store lock, so a session can be closed, and its thread joined, while that lock is held.
 */
#include "apps/desktop/src/sim_view/runtime/runtime.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <system_error>
#include <variant>

namespace morvalix::desktop::sim_view::runtime {
namespace {

// Two attempts read as "[(a, 1), (b, 2)]", none as "[]".
std::string attempts_text(const transport::ReceivePort::Attempts& attempts) {
  std::string out = "[";
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", attempts[i].step, attempts[i].error);
  }
  return out + "]";
}

void line(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

}  // namespace

std::string identifier() { return MORVALIX_BUNDLE_ID; }

std::expected<Opened, Error> open(SimViews& views, std::shared_ptr<App> app) {
  std::string name = transport::service_name(identifier());
  auto port = transport::ReceivePort::open(name);
  if (!port) {
    line("sim_view_unavailable: " + attempts_text(port.error()));
    return std::unexpected(Error::unavailable());
  }
  line(fmt::format("sim_view registration={} attempts={}", (*port)->method(), attempts_text((*port)->attempts())));
  Session s;
  s.service_name = name;
  s.app = std::move(app);
  s.port = std::move(*port);
  s.stream = std::make_shared<Stream>();
  std::expected<void, Error> inserted;
  // A failed store drops the session here, and with it the port.
  if (!views.with([&](Sessions& all) { inserted = all.insert(name, std::move(s)); })) {
    return std::unexpected(Error::unavailable());
  }
  // insert has already closed the session when the name was taken, so only the error is left to
  // pass on.
  if (!inserted) return std::unexpected(inserted.error());
  return Opened{name};
}

Source receiver_source(std::shared_ptr<transport::ReceivePort> port, pid_t helper_pid) {
  auto receiver = std::make_shared<transport::Receiver>(std::move(port), helper_pid);
  // A std::function must be copyable, so the receiver sits in a shared_ptr and copies of the
  // source share it.
  return [receiver] { return receiver->receive(); };
}

std::expected<void, Error> mount(const std::shared_ptr<SimViews>& views, const std::shared_ptr<App>& app,
                                 const Mount& m, const MakeLayer& make_layer, const MakeSource& make_source) {
  std::expected<void, Error> result;
  // An error result before mounted is set leaves the session unmounted, so mount can be tried
  // again. An exception from make_layer or make_source is not caught here and fails the whole
  // store.
  bool usable = views->with([&](Sessions& all) {
    Session* s = all.find(m.service_name);
    if (s == nullptr) {
      result = std::unexpected(Error::not_found());
      return;
    }
    if (s->mounted) {
      result = std::unexpected(Error::invalid());
      return;
    }
    if (!app->on_main_thread()) {
      result = std::unexpected(Error::unavailable());
      return;
    }
    auto layer = make_layer(m);
    if (!layer) {
      result = std::unexpected(layer.error());
      return;
    }
    Source source = make_source(s->port, m.helper_pid);
    // The store owns the session and the session owns the thread, so a strong reference would keep
    // the store alive as long as the loop runs.
    std::weak_ptr<SimViews> weak = views;
    try {
      s->thread = std::thread([source = std::move(source), stream = s->stream, app, weak, name = s->service_name] {
        receive_loop(source, stream, app, weak, name);
      });
      // Named from here, so it carries its name from the moment mount answers.
      ::pthread_setname_np(s->thread.native_handle(), kThreadName);
    } catch (const std::system_error&) {
      // The new layer goes here, on the main thread.
      result = std::unexpected(Error::unavailable());
      return;
    }
    s->mounted = true;
    s->layer = std::move(*layer);
    // A frame may have arrived already, but its draw task needs the main thread, which is busy
    // here, so "waiting" goes out before "live".
    s->status(State::waiting, std::nullopt);
  });
  if (!usable) return std::unexpected(Error::unavailable());
  return result;
}

void receive_loop(const Source& receive, const std::shared_ptr<Stream>& stream, const std::shared_ptr<App>& app,
                  const std::weak_ptr<SimViews>& views, const std::string& name) {
  std::optional<transport::Surface> current;
  bool lost = false;
  while (!stream->stopped.load(std::memory_order_acquire) && !lost) {
    transport::Outcome outcome = receive();
    // The view may have been closed while receive was waiting; its outcome is then dropped.
    if (stream->stopped.load(std::memory_order_acquire)) break;
    if (auto* frame = std::get_if<transport::Frame>(&outcome)) {
      // A frame without a surface is drawn on the last one received, with its own info, such as a
      // new orientation.
      if (frame->surface) {
        current = std::move(frame->surface);
      } else if (!current) {
        continue;
      }
      stream->put({frame->info, *current});
      // exchange answers the old value: of ten frames that arrive before the task runs, the first
      // finds false and posts, and the other nine find true and rely on the queued task.
      if (!stream->scheduled.exchange(true, std::memory_order_acq_rel)) {
        (void)app->post([stream, views, name] { draw_task(stream, views, name); });
      }
    } else if (auto* rejected = std::get_if<transport::protocol::Rejected>(&outcome)) {
      line(fmt::format("sim_view rejected={}", transport::protocol::name(*rejected)));
    } else if (std::holds_alternative<transport::Lost>(outcome)) {
      lost = true;
    }
  }
  // With stopped unset, the loop can only have ended through Lost. A closed view gets no lost
  // task.
  if (!stream->stopped.load(std::memory_order_acquire)) {
    (void)app->post([views, name] { lost_task(views, name); });
  }
}

void draw_task(const std::shared_ptr<Stream>& stream, const std::weak_ptr<SimViews>& views, const std::string& name) {
  // Cleared before the take: a frame put after this line posts a task of its own. Cleared after
  // the take, a frame put in between would post none and stay undrawn until another frame came.
  stream->scheduled.store(false, std::memory_order_release);
  if (stream->stopped.load(std::memory_order_acquire)) return;
  auto frame = stream->take();
  if (!frame) return;
  auto store = views.lock();
  if (!store) return;
  (void)store->with([&](Sessions& all) {
    Session* s = all.find(name);
    if (s == nullptr) return;
    if (!s->layer) {
      s->status(State::lost, std::nullopt);
      return;
    }
    auto info = frame->info;
    if (s->layer->draw(info.orientation, std::move(frame->surface))) {
      s->status(State::live, info);
    } else {
      s->status(State::lost, std::nullopt);
    }
  });
}

void lost_task(const std::weak_ptr<SimViews>& views, const std::string& name) {
  auto store = views.lock();
  if (!store) return;
  (void)store->with([&](Sessions& all) {
    Session* s = all.find(name);
    if (s == nullptr) return;
    s->layer.reset();
    s->status(State::lost, std::nullopt);
  });
}

}  // namespace morvalix::desktop::sim_view::runtime
