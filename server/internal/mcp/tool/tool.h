// The shared vocabulary of every MCP tool: the definition tools/list shows,
// the handler signature, the call record that carries the caller's run scope
// and every service a tool may use, the tool result, the lenient argument
// decoder with its one error, and the name tables the registry's visibility
// rules read. Plain values and interfaces: definitions are built once at
// start-up and only read afterwards, a call record is made per call and never
// shared, so nothing here needs a lock.
//
// Services are declared here as the narrow interfaces the tools call; the
// composition root adapts the real services to them. A later tool family adds
// its own interface and Call field beside these.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/activity/model/model.h"
#include "server/internal/apitool/apitool.h"
#include "server/internal/apitool/history/history.h"
#include "server/internal/browser/browser.h"
#include "server/internal/dbtool/dbtool.h"
#include "server/internal/flows/service/service.h"
#include "server/internal/runs/permissions.h"
#include "server/internal/runs/service.h"
#include "server/internal/store/memory_types.h"
#include "server/internal/store/memorystore/usersave/usersave.h"
#include "server/internal/store/plan_thread_types.h"
#include "server/internal/store/plan_types.h"
#include "server/internal/store/team_types.h"
#include "server/internal/store/thread_types.h"
#include "server/internal/uicmd/uicmd.h"

namespace morvalix::mcp::tool {

// What a run token or a terminal-session token authorises. Terminal scopes
// set Terminal and access "full"; Done is absent for them.
using Scope = runs::Scope;

// Arguments a tool cannot use. The endpoint answers JSON-RPC -32602
// "invalid arguments" for it (or anything wrapping it) instead of a result.
inline constexpr Sentinel ErrInvalid{"invalid arguments"};
// The staff-agent tools without their service.
inline constexpr Sentinel ErrStaffOnly{"staff_tools_unavailable"};

// ---- results ----

struct Content {
  std::string Type;  // "text" or "image"
  std::string Text;
  std::string Data;  // base64
  std::string MimeType;
};

struct Result {
  // An object, or null for none.
  json::Value Meta;
  std::vector<tool::Content> Content;
  bool IsError = false;
};
// {"_meta"?, "content", "isError"?}: _meta only when it holds members,
// isError only when true, content always (an empty list as []).
void write_json(json::Writer& w, const Result& r);

// One text item.
Result Text(std::string text);
// Text of the value's compact JSON (map members in ascending key order,
// HTML characters escaped).
Result JSON(const json::Value& v);
Result JSON(const json::Ordered& v);
template <class T>
  requires requires(json::Writer& jw, const T& t) { write_json(jw, t); }
Result JSON(const T& v) {
  json::Writer jw;
  write_json(jw, v);
  return Text(jw.take());
}

// ---- services the tools call ----

class Memories {
 public:
  virtual ~Memories() = default;
  virtual morvalix::Result<std::vector<store::MemoryHit>> SearchMemories(const Context& ctx,
                                                                         const store::MemorySearchScope& scope,
                                                                         const std::string& query, int limit) = 0;
};

// The operation history; the history tools use it when the Memories service
// also implements it (a dynamic_cast), else they answer "history_unavailable".
class History {
 public:
  virtual ~History() = default;
  virtual morvalix::Result<std::vector<store::OperationHistory>> SearchOperationHistory(
      const Context& ctx, const store::MemorySearchScope& scope, std::string_view text, std::int64_t limit) = 0;
  virtual morvalix::Result<std::optional<store::OperationHistory>> ReadOperationHistory(
      const Context& ctx, const store::MemorySearchScope& scope, std::string_view id) = 0;
};

using UserMemory = store::memorystore::usersave::UserMemory;

class UserMemorySaver {
 public:
  virtual ~UserMemorySaver() = default;
  // The stored record; refusals carry the store's codes as their text.
  virtual morvalix::Result<store::Memory> SaveUserMemory(const Context& ctx, const store::MemorySearchScope& scope,
                                                         const UserMemory& m) = 0;
};

// A note a CLI in a desktop terminal saves.
struct TerminalNote {
  std::string title;
  std::string content;
  std::string kind;
};
struct SaveStatus {
  std::int64_t count = 0;
  std::string status;  // "proposed", "auto" or "duplicate"
};
class MemorySaver {
 public:
  virtual ~MemorySaver() = default;
  // session_id is the terminal scope's RunID. A note the session refuses
  // comes back as an error that is, or wraps, ErrInvalid.
  virtual morvalix::Result<SaveStatus> SaveMemory(const Context& ctx, const std::string& session_id,
                                                  const TerminalNote& note) = 0;
};

class Teammates {
 public:
  virtual ~Teammates() = default;
  // The teammate's answer; waits for it for up to 300 s.
  virtual morvalix::Result<std::string> AskTeammate(const Context& ctx, const Scope& scope, const std::string& to,
                                                    const std::string& question) = 0;
};

class ActivityRecorder {
 public:
  virtual ~ActivityRecorder() = default;
  virtual morvalix::Result<void> Record(const Context& ctx, const activity::model::Record& rec) = 0;
};

// The user's approval card for an agent action.
class Actions {
 public:
  virtual ~Actions() = default;
  // Blocks until the user answers, the run ends or ctx ends; a refusal is
  // runs::ErrActionDenied.
  virtual morvalix::Result<void> RequestAction(const Context& ctx, const std::string& run_id,
                                               const std::string& tool, const std::string& summary,
                                               const json::Ordered& detail) = 0;
};

class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual morvalix::Result<void> RequestBrowser(const Context& ctx, const std::string& run_id,
                                                const runs::BrowserPermission& p) = 0;
};

