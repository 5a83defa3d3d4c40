/*
 * Writes a plan's effective automation and one thread message as JSON objects into a writer the
 * caller supplies. Absent optional members stay in the output as null, and the members come out in
 * the order of the calls.
 */
#include "server/internal/store/plan_thread_types.h"

#include "common/contract/envelope.h"
#include "common/jsonread/parse.h"

namespace morvalix::store {
namespace {

// Null keeps an unset switch apart from an explicit false: for an override, null means inherit and
// false means off.
void opt_bool(json::Writer& w, std::string_view key, const std::optional<bool>& v) {
  w.key(key);
  if (v) w.boolean(*v);
  else w.null();
}

}  // namespace

void write_json(json::Writer& w, const PlanAutomation& a) {
  w.begin_object();
  w.member("auto_relay", a.auto_relay).member("auto_approve", a.auto_approve);
  w.member("auto_relay_inherited", a.auto_relay_inherited).member("auto_approve_inherited", a.auto_approve_inherited);
  opt_bool(w, "auto_relay_override", a.auto_relay_override);
  opt_bool(w, "auto_approve_override", a.auto_approve_override);
  w.end_object();
}

void write_json(json::Writer& w, const PlanMessage& m) {
  w.begin_object();
  w.member("id", m.id).member("plan_id", m.plan_id).member("to_target", m.to).member("text", m.text);
  w.member("created_at", contract::server_time(m.created_at));
  w.member("status", m.status);
  w.key("delivered_run_id");
  if (m.delivered_run_id) w.string(*m.delivered_run_id);
  else w.null();
  w.key("delivered_at");
  if (m.delivered_at) w.string(contract::server_time(*m.delivered_at));
  else w.null();
  // The table only holds valid JSON routes; a route that does not parse
  // (a record built in memory) reads as none rather than a broken reply.
  w.key("route");
  // No route, an empty text and a text that compact refuses, such as a lone brace, all end as
  // null. The error text "none" is not written anywhere.
  auto route = m.route && !m.route->text.empty() ? jsonread::compact(m.route->text) : Result<std::string>(fail("none"));
  if (route) w.raw(*route);
  else w.null();
  w.key("attachments").begin_array();
  for (const auto& a : m.attachments) contract::write(w, a);
  w.end_array();
  w.end_object();
}

}  // namespace morvalix::store
