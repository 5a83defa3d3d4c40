/*
 * Holds the one desktop peer in use and opens guests through it. ServeHTTP hands an upgraded
 * connection to the socket code, which calls attach() once the desktop has said hello; Open() then
 * takes that peer, registers a guest and makes its first calls. `mu_` guards the peer, the loop
 * and the closed flag, and is held just long enough to read or swap them, except while the loop is
 * started. After Close() no new peer is kept.
 */
#include "common/ids/ids.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "server/internal/browser/nativehost/peer.h"
#include "server/internal/browser/nativehost/socket.h"
#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::browser::nativehost {

namespace {

namespace reply = httpapi::reply;

constexpr std::string_view kGuestPrefix = "ng_";

// The desktop keeps a guest's profile in a folder named after the project:
// one plain path element.
bool single_element(const std::string& project) {
  // The two dot names would lead to the folder itself or its parent, and a NUL would cut the path
  // short in C calls.
  if (project.empty() || project == "." || project == "..") return false;
  return project.find('/') == std::string::npos && project.find('\0') == std::string::npos;
}

}  // namespace

std::shared_ptr<Service> Service::New() { return std::make_shared<Service>(); }

Service::~Service() { Close(); }

void Service::attach(const std::shared_ptr<peerConn>& peer) {
  std::shared_ptr<peerConn> old;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    // Read under the lock that Close() sets it under, so a peer arriving late is either taken over
    // by Close() or failed here.
    closed = closed_;
    if (!closed) old = std::exchange(peer_, peer);
  }
  if (closed) peer->fail();
  // The newest desktop wins. The old peer fails after the swap and outside the lock, so an Open()
  // that starts meanwhile finds the new one.
  if (old) old->fail();
}

Result<std::shared_ptr<Connection>> Service::Open(const Context& ctx, const std::string& project,
                                                  std::optional<Listener> first) {
  if (!single_element(project)) return fail(ErrInvalidRequest);
  std::shared_ptr<peerConn> peer;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the peer alive for the whole of Open(), even if another desktop replaces it
    // meanwhile.
    peer = peer_;
  }
  if (!peer || peer->done()) return fail(ErrHostDisconnected);
  auto conn = std::make_shared<Connection>(peer, std::string(kGuestPrefix) + ids::newID(), project, std::move(first));
  try {
    // The thread shares ownership of the guest. It starts before the peer learns of the guest, so
    // a failure here leaves nothing to undo.
    threads_.start([conn](std::stop_token stop) { conn->event_loop(stop); });
  } catch (const std::system_error&) {
    return fail(Error("open guest: no thread for its events"));
  }
  // Registered before the open call, so a peer that fails during the call ends this guest with its
  // others.
  peer->add_guest(conn);

  auto opened = conn->call_open(ctx);
  if (!opened) {
    peer->remove_guest(*conn);
    conn->terminate(Event{std::string(kEventClosed), json::Value::object()});
    return fail(opened.error());
  }
  auto v = jsonread::parse(*opened, {.max_depth = wire::kMaxDepth});
  std::string answered;
  if (v && v->is_object()) {
    jsonread::ObjectReader r(*v, "open", jsonread::Unknown::ignore);
    answered = r.get_or<std::string>("native_guest", "", jsonread::Null::absent);
    // A malformed answer leaves the id empty, which never equals the guest's own prefixed id, so
    // all such cases end in ErrProtocol below.
    if (!r.finish()) answered.clear();
  }
  if (answered != conn->NativeGuestID()) {
    conn->Close();
    return fail(ErrProtocol);
  }
  // What a page client reads needs these domains on.
  for (std::string_view method : {"Page.enable", "DOM.enable", "Runtime.enable", "Inspector.enable"}) {
    // A guest with only some domains on is not handed out: the first failure closes it.
    if (auto r = conn->Do(ctx, method); !r) {
      conn->Close();
      return fail(r.error());
    }
  }
  return conn;
}

bool Service::Running(const std::string& project) const {
  std::shared_ptr<peerConn> peer;
  {
    std::lock_guard lock(mu_);
    peer = peer_;
  }
  return peer && peer->holds(project);
}

nativehost::Status Service::Status() const {
  return nativehost::Status{.state = "ready", .version = "CEF", .error = "", .progress = 0};
}

Result<void> Service::Install(const Context&) { return {}; }

void Service::Close() {
  std::shared_ptr<peerConn> peer;
  std::shared_ptr<SocketLoop> loop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    peer = std::move(peer_);
    // The loop stays in its member: a second Close() finds no peer, and stop_loop returns at once
    // for a stopped loop.
    loop = loop_;
  }
  if (peer) peer->fail();
  if (loop) stop_loop(*loop);
  // Joined last, after the peer's failure has ended its guests.
  threads_.join();
}

void Service::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The desktop is no web page, and asks for nothing but the upgrade.
  if (r.headers.has("Origin") || !r.raw_query.empty() || r.target.find('?') != std::string::npos) {
    return reply::Code(w, 403, "origin_forbidden");
  }
  std::shared_ptr<SocketLoop> loop;
  {
    std::lock_guard lock(mu_);
    // Started by the first upgrade, under the lock so that two at once share one loop, and not
    // again after Close().
    if (!loop_ && !closed_) {
      try {
        loop_ = start_loop();
      } catch (const std::system_error&) {
        // The socket then stays on the connection's own executor.
      }
    }
    loop = loop_;
  }
  // The socket gets a weak reference, so an open link does not keep the service alive.
  const bool taken = w.hijack([weak = weak_from_this(), loop](std::unique_ptr<http::Hijacked> h) {
    serve_socket(std::move(h), weak, loop);
  });
  if (!taken) reply::Code(w, 500, "internal_error");
}

}  // namespace morvalix::browser::nativehost
