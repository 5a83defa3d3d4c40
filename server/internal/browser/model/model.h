// model: the browser service's records (tabs, owners, actions, page intents)
// with their JSON forms, and the browser error codes every browser package
// answers with. Plain values; no state, no locks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/chromium/errors.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"

namespace morvalix::browser::model {

// A browser error's text is its code.
inline constexpr Sentinel ErrNotFound{"browser_not_found"};
inline constexpr Sentinel ErrNotOwner{"browser_not_owner"};
inline constexpr Sentinel ErrStaleRef{"browser_stale_ref"};
inline constexpr Sentinel ErrStaleFrame{"browser_stale_frame"};
inline constexpr const Sentinel& ErrCrashed = chromium::ErrCrashed;
inline constexpr Sentinel ErrNavigationFailed{"browser_navigation_failed"};
inline constexpr Sentinel ErrHumanCheck{"browser_human_check"};
inline constexpr Sentinel ErrInvalidViewport{"browser_invalid_viewport"};
inline constexpr const Sentinel& ErrChromeMissing = chromium::ErrChromeMissing;
inline constexpr Sentinel ErrInvalidRequest{"invalid_request"};
inline constexpr Sentinel ErrBlockedField{"browser_blocked_field"};

// The reason a credential field was refused, carried by FieldError.
struct BlockedField : ErrorDetail {
  std::string reason;
};

// "browser_blocked_field: " + reason; is(ErrBlockedField).
Error FieldError(std::string reason);

// Who a tab belongs to. Kinds: "thread", "lane", "terminal" (agents) and "user".
struct Owner {
  std::string kind;
  std::string thread_id;
  std::string plan_id;
  std::string task_id;
  std::string worker_id;
  std::string run_id;
  std::string label;
  bool operator==(const Owner&) const = default;
};

// The caller an agent is bound to. An ephemeral actor (a terminal or a flow
// user) leaves no attachments and no run or thread on its events.
struct Actor {
  bool Ephemeral = false;
  std::string ProjectID;
  std::string RunID;
  model::Owner Owner;
};

// Who drives a tab now: "agent" (with its run) or "user".
struct Driver {
  std::string kind;
  std::string run_id;
  std::string worker_id;
  bool paused = false;
  bool operator==(const Driver&) const = default;
};

struct Tab {
  std::string native_guest;
  std::string test_status;
  std::string id;
  std::string project_id;
  Owner owner;
  std::string url;
  std::string title;
  bool loading = false;
  Driver driver;
  std::string context;
  std::vector<std::string> shared_with;
  timefmt::Time created_at{};
  bool crashed = false;
};

// What an action may do beyond the page: the question the permission
// function answers.
struct Intent {
  std::string current_url;
  bool form_submit = false;
  bool download = false;
  std::string url;
  bool operator==(const Intent&) const = default;
};

// One operation of an agent on a tab, as the event stream carries it.
struct Action {
  std::string tab_id;
  std::string project_id;
  std::string run_id;
  std::string thread_id;
  bool ephemeral = false;
  std::string action;
  std::string url;
  std::string error;
  timefmt::Time at{};
};

void write_json(json::Writer& w, const Owner& o);
void write_json(json::Writer& w, const Driver& d);
void write_json(json::Writer& w, const Tab& t);
void write_json(json::Writer& w, const Intent& i);
void write_json(json::Writer& w, const Action& a);

template <class T>
std::string encode(const T& v) {
  json::Writer w;
  write_json(w, v);
  return w.take();
}

}  // namespace morvalix::browser::model