class ProjectList {
 public:
  virtual ~ProjectList() = default;
  virtual morvalix::Result<std::vector<store::Project>> Projects(const Context& ctx) = 0;
};

// The browser service bound to one caller (its run's own tabs and the tabs
// shared with its thread): the page operations of the browser tools and the
// page-change report every result passes through.
class Browser {
 public:
  virtual ~Browser() = default;
  virtual morvalix::Result<void> Click(const Context& ctx, const std::string& tab,
                                       const ::morvalix::browser::page::Click& c) = 0;
  virtual morvalix::Result<std::vector<::morvalix::browser::page::ConsoleEntry>> Console(const Context& ctx,
                                                                                         const std::string& tab,
                                                                                         const std::string& level,
                                                                                         const std::string& grep) = 0;
  virtual morvalix::Result<::morvalix::browser::model::Intent> Detect(const Context& ctx, const std::string& tab,
                                                                      const std::string& ref) = 0;
  virtual morvalix::Result<::morvalix::browser::model::Intent> DetectClick(const Context& ctx, const std::string& tab,
                                                                           double x, double y) = 0;
  // The intents the page reported since the last call.
  virtual morvalix::Result<std::vector<::morvalix::browser::model::Intent>> Effects(const std::string& tab) = 0;
  virtual morvalix::Result<void> Navigate(const Context& ctx, const std::string& tab,
                                          const ::morvalix::browser::Navigation& n) = 0;
  virtual morvalix::Result<::morvalix::browser::model::Tab> Open(const Context& ctx, const std::string& url) = 0;
  // Whether the page changed while the user held control; clears the flag.
  virtual bool PageChanged() = 0;
  virtual morvalix::Result<void> Press(const Context& ctx, const std::string& tab, const std::string& key) = 0;
  virtual morvalix::Result<::morvalix::browser::Shot> Screenshot(const Context& ctx, const std::string& tab,
                                                                 const ::morvalix::browser::page::ShotOptions& o) = 0;
  virtual morvalix::Result<void> Select(const Context& ctx, const std::string& tab,
                                        const ::morvalix::browser::page::Selection& s) = 0;
  virtual morvalix::Result<std::string> Snapshot(const Context& ctx, const std::string& tab,
                                                 const ::morvalix::browser::page::SnapshotOptions& o) = 0;
  virtual std::vector<::morvalix::browser::model::Tab> Tabs() = 0;
  virtual morvalix::Result<void> Type(const Context& ctx, const std::string& tab,
                                      const ::morvalix::browser::page::Typing& t) = 0;
  virtual morvalix::Result<void> Viewport(const Context& ctx, const std::string& tab,
                                          const ::morvalix::browser::Viewport& v) = 0;
  virtual morvalix::Result<void> Wait(const Context& ctx, const std::string& tab,
                                      const ::morvalix::browser::WaitFor& w) = 0;
};

