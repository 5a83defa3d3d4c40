// The life of the simulator views: open makes a session and its service
// name, mount lays its surface view over the page and starts its receive
// thread ("sim-view-mach"), which hands frames to the main thread's draw
// task and, when the helper goes, posts the lost task. open, mount and both
// tasks run on the main thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/desktop/src/sim_view/store/store.h"
#include "apps/desktop/src/sim_view/transport/receiver.h"
#include "apps/desktop/src/sim_view/types/types.h"

namespace morvalix::desktop::sim_view::runtime {

inline constexpr const char* kThreadName = "sim-view-mach";

// The identifier at the front of service names.
std::string identifier();

// A new session under a fresh name; sim_view_unavailable when its port
// cannot be opened or the store has failed.
std::expected<Opened, Error> open(SimViews& views, std::shared_ptr<App> app);

// Makes the session's layer, placed and shown or hidden; main thread.
using MakeLayer = std::function<std::expected<std::unique_ptr<Layer>, Error>(const Mount&)>;
// What the receive thread waits on: the session's Receiver, or a stand-in.
using Source = std::function<transport::Outcome()>;
using MakeSource = std::function<Source(std::shared_ptr<transport::ReceivePort>, pid_t helper_pid)>;

// The real receiver over the session's port.
Source receiver_source(std::shared_ptr<transport::ReceivePort> port, pid_t helper_pid);

// Mounts the session of m.service_name: its layer, its receive thread, and
// "waiting". sim_view_not_found for no such session, sim_view_invalid when
// it was mounted before, sim_view_unavailable when the store has failed, the
// layer cannot be made or the thread cannot start.
std::expected<void, Error> mount(const std::shared_ptr<SimViews>& views, const std::shared_ptr<App>& app,
                                 const Mount& m, const MakeLayer& make_layer,
                                 const MakeSource& make_source = receiver_source);

// The receive thread's work, until the source says Lost or the view is
// closed (stopped).
// closed (stopped). Its tasks find the session again by name, in a store
// that may be gone by then.
void receive_loop(const Source& receive, const std::shared_ptr<Stream>& stream, const std::shared_ptr<App>& app,
                  const std::weak_ptr<SimViews>& views, const std::string& name);

// The draw task and the lost task of one view; main thread.
void draw_task(const std::shared_ptr<Stream>& stream, const std::weak_ptr<SimViews>& views, const std::string& name);
void lost_task(const std::weak_ptr<SimViews>& views, const std::string& name);

}  // namespace morvalix::desktop::sim_view::runtime
