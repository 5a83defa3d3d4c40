/*
 * Connects the blocking device layer to the request coroutines and keeps what is known about each
 * device. Layer calls go through off_loop(), which uses a new thread per call, or on_worker(),
 * which uses the attached session's own thread so that its input stays in order. sessions_ and
 * states_ have no lock: the functions sent to other threads here work on captured copies and leave
 * both maps to the calling side. attach() must succeed before session(), consumer() or touch()
 * finds anything, and detach() ends that.
 */
#include "tessdrive/src/app/device_store.h"

#include <chrono>
#include <cmath>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessdrive/src/core/rpc_codec.h"

namespace morvalix::tessdrive::app {

namespace {

using core::HelperCode;
using core::refuse;
using nlohmann::json;

// Runs a blocking layer call on a thread of its own and resumes on the main
// loop with its result, so requests, the poll and other devices go on
// meanwhile.
std::atomic<int> workers{0};

}  // namespace

// The timer never expires by itself and serves as a wake-up signal: the posted handler stores the
// result, then cancels the timer, which ends the wait below. `fn` must not throw, since an
// exception leaving a detached thread ends the program.
asio::awaitable<Result<void>> DeviceStore::off_loop(std::function<Result<void>()> fn) {
  auto ex = co_await asio::this_coro::executor;
  // Counted before the thread starts, so wait_for_workers() cannot miss one that is just being
  // created.
  ++workers;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto result = std::make_shared<Result<void>>();
  std::thread([ex, timer, result, fn = std::move(fn)]() mutable {
    auto r = fn();
    // Releases what the function captured before the result is posted, so the waiting coroutine
    // does not resume while this thread still holds it.
    fn = nullptr;
    // The timer and the result travel with the handler, so the loop owns them
    // from here on: the loop may end as soon as the handler has run, and a
    // timer must not outlive its loop on this thread.
    asio::post(ex, [timer = std::move(timer), result = std::move(result), r = std::move(r)]() mutable {
      *result = std::move(r);
      timer->cancel();
    });
    // The executor goes before the count drops: once wait_for_workers() sees zero, this thread
    // holds nothing of the loop any more.
    ex = {};
    --workers;
  }).detach();
  // The coroutine does not suspend between starting the thread and this wait, so on a loop run by
  // one thread the cancel cannot come first. A cancelled wait reports an error code, which
  // as_tuple returns instead of throwing.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(*result);
}

// Blocks the calling thread and looks again every 5 ms. The count is shared by the whole process,
// not kept per store, and work queued on a session's own worker is not part of it.
void DeviceStore::wait_for_workers() {
  while (workers.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

DeviceStore::DeviceStore(std::unique_ptr<device::DeviceLayer> layer, Output& output)
    : layer_(std::move(layer)), output_(output) {}

asio::awaitable<core::RPCResult<std::vector<device::Simulator>>> DeviceStore::list() {
  auto out = std::make_shared<std::vector<device::Simulator>>();
  // The thread gets a plain pointer to the layer, so the layer must stay alive until the call has
  // returned.
  auto* layer = layer_.get();
  std::function<Result<void>()> call = [layer, out]() -> Result<void> {
    auto sims = layer->list(true);
    if (!sims) return std::unexpected(sims.error());
    *out = std::move(*sims);
    return {};
  };
  auto done = co_await off_loop(std::move(call));
  if (!done) throw std::runtime_error(done.error().message());
  co_return std::move(*out);
}

// Blocks the caller while the layer answers. A failed listing is ignored and the recorded states
// stay as they were.
void DeviceStore::poll_states() {
  if (auto sims = layer_->list(false)) record(*sims);
}

asio::awaitable<void> DeviceStore::poll_states_async() {
  auto out = std::make_shared<std::vector<device::Simulator>>();
  auto* layer = layer_.get();
  std::function<Result<void>()> call = [layer, out]() -> Result<void> {
    auto sims = layer->list(false);
    if (!sims) return std::unexpected(sims.error());
    *out = std::move(*sims);
    return {};
  };
  // After a failure the next successful poll compares with the last recorded states, so a change
  // in between is still reported.
  if (auto done = co_await off_loop(std::move(call)); done) record(*out);
}

void DeviceStore::record(const std::vector<device::Simulator>& sims) {
  for (const auto& sim : sims) {
    const std::string state(device::state_text(sim.state));
    auto it = states_.find(sim.udid);
    // A device seen for the first time is recorded silently; only a later, different state is
    // announced. A device missing from the list keeps its old entry and gets no notification.
    if (it != states_.end() && it->second != state) {
      output_.write(core::RPCCodec::notification("deviceStateChanged", json{{"udid", sim.udid}, {"state", state}}));
    }
    states_.insert_or_assign(sim.udid, state);
  }
}

// Lists the devices anew on each call, so the state checked is current at that moment. An unknown
// udid and a known device that is not booted get different refusals.
asio::awaitable<core::RPCResult<device::Simulator>> DeviceStore::device(const core::Parameters& params, bool booted) {
  auto udid = params.udid();
  if (!udid) co_return std::unexpected(udid.error());
  auto sims = co_await list();
  if (!sims) co_return std::unexpected(sims.error());
  for (auto& sim : *sims) {
    if (sim.udid != *udid) continue;
    if (booted && sim.state != device::State::booted) co_return refuse(HelperCode::deviceNotBooted);
    co_return std::move(sim);
  }
  co_return refuse(HelperCode::deviceNotFound);
}

core::RPCResult<json> DeviceStore::describe(const device::Simulator& sim) const {
  const double scale = sim.scale;
  // Guards the divisions below. Writing !(scale > 0) also catches NaN, which a test for scale <= 0
  // would let through.
  if (sim.width == 0 || sim.height == 0 || !(scale > 0) || !std::isfinite(scale)) {
    return refuse(HelperCode::invalidParams);
  }
  // An attached device keeps the orientation it had when attached.
  auto attached = sessions_.find(sim.udid);
  const int wire = attached != sessions_.end() ? attached->second.orientation : sim.orientation;
  const char* orientation = "portrait";
  bool landscape = false;
  // Any other value, 1 included, reads as portrait.
  switch (wire) {
    case 2: orientation = "portrait_upside_down"; break;
    case 3: orientation = "landscape_right"; landscape = true; break;
    case 4: orientation = "landscape_left"; landscape = true; break;
    default: break;
  }
  // Points follow the orientation, pixels do not. For 1170 by 2532 pixels at scale 3 this gives
  // 390 by 844 in portrait and 844 by 390 in landscape, while pixelSize stays 1170 by 2532.
  const double pw = (landscape ? sim.height : sim.width) / scale;
  const double ph = (landscape ? sim.width : sim.height) / scale;
  return json{
      {"udid", sim.udid},
      {"name", sim.name},
      {"state", std::string(device::state_text(sim.state))},
      {"pixelSize", {{"width", sim.width}, {"height", sim.height}}},
      {"pointSize", {{"width", pw}, {"height", ph}}},
      {"scale", scale},
      {"orientation", orientation},
      {"attached", sessions_.contains(sim.udid)},
  };
}

asio::awaitable<void> DeviceStore::boot(const std::string& udid) {
  auto* layer = layer_.get();
  // A named callable: GCC 12 destroys a lambda temporary inside co_await twice.
  std::function<Result<void>()> call = [layer, udid] { return layer->boot(udid); };
  auto done = co_await off_loop(std::move(call));
  if (!done) throw std::runtime_error(done.error().message());
}

asio::awaitable<void> DeviceStore::shutdown(const std::string& udid) {
  auto* layer = layer_.get();
  // A named callable: GCC 12 destroys a lambda temporary inside co_await twice.
  std::function<Result<void>()> call = [layer, udid] { return layer->shutdown(udid); };
  auto done = co_await off_loop(std::move(call));
  if (!done) throw std::runtime_error(done.error().message());
}

asio::awaitable<core::RPCResult<std::shared_ptr<device::Session>>> DeviceStore::session(const core::Parameters& params) {
  // The device is looked up before the session, so an attached device that has since shut down
  // answers deviceNotBooted.
  auto sim = co_await device(params, true);
  if (!sim) co_return std::unexpected(sim.error());
  auto it = sessions_.find(sim->udid);
  if (it == sessions_.end()) co_return refuse(HelperCode::notAttached);
  // The caller shares ownership, so the session object outlives a detach() that happens while the
  // caller is still using it.
  co_return it->second.session;
}

asio::awaitable<core::RPCResult<std::shared_ptr<SurfaceConsumer>>> DeviceStore::consumer(
    const core::Parameters& params) {
  auto sim = co_await device(params, true);
  if (!sim) co_return std::unexpected(sim.error());
  auto it = sessions_.find(sim->udid);
  if (it == sessions_.end()) co_return refuse(HelperCode::notAttached);
  co_return it->second.consumer;
}

// The entry in sessions_ is made last. Each earlier refusal therefore leaves the device
// unattached. `sim` is read again after the waits, so the caller must keep it alive throughout.
asio::awaitable<core::RPCResult<void>> DeviceStore::attach(const device::Simulator& sim) {
  const std::string udid = sim.udid;
  auto opened = std::make_shared<std::shared_ptr<device::Session>>();
  auto* layer = layer_.get();
  std::function<Result<void>()> open = [layer, udid, opened]() -> Result<void> {
    auto s = layer->attach(udid);
    if (!s) return std::unexpected(s.error());
    *opened = std::move(*s);
    return {};
  };
  if (auto ok = co_await off_loop(std::move(open)); !ok) {
    co_return refuse(ok.error().is(device::ErrSurfaceUnavailable) ? HelperCode::surfaceUnavailable
                                                                 : HelperCode::hidUnavailable);
  }
  std::shared_ptr<device::Session> session = *opened;
  auto ex = co_await asio::this_coro::executor;
  const auto orientation = core::orientation_from_wire(static_cast<std::uint32_t>(sim.orientation));
  auto consumer = std::make_shared<SurfaceConsumer>(udid, orientation.value_or(core::Orientation::portrait), output_);
  // Gives the session a way to run functions on the loop instead of on whatever thread it happens
  // to be on.
  session->attach_consumer(consumer, [ex](std::function<void()> fn) { asio::post(ex, std::move(fn)); });
  // A first input event, sent before the session is accepted: if it fails, the attach is refused.
  std::function<Result<void>()> lift = [session] { return session->touch_up(0, 0); };
  if (auto ok = co_await off_loop(std::move(lift)); !ok) co_return refuse(HelperCode::hidUnavailable);
  // Looked at 100 times, each miss followed by a pause: about 5 s in all.
  for (int look = 1; !consumer->surface(); ++look) {
    asio::steady_timer pause(ex, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
    if (look == 100) co_return refuse(HelperCode::surfaceUnavailable);
  }
  // One thread means queued work runs in the order it was posted. The deleter joins first because
  // the pool's destructor alone would stop it and drop work still waiting, such as the touch
  // release queued by detach(). Whoever lets go of the last reference waits for that work.
  std::shared_ptr<asio::thread_pool> worker(new asio::thread_pool(1), [](asio::thread_pool* p) {
    p->join();
    delete p;
  });
  sessions_.insert_or_assign(udid, Attached{std::move(session), std::move(consumer), sim.orientation, sim, {},
                                            std::move(worker)});
  co_return core::RPCResult<void>{};
}

asio::awaitable<void> DeviceStore::on_worker(std::shared_ptr<device::Session> session,
                                             std::function<void()> fn) {
  // Holding a reference of its own keeps the pool alive until this call is done, even if the
  // device is detached meanwhile.
  std::shared_ptr<asio::thread_pool> worker;
  for (const auto& [udid, attached] : sessions_) {
    if (attached.session == session) worker = attached.worker;
  }
  // No entry holds this session any more, so the function runs on a fresh thread, without any
  // order relative to the old worker's queue.
  if (!worker) {
    // A named callable: GCC 12 destroys a lambda temporary inside co_await twice.
    std::function<Result<void>()> call = [fn = std::move(fn)]() -> Result<void> {
      fn();
      return {};
    };
    (void)co_await off_loop(std::move(call));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // Same signal as in off_loop(), but on the session's thread. The captures are released before
  // the wake-up is posted, and `fn` must not throw here either.
  asio::post(*worker, [ex, timer, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    asio::post(ex, [timer = std::move(timer)] { timer->cancel(); });
  });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<void>> DeviceStore::send(std::shared_ptr<device::Session> session,
                                                std::vector<device::HIDEvent> events) {
  auto result = std::make_shared<Result<void>>();
  std::function<void()> call = [result, session, events = std::move(events)] { *result = session->send(events); };
  // The result is written on the worker and read only after this wait, so it needs no lock.
  co_await on_worker(session, std::move(call));
  co_return std::move(*result);
}

asio::awaitable<std::size_t> DeviceStore::send_each(std::shared_ptr<device::Session> session,
                                                    std::vector<std::vector<device::HIDEvent>> lists) {
  if (lists.empty()) co_return 0;
  auto confirmed = std::make_shared<std::size_t>(0);
  std::function<void()> call = [confirmed, session, lists = std::move(lists)] {
    for (const auto& events : lists) {
      // Stops at the first list that fails, and the lists after it are not sent. With three lists
      // and a failure in the second, the answer is 1.
      if (!session->send(events)) return;
      ++*confirmed;
    }
  };
  co_await on_worker(session, std::move(call));
  co_return *confirmed;
}

// Null when the device is not attached. The pointer leads into the map entry and dies with it, so
// look it up again after a co_await instead of keeping it.
core::TouchState* DeviceStore::touch(const std::string& udid) {
  auto it = sessions_.find(udid);
  return it == sessions_.end() ? nullptr : &it->second.touch;
}

void DeviceStore::detach(const std::string& udid) {
  auto it = sessions_.find(udid);
  if (it == sessions_.end()) return;
  // A finger still down would otherwise stay down on the device, so it is lifted where it was last
  // held.
  if (const auto held = it->second.touch.point) {
    // On the session's worker, after whatever is queued there; the worker
    // is joined before the connection can close.
    asio::post(*it->second.worker, [session = it->second.session, p = *held] {
      (void)session->send(std::vector<device::HIDEvent>(1, device::HIDEvent::touch_up(p.x, p.y)));
    });
  }
  // `udid` may be the key of this very entry, as close_all() passes it, so it must not be read
  // after the erase.
  sessions_.erase(it);
}

// Each detach() removes the first entry, which is what ends the loop.
void DeviceStore::close_all() {
  while (!sessions_.empty()) detach(sessions_.begin()->first);
}

core::RPCResult<core::ScreenGeometry> DeviceStore::geometry(const device::Simulator& sim) const {
  auto attached = sessions_.find(sim.udid);
  const int wire = attached != sessions_.end() ? attached->second.orientation : sim.orientation;
  const auto o = core::orientation_from_wire(static_cast<std::uint32_t>(wire));
  return core::ScreenGeometry::make(static_cast<int>(sim.width), static_cast<int>(sim.height), sim.scale,
                                    o.value_or(core::Orientation::portrait));
}

// Works from the device record saved at attach, so it needs no listing and no wait. The
// orientation still comes from the entry, so a later set_orientation() counts.
core::RPCResult<core::ScreenGeometry> DeviceStore::geometry(const std::string& udid) const {
  auto it = sessions_.find(udid);
  if (it == sessions_.end()) return refuse(HelperCode::notAttached);
  return geometry(it->second.sim);
}

// Changes only the store's record, which describe() and geometry() prefer over the listed
// orientation. Without an attached session it does nothing.
void DeviceStore::set_orientation(const std::string& udid, core::Orientation o) {
  if (auto it = sessions_.find(udid); it != sessions_.end()) {
    it->second.orientation = static_cast<int>(core::wire_value(o));
  }
}

asio::awaitable<Result<void>> DeviceStore::set_hardware_keyboard(const std::string& udid, bool enabled) {
  auto* layer = layer_.get();
  // A named callable: GCC 12 destroys a lambda temporary inside co_await twice.
  std::function<Result<void>()> call = [layer, udid, enabled] { return layer->set_hardware_keyboard(udid, enabled); };
  // The layer's failure is returned for the caller to judge, where boot() and shutdown() throw it.
  co_return co_await off_loop(std::move(call));
}

MethodTable device_methods(DeviceStore& store) {
  MethodTable t;
  t["listDevices"] = MethodHandler{
      .serial = false,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({}); !ok) co_return std::unexpected(ok.error());
        auto sims = co_await store.list();
        if (!sims) co_return std::unexpected(sims.error());
        json out = json::array();
        for (const auto& sim : *sims) {
          auto d = store.describe(sim);
          // One device that cannot be described, for example with a width of 0, fails the whole
          // list.
          if (!d) co_return std::unexpected(d.error());
          out.push_back(std::move(*d));
        }
        co_return out;
      },
  };
  t["describeDevice"] = MethodHandler{
      .serial = false,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid"}); !ok) co_return std::unexpected(ok.error());
        auto sim = co_await store.device(params, false);
        if (!sim) co_return std::unexpected(sim.error());
        co_return store.describe(*sim);
      },
  };
  t["boot"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid"}); !ok) co_return std::unexpected(ok.error());
        auto sim = co_await store.device(params, false);
        if (!sim) co_return std::unexpected(sim.error());
        if (sim->state != device::State::booted) co_await store.boot(sim->udid);
        // Records the new state now, so a change is announced before this request is answered.
        co_await store.poll_states_async();
        // `sim` still holds the state from before the boot, so the answer needs a fresh lookup.
        auto now = co_await store.device(params, false);
        if (!now) co_return std::unexpected(now.error());
        co_return store.describe(*now);
      },
  };
  t["shutdown"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid"}); !ok) co_return std::unexpected(ok.error());
        auto sim = co_await store.device(params, false);
        if (!sim) co_return std::unexpected(sim.error());
        // Comes before the shutdown, so a held touch is queued for release and the store lets go
        // of the session while the device is still up.
        store.detach(sim->udid);
        // Also when it reads as shut down: what a display that died alone left running is ended.
        co_await store.shutdown(sim->udid);
        co_await store.poll_states_async();
        auto now = co_await store.device(params, false);
        if (!now) co_return std::unexpected(now.error());
        co_return store.describe(*now);
      },
  };
  t["attach"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid"}); !ok) co_return std::unexpected(ok.error());
        auto sim = co_await store.device(params, true);
        if (!sim) co_return std::unexpected(sim.error());
        // Used as a test: an open session is kept as it is, which makes a repeated attach
        // harmless, and any refusal leads to a new attach.
        if (auto open = co_await store.session(params); !open) {
          if (auto ok = co_await store.attach(*sim); !ok) co_return std::unexpected(ok.error());
        }
        co_return store.describe(*sim);
      },
  };
  t["detach"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid"}); !ok) co_return std::unexpected(ok.error());
        // The device need not be booted, so a session left over from one that shut down can still
        // be dropped. A device that was not attached also answers ok.
        auto sim = co_await store.device(params, false);
        if (!sim) co_return std::unexpected(sim.error());
        store.detach(sim->udid);
        co_return json{{"ok", true}};
      },
  };
  return t;
}

}  // namespace morvalix::tessdrive::app