// The project's plans and their threads, as the team tool reads them.
class TeamReader {
 public:
  virtual ~TeamReader() = default;
  virtual morvalix::Result<store::PlanPage> BulkPlans(const Context& ctx, const store::PlanQuery& q) = 0;
  // store::ErrPlanNotFound for an unknown id.
  virtual morvalix::Result<store::Plan> Plan(const Context& ctx, const std::string& plan_id) = 0;
  // store::ErrThreadNotFound for an unknown id.
  virtual morvalix::Result<store::ThreadTarget> Target(const Context& ctx, const std::string& thread_id) = 0;
};

// The project's team.
class TeamRoster {
 public:
  virtual ~TeamRoster() = default;
  // store::ErrProjectNotFound or store::ErrTeamNotFound when there is none.
  virtual morvalix::Result<store::ProjectTeam> ProjectTeam(const Context& ctx, const std::string& project_id) = 0;
};

// A merge done: the plan as stored after it and the clean-up's list.
struct TeamMerge {
  store::Plan plan;
  std::vector<std::string> cleanup;
};

// The plan and work operations the user interface uses, for the team tool.
// The merge check and the capacity pass through to the agent as they are,
// so they come as their JSON records.
class TeamWriter {
 public:
  virtual ~TeamWriter() = default;
  virtual morvalix::Result<store::Plan> Cancel(const Context& ctx, const std::string& plan_id) = 0;
  virtual morvalix::Result<json::Value> Capacity(const Context& ctx) = 0;
  virtual morvalix::Result<TeamMerge> Merge(const Context& ctx, const std::string& plan_id) = 0;
  virtual morvalix::Result<json::Value> MergeCheck(const Context& ctx, const std::string& plan_id) = 0;
  virtual morvalix::Result<store::PlanMessage> Message(const Context& ctx, const std::string& plan_id,
                                                       const std::string& to, const std::string& text) = 0;
  // Opens an agent thread under the chat and creates its plan; the new plan.
  virtual morvalix::Result<store::Plan> SendToAgent(const Context& ctx, const std::string& chat_id,
                                                    const std::string& request, const std::string& title) = 0;
};

// The desktop's screens and terminals (the UI command relay).
class UICommands {
 public:
  virtual ~UICommands() = default;
  virtual morvalix::Result<void> Open(const Context& ctx, const uicmd::Owner& owner, const uicmd::OpenInput& in) = 0;
  virtual morvalix::Result<uicmd::Started> Run(const Context& ctx, const uicmd::Owner& owner,
                                               const uicmd::RunInput& in) = 0;
  virtual morvalix::Result<uicmd::Snapshot> Read(const Context& ctx, const uicmd::Owner& owner,
                                                 const uicmd::ReadInput& in) = 0;
};

// The staff service, as the staff-agent tools call it (staff.h).
class Staff;
// The Agent builder, as propose_agent calls it (staff.h).
class Builder;
// The staff service and the Agent builder, as the chat's staff tool calls
// them (staffadmin.h).
class StaffReader;
class StaffWriter;
class RoutineWriter;
class AgentDrafts;
// The plugin service and the user selections, as the plugins tool calls them (plugins.h).
class PluginReader;
class PluginWriter;
class Selection;

// The project's HTTP request files (the request tool's service); both answer
// the service's JSON with private values masked.
class HTTPRequests {
 public:
  virtual ~HTTPRequests() = default;
  virtual morvalix::Result<std::string> All(const Context& ctx, const apitool::Project& p, apitool::RunInput in) = 0;
  virtual morvalix::Result<std::string> List(const Context& ctx, const apitool::Project& p) = 0;
};

