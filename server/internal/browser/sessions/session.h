// A session's state, shared by the service and its WebSocket clients;
// internal to this package.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/browser/sessions/sessions.h"

namespace morvalix::browser::sessions {

// One WebSocket client of a session.
class Peer {
 public:
  virtual ~Peer() = default;
  // Ends the client's socket; any thread.
  virtual void close() = 0;
};

struct Session {
  std::string id, project, thread, label, owner_kind, token;
  // Cancelled when the session ends: a Chrome starting, a tab being taken.
  Context ctx;
  std::function<void()> cancel;

  std::mutex mu;
  std::condition_variable cv;  // launching or adopting ended
  bool ended = false;
  bool launching = false;
  int adopting = 0;
  // The threads taking the clients' targets as tabs, joined when the
  // session ends.
  std::vector<std::thread> adopters;
  std::unique_ptr<chromium::chrome::Process> proc;
  std::vector<std::weak_ptr<Peer>> peers;
  // This side's own attachments to the clients' targets: their events are
  // not relayed.
  std::set<std::string> own;

  bool owns(const std::string& session) {
    std::lock_guard lock(mu);
    return own.contains(session);
  }
  model::Actor actor() const {
    return model::Actor{.Ephemeral = owner_kind == "terminal",
                        .ProjectID = project,
                        .RunID = id,
                        .Owner = model::Owner{.kind = owner_kind, .thread_id = thread, .run_id = id, .label = label}};
  }
};

// Takes the hijacked connection of a checked request and relays between its
// WebSocket and the session's link: `created` hears the id of each target
// the client creates.
void serve_client(std::unique_ptr<http::Hijacked> taken, std::shared_ptr<Session> s,
                  std::shared_ptr<chromium::cdp::Connection> conn, std::vector<std::string> roots,
                  std::function<void(const std::string& target)> created);

}  // namespace morvalix::browser::sessions
