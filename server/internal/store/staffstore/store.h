// The staff store: the user's staff agents, their routines and runs, the
// notices they leave, the staff settings in app_settings and the API request
// templates of a project. The run claim (one run per routine and slot) is
// the only guard against two schedulers starting the same slot.
//
// No lock and no cache: every operation is one statement on the shared
// database handle, except MoveAgent (one write transaction) and the
// per-id loops of MarkSeen and SeeNotices. A statement issued with a context
// that carries a write of the same handle joins it; Write opens such a write
// for callers that store several records all or nothing. The staff service's
// loop, API handlers, tools and run-end handling share one Store from any
// thread of the blocking pool; Changed runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/staffstore/records.h"

namespace morvalix::store::staffstore {

// A missing agent, routine, run, template or drafts project (404 staff_not_found).
inline constexpr Sentinel ErrNotFound{"staff not found"};
// Another template of the project has the name (409 staff_template_exists).
inline constexpr Sentinel ErrTemplateExists{"staff template exists"};

// Owner markers of agent threads that belong to no agent.
inline constexpr std::string_view kOwnerBuilder = "builder";
inline constexpr std::string_view kOwnerTone = "tone";

// Settings keys.
inline constexpr std::string_view kPausedKey = "staff_paused";
inline constexpr std::string_view kStatePrefix = "staff_integration_";
inline constexpr std::string_view kRoutineCardsPrefix = "staff_routine_cards_";
inline constexpr std::string_view kBuilderPrefix = "staff_builder_";

// The app_settings key of an integration's state.
std::string stateKey(std::string_view integration);

class Store {
 public:
  explicit Store(db::DB& db) : db_(db) {}

  // Called with the staff run id after Started changed a row and after
  // Reopen, Defer and Finish succeeded; may be empty.
  std::function<void(const std::string& run_id)> Changed;

  // One write transaction: every store call fn makes with the context it is
  // given joins it, and any failure of fn rolls all of them back.
  Result<void> Write(const Context& ctx, const std::function<Result<void>(const Context& wctx)>& fn);

  // Agents. An empty project id lists every project's agents (removed
  // projects included), by created_at, then id.
  Result<std::vector<staffstore::Agent>> Agents(const Context& ctx, const std::string& project_id);
  Result<staffstore::Agent> Agent(const Context& ctx, const std::string& id);
  // Inserts, or updates every field but the project and created_at.
  Result<void> PutAgent(const Context& ctx, const staffstore::Agent& a);
  Result<void> SetEnabled(const Context& ctx, const std::string& id, bool enabled);
  // Routines, runs, notices and the agent's memories go with it; its threads stay.
  Result<void> DeleteAgent(const Context& ctx, const std::string& id);
  // Moves the agent and every thread it owns to a live project; ErrNotFound
  // (nothing changed) when the project is missing or removed.
  Result<void> MoveAgent(const Context& ctx, const std::string& id, const std::string& project_id);

  // Projects.
  Result<std::vector<Project>> Projects(const Context& ctx);
  Result<std::string> DraftsProject(const Context& ctx);
  // Answers removed projects too; a missing one is db::ErrNoRows.
  Result<ProjectPlace> ProjectPath(const Context& ctx, const std::string& project_id);

  // Threads.
  Result<std::string> ChatThread(const Context& ctx, const std::string& agent_id);
  // Leaves updated_at alone.
  Result<void> SetChatThread(const Context& ctx, const std::string& agent_id, const std::string& thread_id);
  // Links the thread only while the agent has none: false when it already
  // has one or is missing. Leaves updated_at alone.
  Result<bool> LinkChatThread(const Context& ctx, const std::string& agent_id, const std::string& thread_id);
  // An "agent" thread with the owner's project, provider, model and effort,
  // marked with the owner's id.
  Result<void> CreateThread(const Context& ctx, const std::string& thread_id, const std::string& title,
                            const std::string& access, const staffstore::Agent& owner);

  // Routines. An empty agent id lists every routine.
  Result<std::vector<staffstore::Routine>> Routines(const Context& ctx, const std::string& agent_id);
  Result<staffstore::Routine> Routine(const Context& ctx, const std::string& id);
  Result<void> PutRoutine(const Context& ctx, const staffstore::Routine& r);
  Result<void> SetRoutineEnabled(const Context& ctx, const std::string& id, bool enabled);
  // The enabled routines of enabled agents in Routines' order, with only
  // what tells whether a slot is due: the scheduler's pass reads every
  // routine each time and loads the whole records of the few that are.
  Result<std::vector<ScheduledRoutine>> ScheduledRoutines(const Context& ctx);
  // The routine's runs stay, without their routine.
  Result<void> DeleteRoutine(const Context& ctx, const std::string& id);