// The run history of the project's API tests.
class APIHistory {
 public:
  virtual ~APIHistory() = default;
  virtual morvalix::Result<apitool::history::LatestRuns> Latest(const Context& ctx, const std::string& project) = 0;
  virtual morvalix::Result<apitool::history::Page> List(const Context& ctx, const apitool::history::Query& q) = 0;
  // apitool::ErrRunNotFound when the project has no such run.
  virtual morvalix::Result<apitool::history::Run> Get(const Context& ctx, const std::string& project,
                                                      const std::string& id) = 0;
};

// The project's databases (the database service).
class Databases {
 public:
  virtual ~Databases() = default;
  virtual std::vector<dbtool::Conn> Connections(const std::string& root, dbtool::Resolver* vault) = 0;
  virtual std::string Status(const Context& ctx, const dbtool::Conn& c) = 0;
  virtual morvalix::Result<dbtool::Page> Query(const Context& ctx, const dbtool::Conn& c,
                                               const std::string& statement) = 0;
  virtual morvalix::Result<std::vector<dbtool::Table>> Tables(const Context& ctx, const dbtool::Conn& c) = 0;
};

// The vault screen's entries of a project folder.
class VaultReader {
 public:
  virtual ~VaultReader() = default;
  virtual morvalix::Result<std::vector<dbtool::VaultEntry>> VaultEntries(const Context& ctx, const std::string& root,
                                                                        dbtool::Resolver* vault) = 0;
};

// The UI test flows of a project and their run history: the flow service's
// operations the test tools call.
class Flows {
 public:
  virtual ~Flows() = default;
  virtual std::vector<::morvalix::flows::flowfile::Error> Validate(const Context& ctx, const Scope& scope,
                                                        const ::morvalix::flows::source::Input& input) = 0;
  // The run record, even with an error once the run exists.
  virtual std::pair<::morvalix::flows::history::Run, morvalix::Result<void>> Run(const Context& ctx, const Scope& scope,
                                                                     const ::morvalix::flows::source::Input& input) = 0;
  virtual morvalix::Result<::morvalix::flows::history::Run> Judge(const Context& ctx, const Scope& scope,
                                                      const ::morvalix::flows::history::Decision& d) = 0;
  virtual morvalix::Result<std::string> Screenshot(const Context& ctx, const std::string& run_id,
                                                   const std::string& ref) = 0;
  virtual morvalix::Result<::morvalix::flows::service::Listing> Listing(const Context& ctx, const std::string& project) = 0;
  virtual morvalix::Result<std::vector<::morvalix::flows::history::Run>> Runs(const Context& ctx,
                                                                  const ::morvalix::flows::history::Filter& f) = 0;
  virtual morvalix::Result<::morvalix::flows::history::Run> Get(const Context& ctx, const std::string& run_id) = 0;
};

// What a handler receives, made afresh for every call. Any service may be
// absent; each tool reports an absent service itself.
struct Call {
  std::shared_ptr<ActivityRecorder> Activity;
  std::shared_ptr<tool::Actions> Actions;
  std::shared_ptr<UserMemorySaver> UserSaver;
  std::shared_ptr<MemorySaver> Saver;
  std::shared_ptr<tool::Teammates> Teammates;
  tool::Scope Scope;
  // Set only for tools whose name begins "browser_".
  std::shared_ptr<tool::Browser> Browser;
  std::shared_ptr<Memories> Memory;
  std::shared_ptr<tool::Permissions> Permissions;
  std::shared_ptr<ProjectList> Projects;
  std::shared_ptr<tool::Staff> Staff;
  std::shared_ptr<tool::Builder> Builder;
  std::shared_ptr<tool::StaffReader> StaffReader;
  std::shared_ptr<tool::StaffWriter> StaffWriter;
  std::shared_ptr<tool::RoutineWriter> RoutineWriter;
  std::shared_ptr<tool::AgentDrafts> AgentDrafts;
  std::shared_ptr<tool::TeamReader> TeamReader;
  std::shared_ptr<tool::TeamRoster> TeamRoster;
  std::shared_ptr<tool::TeamWriter> TeamWriter;
  std::shared_ptr<tool::UICommands> UI;
  std::shared_ptr<tool::PluginReader> PluginReader;
  std::shared_ptr<tool::PluginWriter> PluginWriter;
  std::shared_ptr<tool::Selection> MCPSelection;
  std::shared_ptr<tool::Selection> SkillSelection;
  std::shared_ptr<tool::HTTPRequests> HTTP;
  std::shared_ptr<tool::APIHistory> APIHistory;
  std::shared_ptr<tool::Databases> Databases;
  std::shared_ptr<tool::VaultReader> Vault;
  // The real addresses behind the vault lines of .env files.
  std::shared_ptr<dbtool::Resolver> VaultResolver;
  std::shared_ptr<tool::Flows> Flows;
};

