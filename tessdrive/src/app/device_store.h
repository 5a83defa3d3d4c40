// The helper's registry of virtual devices: finds a device by udid, turns it
// into the Description the server reads, remembers the last state seen of
// every device and announces each change ("deviceStateChanged"), whoever
// made it. Lives on the main loop; only boot and shutdown leave it, on a
// worker thread each, and come back to it with their result.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "tessdrive/src/app/output.h"
#include "tessdrive/src/app/rpc_server.h"
#include "tessdrive/src/app/surface_consumer.h"
#include "tessdrive/src/core/geometry.h"
#include "tessdrive/src/core/parameters.h"
#include "tessdrive/src/device/device_layer.h"

namespace morvalix::tessdrive::app {

class DeviceStore {
 public:
  DeviceStore(std::unique_ptr<device::DeviceLayer> layer, Output& output);

  // One state poll. A first sighting only seeds the record. Never fails: a
  // set that cannot be read is tried again at the next poll.
  void poll_states();
  // The same poll with the listing on a worker thread: a device left
  // booting by a helper that died is asked whether its display answers,
  // which must not hold up the main loop.
  asio::awaitable<void> poll_states_async();
  // The device the request's "udid" names; with `booted`, only a booted one.
  asio::awaitable<core::RPCResult<device::Simulator>> device(const core::Parameters& params, bool booted);
  core::RPCResult<nlohmann::json> describe(const device::Simulator& sim) const;
  // Errors of the layer are not translated: they are thrown, for the
  // dispatcher to answer as operation_failed with their text on standard error.
  // The screens are asked for their orientation on a worker thread.
  asio::awaitable<core::RPCResult<std::vector<device::Simulator>>> list();

  asio::awaitable<void> boot(const std::string& udid);
  asio::awaitable<void> shutdown(const std::string& udid);

  // The open session of the booted device "udid" names; not_attached when
  // there is none.
  asio::awaitable<core::RPCResult<std::shared_ptr<device::Session>>> session(const core::Parameters& params);
  // The screen consumer of that session, found the same way.
  asio::awaitable<core::RPCResult<std::shared_ptr<SurfaceConsumer>>> consumer(const core::Parameters& params);
  // Opens a session with a consumer on its screen, sends it a touch-up at
  // (0, 0) and waits for its first surface (100 looks, 50 ms apart); only
  // then does it count as attached.
  asio::awaitable<core::RPCResult<void>> attach(const device::Simulator& sim);
  // Events to an attached session, on that session's own worker thread (one
  // thread for all its sends: a thread started per send cost more than
  // typing a character); on a thread of its own for a session no longer
  // attached. Resumes on the main loop.
  asio::awaitable<Result<void>> send(std::shared_ptr<device::Session> session, std::vector<device::HIDEvent> events);
  // The lists, one send each, every one confirmed before the next, all in
  // one turn of that worker: typing a text came back to the main loop
  // between characters, and the hops cost half its speed. Stops at the
  // first failed send; the number confirmed, so fewer than given means the
  // one after them failed.
  asio::awaitable<std::size_t> send_each(std::shared_ptr<device::Session> session,
                                         std::vector<std::vector<device::HIDEvent>> lists);
  // The finger the touch methods hold on an attached device; none when it
  // is not attached.
  core::TouchState* touch(const std::string& udid);
  // The screen of a device in its current orientation: an attached one's
  // as attached and last rotated, any other's as `sim` reads now.
  core::RPCResult<core::ScreenGeometry> geometry(const device::Simulator& sim) const;
  // The screen of the attached device `udid`; not_attached without one.
  core::RPCResult<core::ScreenGeometry> geometry(const std::string& udid) const;
  // A rotation's new orientation, which describe() shows from then on.
  void set_orientation(const std::string& udid, core::Orientation o);
  // The layer's calls, made on a worker thread.
  asio::awaitable<Result<void>> set_hardware_keyboard(const std::string& udid, bool enabled);
  // Blocking: for a caller already off the main loop.
  Result<std::vector<std::string>> client_environment(const std::string& udid) {
    return layer_->client_environment(udid);
  }
  // The layer's app calls, blocking: for a caller already off the main loop.
  Result<void> install(const std::string& udid, const std::string& bundle) { return layer_->install(udid, bundle); }
  Result<void> launch(const std::string& udid, const std::string& id) { return layer_->launch(udid, id); }
  Result<void> terminate(const std::string& udid, const std::string& id) { return layer_->terminate(udid, id); }
  Result<void> open_url(const std::string& udid, const std::string& url) { return layer_->open_url(udid, url); }
  Result<std::uint32_t> clipboard_owner(const std::string& udid) { return layer_->clipboard_owner(udid); }
  Result<nlohmann::json> accessibility_elements(const std::string& udid) {
    return layer_->accessibility_elements(udid);
  }
  // Forgets the session and ends its share; its connection closes once no
  // call holds it. A finger still down is lifted first where it is.
  void detach(const std::string& udid);
  void close_all();
  // Returns once no worker thread of any store is left to post to the main
  // loop: the loop must outlive them. Only a poll can still be running
  // after the end of input, and it takes milliseconds.
  static void wait_for_workers();

  // Runs a blocking call on a worker thread; resumes on the main loop.
  static asio::awaitable<Result<void>> off_loop(std::function<Result<void>()> fn);

 private:
  struct Attached {
    std::shared_ptr<device::Session> session;
    std::shared_ptr<SurfaceConsumer> consumer;
    int orientation = 0;  // as read when it was attached, then as last rotated
    device::Simulator sim;  // as attached: the screen's grid and scale
    core::TouchState touch;
    // Joined when the session goes: a queued send still runs and answers.
    std::shared_ptr<asio::thread_pool> worker;
  };
  std::map<std::string, Attached> sessions_;
  // Runs `fn` on the session's worker thread, or on a thread of its own
  // when the session is no longer attached; resumes on the main loop.
  asio::awaitable<void> on_worker(std::shared_ptr<device::Session> session, std::function<void()> fn);
  void record(const std::vector<device::Simulator>& sims);

  std::unique_ptr<device::DeviceLayer> layer_;
  Output& output_;
  std::map<std::string, std::string> states_;
};

// "listDevices", "describeDevice", "boot", "shutdown", "attach" and "detach".
MethodTable device_methods(DeviceStore& store);

}  // namespace morvalix::tessdrive::app
