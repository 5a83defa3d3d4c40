/*
 * Passes staff role runs, memory queries and agent proposals to the services that handle them, and
 * turns staff run changes into bus events. Requests run on the caller's thread and return errors,
 * while Changed starts a background append and can only log a failure.
 */
#include "server/cmd/server/staff_adapters.h"

#include <system_error>

#include "common/ids/ids.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "server/cmd/server/memory_adapters.h"

namespace morvalix::server {

// An empty run id without an error is turned into a failure, so a successful result always carries
// an id the caller can use.
Result<std::string> StaffRuns::StartRole(const Context& ctx, const runs::RoleStart& req) {
  auto out = runs_.StartRole(ctx, req);
  if (!out.Err) return fail(out.Err.error());
  if (out.RunID.empty()) return fail("start staff role run: no run id");
  return out.RunID;
}

Result<runs::MemoryContext> StaffMemory::RoleContext(const Context& ctx, const staff::RoleQuery& q) {
  memory::RoleQuery query;
  query.ProjectID = q.ProjectID;
  query.Role = q.Role;
  query.TaskText = q.TaskText;
  auto built = b_.RoleContext(ctx, query);
  if (!built) return fail(built.error());
  return runsMemory(std::move(*built));
}

// The task and worker come from the scope, not from the raw arguments, which are handed on
// unparsed.
Result<std::string> MCPStaff::ProposeRoutine(const Context& ctx, const mcp::tool::Scope& scope,
                                             std::string_view raw) {
  auto card = s_.ProposeRoutine(ctx, raw, scope.TaskID, scope.WorkerID);
  if (!card) return fail(card.error());
  json::Writer w;
  staff::write_json(w, *card);
  return w.take();
}

// Here the scope's ids go before raw, while the staff service's ProposeRoutine takes raw first.
Result<std::string> MCPBuilder::ProposeAgent(const Context& ctx, const mcp::tool::Scope& scope,
                                             std::string_view raw) {
  auto card = b_.ProposeAgent(ctx, scope.TaskID, scope.WorkerID, raw);
  if (!card) return fail(card.error());
  json::Writer w;
  staff::agentbuilder::write_json(w, *card);
  return w.take();
}

// Time and id are passed in, so the caller controls both; id "42" gives event id "staff:42".
contract::Envelope staffRunChanged(const std::string& run_id, timefmt::Time now, const std::string& id) {
  json::Writer w;
  w.begin_object().member("run_id", run_id).end_object();
  contract::Envelope e;
  e.schema_version = 1;
  e.event_id = "staff:" + id;
  e.occurred_at = contract::server_time(now);
  e.type = "staff.run_changed";
  e.payload = w.take();
  return e;
}

void StaffEvents::Changed(const std::string& run_id) {
  if (appends_.stop_requested()) return;
  try {
    // The bus pointer and run id are copied into the thread, which can outlast the caller's
    // string.
    appends_.start([bus = bus_, run_id](std::stop_token) {
      threads::name_this_thread("staff-events");
      if (auto r = bus->AppendOnce(staffRunChanged(run_id, timefmt::now(), ids::newID())); !r) {
        log::error("staff_activity_event_failed", {{"run", run_id}, {"err", r.error()}});
      }
    });
  } catch (const std::system_error& e) {
    // Reached when no thread could be started; the change is then logged and its event is not
    // sent.
    log::error("staff_activity_event_failed", {{"run", run_id}, {"err", e.what()}});
  }
}

// The stop request comes before the join so that Changed turns new work away while the running
// appends finish. Those ignore their stop token and are not cut short.
void StaffEvents::Close() {
  appends_.request_stop();
  appends_.join();
}

}  // namespace morvalix::server
