/*
 * Composes the desktop's update state, agrees it with the local server and turns the answer into
 * an Activity. synchronize() takes the flags from the snapshot, trades them with the terminal
 * links for a busy count and passes the JSON body to gate::update(), which chooses between PUT and
 * GET and remembers the body once its answer proves usable. push_gate() wraps this for callers
 * that need just success or failure.
 */
#include "apps/desktop/src/updater/gate.h"

#include "apps/desktop/src/updater/config.h"
#include "common/json/json.h"
#include "common/jsonread/parse.h"

namespace morvalix::desktop::updater {

namespace gate {

namespace {

constexpr const char* kStatePath = "/v1/update/state";

std::optional<bool> boolean(const json::Ordered& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// Holds for non-negative integer literals only: -1 and 1.0 are both refused rather than converted.
std::optional<std::uint64_t> count(const json::Ordered& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

}  // namespace

// The flags start empty and the counts at 0, so an absent flag fails while an absent count passes.
// A member of the wrong type empties its optional: {"busy":false,"draining":false} gives 0 and 0,
// but adding "runs":-1 fails.
Result<Activity> read_activity(std::string_view text) {
  auto v = jsonread::parse(text);
  if (!v) return fail(ErrActivityInvalid);
  std::optional<bool> busy, draining;
  std::optional<std::uint64_t> runs = 0, work = 0;
  if (v->is_object()) {
    auto member = [&](const char* key) -> const json::Ordered* {
      auto it = v->find(key);
      return it == v->end() ? nullptr : &*it;
    };
    if (auto* b = member("busy")) busy = boolean(*b);
    if (auto* d = member("draining")) draining = boolean(*d);
    if (auto* r = member("runs")) runs = count(*r);
    if (auto* w = member("work")) work = count(*w);
  } else if (v->is_array() && v->size() >= 2 && v->size() <= 4) {
    busy = boolean((*v)[0]);
    draining = boolean((*v)[1]);
    if (v->size() > 2) runs = count((*v)[2]);
    if (v->size() > 3) work = count((*v)[3]);
  }
  // Also catches a text that is neither an object nor a fitting array, as busy is then still
  // empty.
  if (!busy || !draining || !runs || !work) return fail(ErrActivityInvalid);
  return Activity{*busy, *draining, *runs, *work};
}

Result<lifecycle::health::Answer> request(lifecycle::health::Client& client, const connection::Connection& c,
                                          const std::string& method, const std::string& path,
                                          const std::string* body) {
  lifecycle::health::Exchange ex{.method = method, .target = path, .limit = kRequestLimit};
  if (body && method != "GET") {
    ex.headers.push_back("Content-Type: application/json");
    ex.body = body;
  }
  auto answer = client.exchange(c.addr, c.token, ex);
  if (!answer) return fail(config::ErrNetwork);
  // Has to come before the range check below, which would turn a 409 into a plain network failure.
  if (answer->status == 409) {
    if (!jsonread::parse(answer->body)) return fail(config::ErrNetwork);
    return fail(ErrUpdateRequired);
  }
  if (answer->status >= 400 && answer->status <= 599) return fail(config::ErrNetwork);
  return answer;
}

Result<Activity> update(Gate& g, const Result<connection::Connection>& conn, const std::string& body) {
  if (!conn) {
    g.last.reset();
    return fail(conn.error());
  }
  // The body is compared as text, so this relies on synchronize() writing its members in a fixed
  // order.
  const bool same = g.last && g.last->addr == conn->addr && g.last->token == conn->token && g.last->body == body;
  auto answer = same ? request(g.client, *conn, "GET", kStatePath, nullptr)
                     : request(g.client, *conn, "PUT", kStatePath, &body);
  if (!answer) {
    // With nothing remembered, the next call sends the state whole by PUT.
    g.last.reset();
    return fail(answer.error());
  }
  auto activity = read_activity(answer->body);
  if (!activity) {
    g.last.reset();
    return fail(activity.error());
  }
  g.last = Agreement{conn->addr, conn->token, body};
  return activity;
}

}  // namespace gate

namespace install {

Result<gate::Activity> synchronize(Updater& u) {
  auto held = u.gate_lock();
  bool required = false;
  bool draining = false;
  {
    // The flags are copied and the state lock is released before the links are called, which may
    // take a while.
    auto s = u.lock();
    required = s->snapshot.required;
    draining = s->snapshot.restart_requested;
  }
  const std::uint64_t busy = u.links().update_gate(required || draining);
  std::uint64_t terminals = 0;
  {
    auto s = u.lock();
    // restart_anyway is read under this second lock, so a choice made during the links' call still
    // counts; it reports 0 whatever is busy.
    terminals = s->restart_anyway ? 0 : busy;
    s->snapshot.waiting_terminals = terminals;
  }
  json::Writer w;
  w.begin_object();
  w.member("draining", draining);
  w.member("required", required);
  w.key("terminals").unsigned_integer(terminals);
  w.end_object();
  return gate::update(u.gate(), connection::read(), w.take());
}

}  // namespace install

namespace network {

Result<void> push_gate(Updater& u) {
  // Another identifier counts as success, so the caller goes on as if the state had been sent.
  if (u.settings().identifier != u.settings().production_identifier) return {};
  try {
    auto done = install::synchronize(u);
    if (!done) return fail(done.error());
    return {};
  } catch (...) {
    // Anything thrown on the way becomes an ordinary error here, so push_gate() reports failures
    // only through its result.
    return fail(ErrActivityInvalid);
  }
}

}  // namespace network

}  // namespace morvalix::desktop::updater
