// The simulator views of the application: SimViews, one lock around the
// sessions keyed by service name, and what each session shares with its
// receive thread (the Stream). Sessions, their layers and the store are used
// on the main thread; a Stream is the only part the receive thread touches.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "apps/desktop/src/sim_view/transport/abi.h"
#include "apps/desktop/src/sim_view/transport/port.h"
#include "apps/desktop/src/sim_view/transport/surface.h"
#include "apps/desktop/src/sim_view/types/types.h"

namespace morvalix::desktop::sim_view {

// The application as the views use it: its main thread and the page of the
// window "main". Shared by the store, the sessions, the receive threads and
// their tasks.
class App {
 public:
  virtual ~App() = default;
  // Runs task on the main thread later; false when the loop will not run it
  // (it has ended). Any thread.
  virtual bool post(std::function<void()> task) = 0;
  // "sim_view://status" with this payload to "main". Main thread.
  virtual void emit(std::string_view payload) = 0;
  virtual bool on_main_thread() const = 0;
  // Whether the main loop has ended: tasks posted now never run.
  virtual bool ended() const = 0;
};

// The surface view of one session over the page. Made, used and released on
// the main thread only.
class Layer {
 public:
  virtual ~Layer() = default;
  // sim_view_unavailable when the view has left its parent.
  virtual std::expected<void, Error> place(const Bounds& bounds, double corner_radius) = 0;
  // Shows the surface turned to the orientation code; the layer keeps it.
  virtual std::expected<void, Error> draw(std::uint32_t orientation, transport::Surface surface) = 0;
  virtual void set_visible(bool visible) = 0;
};

// The frame hand-over between a view's receive thread and the main thread.
struct Stream {
  struct Pending {
    transport::abi::Info info;
    transport::Surface surface;
  };
  // Replaces any undrawn frame (releasing its surface reference).
  void put(Pending p);
  std::optional<Pending> take();

  std::mutex mu;
  std::optional<Pending> pending;  // under mu
  std::atomic<bool> stopped{false};
  std::atomic<bool> scheduled{false};
};

struct Session {
  std::unique_ptr<Layer> layer;
  std::optional<std::pair<State, std::optional<transport::abi::Info>>> last_status;
  std::string service_name;
  bool mounted = false;
  std::shared_ptr<App> app;
  std::shared_ptr<transport::ReceivePort> port;
  std::shared_ptr<Stream> stream;
  // The receive thread: joined when the view closes, after its port was
  // closed, which wakes it at once.
  std::thread thread;

  Session() = default;
  Session(Session&&) = default;
  Session& operator=(Session&&) = default;
  // Closes the view when it was not closed yet.
  ~Session();

  // Emits the status when it says something new (the state, or the
  // picture's size or orientation, changed). Main thread, store lock held.
  void status(State state, const std::optional<transport::abi::Info>& info);
  // Stops the receive thread and waits for it, closes the port and releases
  // the layer on the main thread. Once.
  void close();

 private:
  bool closed_ = false;
};

// The sessions by service name, compared byte for byte.
class Sessions {
 public:
  // sim_view_invalid when the name is taken (the given session is closed).
  std::expected<void, Error> insert(std::string name, Session session);
  // sim_view_not_found when no session has the name.
  std::expected<void, Error> close(std::string_view name);
  void clear();
  Session* find(std::string_view name);
  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<std::string, Session> map_;
};

// The application's one store. with() runs work under its lock; work that
// throws marks the store failed, and from then on with() refuses: nobody
// touches sessions that may be half changed.
class SimViews {
 public:
  SimViews() = default;
  SimViews(const SimViews&) = delete;
  SimViews& operator=(const SimViews&) = delete;
  // Closes every view still open.
  ~SimViews();

  // False when the store has failed, before or by this work's throwing.
  bool with(const std::function<void(Sessions&)>& work);
  bool failed() const;

  // The application, once the window exists; null before.
  void bind(std::shared_ptr<App> app);
  std::shared_ptr<App> app() const;

 private:
  mutable std::mutex mu_;
  bool failed_ = false;
  Sessions sessions_;
  mutable std::mutex app_mu_;
  std::shared_ptr<App> app_;  // under app_mu_
};

}  // namespace morvalix::desktop::sim_view
