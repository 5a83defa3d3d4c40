// The update gate: while an update is required or the desktop is draining
// work for one, requests that would start work are refused with 409
// "update_required". Work-starting requests hold the gate's lock for reading
// for their whole handling, so a change of state (write lock) waits for them
// and none slips past it.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>

#include "server/internal/httpapi/http/http.h"

namespace morvalix::updateapi {

// What the gate needs of the run registry and the work engine.
class WorkGate {
 public:
  virtual ~WorkGate() = default;
  // An empty reason opens the service's own gate again.
  virtual void SetWorkGate(std::string reason) = 0;
  // How much work is under way (runs, respectively active plans).
  virtual int UpdateActivity() = 0;
};

struct State {
  bool required = false;
  bool draining = false;
  int terminals = 0;
};

class Gate {
 public:
  // Either service may be absent until its subsystem is wired.
  Gate(WorkGate* runs, WorkGate* work, bool required);

  // PUT and GET /v1/update/state, POST /v1/update/terminal.
  void Routes(http::Mux& mux);

  // Wraps the API: work-starting requests pass only while the gate is open.
  http::Handler Guard(http::Handler next);

  // "update_required" while required or draining, else empty.
  std::string reason() const;

  static bool startsWork(std::string_view method, std::string_view path);

 private:
  void write_snapshot(http::ResponseWriter& w) const;  // caller holds the lock
  std::string reason_locked() const;

  WorkGate* runs_;
  WorkGate* work_;
  mutable std::shared_mutex mu_;
  State state_;
};

}  // namespace morvalix::updateapi
