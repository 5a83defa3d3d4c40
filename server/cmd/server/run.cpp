#include "server/cmd/server/run.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/buildinfo/buildinfo.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/threads/workers.h"
#include "server/cmd/server/heap_trim.h"
#include "server/cmd/server/routes.h"
#include "server/cmd/server/storage.h"
#include "server/internal/backup/backup.h"
#include "server/internal/mobile/peer/peer.h"
#include "server/internal/auth/token.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/httpapi/server/server.h"

namespace morvalix::server {

namespace {

using namespace std::chrono_literals;

// Each listener gets this long to finish its requests once the stop begins.
constexpr auto kDrainLimit = 5s;
constexpr std::size_t kMaintenanceThreads = 2;

// Releases registered during start-up, run in reverse order on every way out.
class Cleanups {
 public:
  ~Cleanups() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> f) { steps_.push_back(std::move(f)); }

 private:
  std::vector<std::function<void()>> steps_;
};

struct Listeners {
  std::unique_ptr<httpserver::Listener> api;
  std::unique_ptr<httpserver::Listener> mobile;
};

Result<Listeners> listenServers(httpserver::Network& net, const config& cfg) {
  auto api = httpserver::listenLoopback(net, cfg.Addr);
  if (!api) return fail(api.error());
  auto mobile = httpserver::listenLoopback(net, cfg.MobileAddr);
  if (!mobile) {
    (*api)->close();
    return fail(mobile.error().with_message("mobile listener " + text::quote(cfg.MobileAddr) + ": " +
                                            mobile.error().message()));
  }
  return Listeners{std::move(*api), std::move(*mobile)};
}

// Descriptors kept free of connections for the database, git and the other
// files and children the server opens; the mobile listener, which serves a
// few paired devices, takes a small share of the rest.
constexpr std::size_t kReservedDescriptors = 128;
constexpr std::size_t kMobileConnections = 64;
constexpr std::size_t kMostAPIConnections = 1024;
constexpr std::size_t kFewestAPIConnections = 16;

std::size_t apiConnections(std::size_t descriptors) {
  const std::size_t taken = kReservedDescriptors + kMobileConnections;
  const std::size_t rest = descriptors > taken ? descriptors - taken : 0;
  return std::clamp(rest, kFewestAPIConnections, kMostAPIConnections);
}

struct Endpoint {
  http::Handler handler;
  http::HeadCheck head_check;
  std::size_t max_connections;
  std::function<bool(int fd)> accept_peer = nullptr;
};

// Serves both endpoints until the stop context ends or either server fails;
// a failure of one stops the other. Returns the first error, else the second.
Result<void> serveMobile(std::stop_token stop, httpserver::Network& net, Endpoint api_endpoint,
                         httpserver::Listener& api_listener, Endpoint mobile_endpoint,
                         httpserver::Listener& mobile_listener) {
  auto options = [](Endpoint& e) {
    httpserver::Options o;
    o.head_check = std::move(e.head_check);
    o.max_connections = e.max_connections;
    o.accept_peer = std::move(e.accept_peer);
    return o;
  };
  httpserver::Server api(net, std::move(api_endpoint.handler), options(api_endpoint));
  httpserver::Server mobile(net, std::move(mobile_endpoint.handler), options(mobile_endpoint));
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<Result<void>> results;
  auto serve = [&](httpserver::Server& s, httpserver::Listener& l, const char* name) {
    threads::name_this_thread(name);
    auto r = s.serve(l);
    std::lock_guard lock(mu);
    results.push_back(std::move(r));
    cv.notify_all();
  };
  std::thread api_thread(serve, std::ref(api), std::ref(api_listener), "serve-api");
  std::thread mobile_thread(serve, std::ref(mobile), std::ref(mobile_listener), "serve-mobile");
  {
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [&] { return !results.empty(); });
  }
  // Both drains run side by side, each with its own limit.
  auto api_stop = std::async(std::launch::async, [&] { api.shutdown(kDrainLimit); });
  mobile.shutdown(kDrainLimit);
  api_stop.wait();
  api_thread.join();
  mobile_thread.join();
  for (auto& r : results) {
    if (!r) return r;
  }
  return {};
}

}  // namespace

