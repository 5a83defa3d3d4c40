/*
 * Holds the update state and decides from it whether a request may start work. Guard wraps the API
 * handler: requests that startsWork does not recognise go straight through, the others run under a
 * shared lock or get 409. A PUT of the state takes the same lock exclusively, replaces the state
 * and passes the resulting reason to both services.
 */
#include "server/internal/httpapi/updateapi/gate.h"

#include <mutex>

#include "common/json/json.h"
#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::updateapi {

namespace {
constexpr std::string_view kUpdateRequired = "update_required";
}

// The services are called only when the gate starts closed; otherwise their own gates are left as
// they are. Either pointer may be null.
Gate::Gate(WorkGate* runs, WorkGate* work, bool required) : runs_(runs), work_(work) {
  state_.required = required;
  if (required) {
    if (work_) work_->SetWorkGate(std::string(kUpdateRequired));
    if (runs_) runs_->SetWorkGate(std::string(kUpdateRequired));
  }
}

// Needs mu_ held by the caller, shared or exclusive. It does not lock itself because Guard and the
// PUT handler already hold the mutex, and a std::shared_mutex must not be locked twice by one
// thread.
std::string Gate::reason_locked() const {
  return (state_.required || state_.draining) ? std::string(kUpdateRequired) : std::string();
}

std::string Gate::reason() const {
  std::shared_lock lock(mu_);
  return reason_locked();
}

// Paths are matched exactly, case included. Under /v1/plans/ a POST or PATCH counts as work unless
// its ending is listed, so a new plan route is gated by default, while a new thread route is not.
bool Gate::startsWork(std::string_view method, std::string_view path) {
  if (method != "POST" && method != "PATCH") return false;
  if (path == "/v1/runs" || path == "/v1/terminal-sessions" || path == "/v1/update/terminal") return true;
  if (path.starts_with("/v1/threads/")) return path.ends_with("/plans") || path.ends_with("/agent");
  if (path.starts_with("/v1/plans/")) {
    return !(path.ends_with("/cancel") || path.ends_with("/permissions") || path.ends_with("/dequeue"));
  }
  // A team suggestion puts a question to an agent: work like any run.
  constexpr std::string_view kProjects = "/v1/projects/";
  constexpr std::string_view kSuggest = "/team/suggest";
  if (path.starts_with(kProjects) && path.ends_with(kSuggest)) {
    // For "/v1/projects/p1/team/suggest" the count is 28 - 13 - 13 = 2, giving "p1". In
    // "/v1/projects/team/suggest" prefix and suffix share a slash, so 25 - 26 wraps to npos;
    // substr then yields "team/suggest", which the slash check refuses.
    const std::string_view id = path.substr(kProjects.size(), path.size() - kProjects.size() - kSuggest.size());
    return !id.empty() && id.find('/') == std::string_view::npos;
  }
  return false;
}

http::Handler Gate::Guard(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!startsWork(r.method, r.path)) {
      next(w, r);
      return;
    }
    // Stays held until next returns. A handler reached this way must therefore not call reason()
    // or change the state, as both lock mu_ again. The PUT route is not work-starting, so it
    // arrives here without the lock.
    std::shared_lock lock(mu_);
    if (std::string reason = reason_locked(); !reason.empty()) {
      httpapi::reply::Code(w, 409, reason);
      return;
    }
    next(w, r);
  };
}

// Asks the services for their counts while mu_ is held, so UpdateActivity must not call back into
// the gate. An absent service counts as 0.
void Gate::write_snapshot(http::ResponseWriter& w) const {
  const int runs = runs_ ? runs_->UpdateActivity() : 0;
  const int work = work_ ? work_->UpdateActivity() : 0;
  json::Writer jw;
  jw.begin_object()
      .member("required", state_.required)
      .member("draining", state_.draining)
      .member("terminals", state_.terminals)
      .member("runs", runs)
      .member("work", work)
      .member("busy", runs + work + state_.terminals > 0)
      .end_object();
  httpapi::reply::JSONText(w, 200, jw.str());
}

void Gate::Routes(http::Mux& mux) {
  mux.handle("PUT /v1/update/state", [this](http::ResponseWriter& w, http::Request& r) {
    auto body = httpapi::reply::Decode(w, r);
    // Filled apart from state_, so a body refused halfway changes nothing.
    State next;
    bool ok = body.has_value() && body->is_object();
    if (ok) {
      try {
        // Absent members keep their zero values, as for any decoded record.
        if (auto it = body->find("required"); it != body->end() && !it->is_null()) next.required = it->get<bool>();
        if (auto it = body->find("draining"); it != body->end() && !it->is_null()) next.draining = it->get<bool>();
        if (auto it = body->find("terminals"); it != body->end() && !it->is_null()) {
          // get would quietly turn 1.5 into 1, so fractions are refused first. The range check
          // comes before the narrowing to int; a negative count passes it and is refused below.
          if (!it->is_number_integer()) throw std::invalid_argument("terminals");
          auto n = it->get<std::int64_t>();
          if (n < INT32_MIN || n > INT32_MAX) throw std::invalid_argument("terminals");
          next.terminals = static_cast<int>(n);
        }
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (!ok || next.terminals < 0) {
      httpapi::reply::Code(w, 400, "invalid_request");
      return;
    }
    // Waits for guarded requests still running. The services are told under the same lock, so two
    // PUTs cannot leave them with a reason older than state_.
    std::unique_lock lock(mu_);
    state_ = next;
    std::string reason = reason_locked();
    if (work_) work_->SetWorkGate(reason);
    if (runs_) runs_->SetWorkGate(reason);
    write_snapshot(w);
  });
  mux.handle("GET /v1/update/state", [this](http::ResponseWriter& w, http::Request&) {
    std::shared_lock lock(mu_);
    write_snapshot(w);
  });
  // Replies 204 and does nothing else: the answer lies in Guard, which turns this path into 409
  // while the gate is closed.
  mux.handle("POST /v1/update/terminal", [](http::ResponseWriter& w, http::Request&) { w.write_header(204); });
}

}  // namespace morvalix::updateapi
