// The agreement with the local server on the update: every 2 s (and when a
// check changes what matters) the desktop's state {draining, required,
// terminals} goes to PUT /v1/update/state, or a bodiless GET when the
// server already accepted the same state; the answer says how much work is
// in flight. The gate lock makes agreements one at a time, held across the
// exchange; the state lock is taken inside it for short reads and writes.
// Blocking; any thread but the window's.
#pragma once

#include <cstdint>
#include <string>

#include "apps/desktop/src/connection/connection.h"
#include "apps/desktop/src/updater/updater.h"
#include "common/error/error.h"

namespace morvalix::desktop::updater {

inline constexpr Sentinel ErrUpdateRequired{"update_required"};
inline constexpr Sentinel ErrActivityInvalid{"update_activity_invalid"};

namespace gate {

inline constexpr auto kRequestLimit = std::chrono::seconds(5);

// The server's answer: what is busy and whether it drains.
struct Activity {
  bool busy = false;
  bool draining = false;
  std::uint64_t runs = 0;
  std::uint64_t work = 0;
};

// An object with "busy" and "draining" (booleans) and "runs" and "work"
// (unsigned, absent 0), other members skipped; or the array [busy,
// draining, runs, work] whose last two may be missing. A key twice, another
// type or trailing text: ErrActivityInvalid.
Result<Activity> read_activity(std::string_view text);

// One exchange with the server over client (5 s, no proxy, no redirects):
// "network" without an answer or for a status from 400 to 599 but 409, and
// for a 409 whose body is not JSON; "update_required" for a 409 with JSON.
// body null: none.
Result<lifecycle::health::Answer> request(lifecycle::health::Client& client, const connection::Connection& c,
                                          const std::string& method, const std::string& path,
                                          const std::string* body);

// PUT of body when it differs from the last accepted agreement (or the
// server's address or token did), else GET; the record's failure and every
// failure forget the last agreement. "update_activity_invalid" for an
// unusable answer.
Result<Activity> update(Gate& g, const Result<connection::Connection>& conn, const std::string& body);

}  // namespace gate

namespace install {

// The desktop's update state to the terminal registry and to the server.
Result<gate::Activity> synchronize(Updater& u);

}  // namespace install

namespace network {

// synchronize() for the update check, whose outcome it does not use; in a
// build of another identifier nothing is sent.
Result<void> push_gate(Updater& u);

}  // namespace network

}  // namespace morvalix::desktop::updater