  // Run state changes.
  // True when this call took the slot; false when a run of the same routine holds it.
  Result<bool> Claim(const Context& ctx, const staffstore::Run& r);
  // "claimed" to "running"; a run in any other status is left alone, without error.
  Result<void> Started(const Context& ctx, const std::string& id, const std::string& run_id);
  Result<void> Defer(const Context& ctx, const std::string& id, timefmt::Time retry_at, const std::string& reason);
  // "deferred" to "claimed"; ErrNotFound for any other run.
  Result<void> Reopen(const Context& ctx, const std::string& id);
  Result<void> Finish(const Context& ctx, const std::string& id, const std::string& status, const std::string& reason);
  // Ends every claimed or running run as failed ("interrupted"); the count.
  Result<std::int64_t> Interrupt(const Context& ctx);
  Result<void> Attach(const Context& ctx, const std::string& id, const std::string& thread_id);
  Result<void> KeepReport(const Context& ctx, const std::string& id, const std::string& report);
  // Keeps the first seen time of each run; stops at the first failure.
  Result<void> MarkSeen(const Context& ctx, const std::vector<std::string>& ids);

  // Run queries.
  Result<staffstore::Run> Run(const Context& ctx, const std::string& id);
  Result<staffstore::Run> RunByThread(const Context& ctx, const std::string& thread_id);
  Result<std::vector<staffstore::Run>> AgentRuns(const Context& ctx, const std::string& agent_id, std::int64_t limit);
  Result<std::vector<staffstore::Run>> DueDeferred(const Context& ctx, timefmt::Time now);
  Result<std::vector<InboxRun>> Inbox(const Context& ctx, const std::string& project_id, std::int64_t limit);
  // The zero time when the routine has no scheduled or caught-up run.
  Result<timefmt::Time> LastSlot(const Context& ctx, const std::string& routine_id);
  // LastSlot of each routine, in order: one query per routine, all in one
  // read transaction (the scheduler's pass, where the per-statement lock
  // round trip would cost as much as the queries).
  Result<std::vector<timefmt::Time>> LastSlots(const Context& ctx, const std::vector<std::string>& routine_ids);
  Result<bool> Open(const Context& ctx, const std::string& routine_id);
  Result<std::int64_t> StartedSince(const Context& ctx, const std::string& agent_id, timefmt::Time t);
  Result<std::string> Report(const Context& ctx, const std::string& id);
  Result<std::string> LastReport(const Context& ctx, const std::string& routine_id);
  // Whether the role run waits for the user on a permission.
  Result<bool> AwaitingApproval(const Context& ctx, const std::string& run_id);

  // Notices.
  Result<void> AddNotice(const Context& ctx, const Notice& n);
  Result<std::vector<Notice>> Notices(const Context& ctx, const std::string& project_id, std::int64_t limit);
  Result<void> SeeNotices(const Context& ctx, const std::vector<std::string>& ids);

  // Settings. LoadSetting answers false and leaves dest alone when the key
  // has no row, true when the value was decoded into dest; a value that does
  // not fit dest is the decoding error (the row exists), a read failure
  // "staff setting <key>: ...".
  Result<bool> LoadSetting(const Context& ctx, std::string_view key, json::Ordered& dest);
  template <class T>
  Result<bool> LoadSetting(const Context& ctx, std::string_view key, T& dest);
  // The value's JSON replaces the key's row.
  Result<void> SaveSetting(const Context& ctx, std::string_view key, const json::Ordered& value);
  template <class T>
  Result<void> SaveSetting(const Context& ctx, std::string_view key, const T& value);
  template <class T>
  Result<bool> LoadState(const Context& ctx, std::string_view integration, T& dest) {
    return LoadSetting(ctx, stateKey(integration), dest);
  }
  template <class T>
  Result<void> SaveState(const Context& ctx, std::string_view integration, const T& value) {
    return SaveSetting(ctx, stateKey(integration), value);
  }
  Result<void> DeleteState(const Context& ctx, std::string_view integration);
  Result<bool> Paused(const Context& ctx);
  Result<void> SetPaused(const Context& ctx, bool paused);

  // API templates. Header values are kept through the secret redaction; the
  // template's own secret lives in the keychain, never here.
  Result<std::vector<APITemplate>> Templates(const Context& ctx, const std::string& project_id);
  Result<APITemplate> Template(const Context& ctx, const std::string& id);
  Result<APITemplate> TemplateByName(const Context& ctx, const std::string& project_id, const std::string& name);
  Result<void> PutTemplate(const Context& ctx, const APITemplate& t);
  Result<void> DeleteTemplate(const Context& ctx, const std::string& id);

 private:
  Result<std::optional<std::string>> setting_text(const Context& ctx, std::string_view key);
  Result<void> save_setting_text(const Context& ctx, std::string_view key, const std::string& text);
  Result<APITemplate> oneTemplate(const Context& ctx, std::string_view where, db::Args args);
  void changed(const std::string& id) const {
    if (Changed) Changed(id);
  }

  db::DB& db_;
};

template <class T>
Result<bool> Store::LoadSetting(const Context& ctx, std::string_view key, T& dest) {
  json::Ordered v;
  auto found = LoadSetting(ctx, key, v);
  if (!found || !*found) return found;
  try {
    v.get_to(dest);
  } catch (const std::exception& e) {
    return fail(Error(std::string("json: ") + e.what()));
  }
  return true;
}

template <class T>
Result<void> Store::SaveSetting(const Context& ctx, std::string_view key, const T& value) {
  std::string text;
  try {
    text = json::encode(json::Ordered(value));
  } catch (const std::exception&) {
    // Left empty: the table refuses it as invalid JSON.
  }
  return save_setting_text(ctx, key, text);
}

}  // namespace morvalix::store::staffstore