// ---- definitions ----

// A tool's code: the call's context, its record and the raw JSON text of its
// arguments.
using Handler = std::function<morvalix::Result<Result>(const Context&, const Call&, std::string_view)>;

struct Definition {
  std::string Name;
  std::string Description;
  // A JSON Schema object, in its written member order; null when the schema
  // text did not parse.
  json::Ordered InputSchema;
  // Hint name to value; written only when not empty.
  std::vector<std::pair<std::string, bool>> Annotations;
  Handler Handle;
};
// {"name","description","inputSchema","annotations"?}; the handler is not written.
void write_json(json::Writer& w, const Definition& d);

// The schema text is parsed into a JSON value; text that does not parse gives
// a null schema (never an error). No annotations.
Definition Define(std::string name, std::string description, std::string_view schema, Handler handle);

// ---- scope tests ----

// The agent of a user's project chat: a thread, no plan, no task, not a
// terminal, not the flow user.
bool ProjectChat(const Scope& s);

// The memory search scope the memory and history tools use.
store::MemorySearchScope historyScope(const Scope& s);

// ---- lenient argument decoding ----

// One member of an input record: its JSON name and the field it fills.
struct Member {
  using Field = std::variant<std::string*, std::int64_t*, bool*, std::vector<std::string>*, json::Value*>;
  std::string_view name;
  Field field;
};

// Fills the fields from the raw argument text: empty text reads as "{}", the
// exact text "null" is ErrInvalid; member names match without regard to
// letter case (an exact match first), unknown members are ignored, a missing
// or null member leaves its field as it was; a member of the wrong JSON type
// (a fraction or out-of-range number for an integer), malformed JSON, a
// value that is not an object, or anything after the value is ErrInvalid.
// Schemas are not checked here: each tool checks what it cares about.
morvalix::Result<void> DecodeInto(std::string_view raw, std::initializer_list<Member> members);
morvalix::Result<void> DecodeInto(std::string_view raw, const std::vector<Member>& members);

// The same for a record that lists its members: `std::vector<Member> members()`.
template <class T>
  requires requires(T& t) { t.members(); }
morvalix::Result<T> Decode(std::string_view raw) {
  T t{};
  auto ms = t.members();
  if (auto r = DecodeInto(raw, ms); !r) return std::unexpected(r.error());
  return t;
}

// ---- name tables ----

// Tools that exist only in project chats.
inline constexpr std::string_view ChatNames[] = {"staff",         "team",         "terminal_run", "terminal_read",
                                                 "app_open",      "tests",        "design_manage", "store_manage",
                                                 "db_tables",     "plugins",      "vault",        "marketing"};
// Tools that exist only for staff agents.
inline constexpr std::string_view StaffNames[] = {"send_message", "append_row", "api_call"};

bool IsChatName(std::string_view name);
bool IsStaffName(std::string_view name);

// Characters of a UTF-8 text: code points, not bytes.
std::size_t Chars(std::string_view s);

}  // namespace morvalix::mcp::tool