Result<void> run(config cfg) {
  // What the start-up acquires lives outside the clean-up list, which runs
  // (in reverse order of registration) before any of it is destroyed. The
  // stop source comes first: the signal callback that requests the stop runs
  // on the network's threads, so it must outlive the network.
  std::stop_source stop;
  httpserver::Network net(2);
  // The ticks of the storage's periodic loops (space reclaim, backups, the
  // heap's trim): one thread waits for them all, another lets a long
  // snapshot hold back no other. Gone after the clean-ups stopped them.
  threads::Workers maintenance("maintenance", kMaintenanceThreads, false);
  Result<Listeners> listeners = fail("not opened");
  std::unique_ptr<store::stores::Stores> stores;
  std::unique_ptr<Wiring> wiring;
  Cleanups cleanups;
  // 1. The stop context. The network also absorbs further signals until the
  // clean-up is over; it is released last.
  cleanups.add([&net] { net.stop(); });
  net.watch_signals([&stop](int) { stop.request_stop(); });
  // A file size limit reached by the database must come back as a failed
  // write (the runner keeps what could not be stored), not end the process.
  ::signal(SIGXFSZ, SIG_IGN);

  // Idle connections must not starve the rest of the server of descriptors.
  const std::size_t descriptors = httpserver::raise_descriptor_limit();

  // 2. The app token.
  auto token = auth::NewToken();
  if (!token) return fail(token.error());

  // 3. Both listeners.
  listeners = listenServers(net, cfg);
  if (!listeners) return fail(listeners.error());
  cleanups.add([&] { listeners->api->close(); });
  cleanups.add([&] { listeners->mobile->close(); });

  // 4. Storage preparation.
  if (auto r = prepareStorage(cfg); !r) return fail(r.error());

  // 5. The database, opened and migrated. Every background task and request
  // runs under the stop context.
  const Context ctx = Context::Background().with_stop(stop.get_token());
  auto opened = openStorage(ctx, cfg);
  if (!opened) return fail(opened.error());
  stores = std::move(*opened);
  cleanups.add([&stores] { stores->Close(); });
  httpapi::reply::SetUnavailableTest(&store::db::DB::IsUnavailable);

  // 6. Storage maintenance, stopped before the database closes.
  cleanups.add(startStorageMaintenance(ctx, stores->DB(), cfg, maintenance));

  // The heap gives back what bursts of requests and replays freed.
  cleanups.add([trimmer = std::make_shared<HeapTrimmer>(maintenance)] { trimmer->Stop(); });

  // 7. The bound address (a configured port 0 yields the chosen one).
  const std::string bound = listeners->api->address();

  // 8. Wiring; the built-in test project learns its folder first.
  fillFixturePath(ctx, stores->DB(), cfg.FixtureDir);
  auto wired = Wiring::New(ctx, *stores, cfg, bound, *token);
  if (!wired) return fail(wired.error());
  wiring = std::move(*wired);
  cleanups.add([&wiring] { wiring->Close(); });

  // 9. The backup schedule.
  if (cfg.Backups) cleanups.add(cfg.Backups->Start(ctx, maintenance));

  // 10. The connection file, written only now that the server can answer.
  if (auto r = auth::WriteConnection(cfg.ConnectionFile, bound, *token); !r) return fail(r.error());
  // Gone after a clean stop, so nothing is sent to whatever takes the port
  // next; a crash leaves it, and the runner's proof check covers that.
  cleanups.add([path = cfg.ConnectionFile, t = *token] {
    if (auto r = auth::RemoveConnection(path, t); !r) log::warn("connection file not removed", {{"err", r.error()}});
  });

  // 11.
  log::info("listening",
            {{"addr", bound}, {"connection_file", cfg.ConnectionFile}, {"mobile_addr", listeners->mobile->address()}});

  // 12. Serve until stopped.
  return serveMobile(stop.get_token(), net,
                     Endpoint{wiring->api_handler(), wiring->api_head_check(), apiConnections(descriptors)},
                     *listeners->api,
                     // The login header is trusted only from tailscaled (root) and
                     // this server's own user: any other local user is cut off
                     // before a byte is read.
                     Endpoint{wiring->mobile_handler(), wiring->mobile_head_check(), kMobileConnections,
                              mobile::peer::Trusted},
                     *listeners->mobile);
}

}  // namespace morvalix::server
