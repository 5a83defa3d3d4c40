/*
 * Decides from a caller's run scope which tools exist for it, lists them as JSON and runs the one
 * it names. The listing and the call both ask toolVisible, so a tool left out of the list cannot
 * be called by name either. registry() supplies the name-to-definition map, and each call gets a
 * fresh tool::Call filled from the server's options. CallTool answers malformed or refused
 * requests with an RpcError, while a failure inside a tool comes back as an ordinary result marked
 * as an error.
 */
#include "server/internal/mcp/registry.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <exception>

#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "server/internal/mcp/browser/read/read.h"
#include "server/internal/mcp/browser/result.h"
#include "server/internal/mcp/browser/write/write.h"
#include "server/internal/mcp/mcp.h"
#include "server/internal/mcp/repo/repo.h"
#include "server/internal/mcp/apitools/apitools.h"
#include "server/internal/mcp/dbtools/dbtools.h"
#include "server/internal/mcp/flows/flows.h"
#include "server/internal/mcp/testtools/testtools.h"
#include "server/internal/mcp/vaulttools/vaulttools.h"
#include "server/internal/mcp/rpc.h"
#include "server/internal/mcp/teamtools/teamtools.h"
#include "server/internal/mcp/plugintools/plugintools.h"
#include "server/internal/mcp/stafftools/stafftools.h"
#include "server/internal/mcp/uitools/uitools.h"
#include "server/internal/mcp/tool/memory.h"
#include "server/internal/mcp/tool/staff.h"
#include "server/internal/store/staff_context.h"

namespace morvalix::mcp {

namespace {

constexpr std::string_view kVideoNames[] = {
    "video_timeline", "video_check",    "timeline_edit", "text_set",     "subtitle_style", "script_edit",
    "script_set",     "mix_set",        "voice_generate", "music_generate", "sfx_add",     "clip_extend",
    "clip_relight",   "clip_reframe",   "clip_upscale",  "scene_generate", "version_language"};
constexpr std::string_view kMarketingNames[] = {"brand_profile", "brand_propose", "competitor_report",
                                                "budget_estimate", "post_draft", "post_check"};
// A terminal sees a name by prefix or by exact match. A chat-only name such as db_tables also fits
// a prefix here, so toolVisible has to settle the chat names before it asks terminalTool.
constexpr std::string_view kTerminalPrefixes[] = {"db_", "design_", "store_", "browser_", "test_"};
constexpr std::string_view kTerminalNames[] = {"search_memory", "search_history", "read_history", "save_memory",
                                               "http_run"};

template <class R>
bool in(const R& names, std::string_view name) {
  return std::ranges::find(names, name) != std::end(names);
}

}  // namespace

bool videoTool(std::string_view name) { return in(kVideoNames, name); }

bool terminalTool(std::string_view name) {
  for (auto p : kTerminalPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return in(kTerminalNames, name);
}

bool marketingTool(std::string_view name) { return videoTool(name) || in(kMarketingNames, name); }

// The underscore matters: the tool called "tests" does not match "test_", so it stays visible when
// the browser is disabled.
bool deviceTool(std::string_view name) { return name.starts_with("browser_") || name.starts_with("test_"); }

bool runToolVisible(std::string_view name, const tool::Scope& s) {
  // Saving needs a thread to belong to. Among "staff:" tasks just the chat and the builder may
  // save, so "staff:routine-7" is refused even with a thread, while "task-1" with a thread is
  // allowed.
  if (name == "save_memory") {
    return !s.ThreadID.empty() &&
           (!s.TaskID.starts_with("staff:") || s.TaskID == "staff:chat" || s.TaskID == "staff:builder");
  }
  if (name == "ask_teammate") return !s.PlanID.empty() && s.Role != "consult";
  if (name == "propose_agent") return s.TaskID == "staff:builder";
  if (name == "propose_routine") return s.TaskID == "staff:chat";
  if (name.starts_with("repo_")) return s.RepoRead;
  // The builder's task also starts with "staff:", so it has to be excluded by name.
  if (tool::IsStaffName(name)) return s.TaskID.starts_with("staff:") && s.TaskID != "staff:builder";
  if (deviceTool(name)) return !s.BrowserDisabled;
  // Names that no rule above mentions are visible, so a new tool that needs limits must get its
  // own rule before this line.
  return true;
}

// The order of the checks is the rule: the first family that matches a name decides, and later
// checks are not consulted. Moving the terminal check up, for example, would show chat-only names
// with a "db_" prefix to terminals.
bool toolVisible(std::string_view name, const tool::Scope& s) {
  const bool chat = tool::ProjectChat(s);
  if (name == "marketing") return chat && !s.Marketing && s.Role.empty();
  if (tool::IsChatName(name)) return chat;
  // Without this line a marketing name would fall through to runToolVisible and be shown to
  // ordinary runs by its final return.
  if (marketingTool(name)) return s.Marketing && !s.Terminal;
  // Terminals stop here, so RepoRead, PlanID and the other run rules have no effect on them.
  if (s.Terminal) return terminalTool(name);
  return runToolVisible(name, s);
}

// An empty result means the call acts for no staff agent, and CallTool then leaves the context as
// it came. The builder gives an empty result even when its scope carries a WorkerID.
std::string staffAgent(const tool::Scope& s) {
  if (s.TaskID.starts_with("staff:") && s.TaskID != "staff:builder") return s.WorkerID;
  return "";
}

ToolMap registry() {
  ToolMap m;
  for (const tool::Definition* d : {&tool::SaveMemory(), &tool::SearchMemory(), &tool::SearchHistory(),
                                    &tool::ReadHistory(), &tool::AskTeammate(), &tool::ProposeRoutine(),
                                    &tool::ProposeAgent(),
                                    &tool::SendMessage(),
                                    &tool::APICall(),
                                    &tool::AppendRow(),
                                    &teamtools::Definition(),
                                    &plugintools::Definition(),
                                    &stafftools::Definition(),
                                    &uitools::Open(), &uitools::Run(), &uitools::Read(),
                                    &repo::Read(),
                                    &repo::List(),
                                    &apitools::Run(), &testtools::Definition(), &flows::CheatSheet(), &flows::Validate(),
                                    &flows::Run(), &flows::Judge(), &dbtools::Connections(),
                                    &dbtools::Query(), &dbtools::Tables(), &vaulttools::Definition(),
                                    &browser::read::Tabs(), &browser::read::Snapshot(), &browser::read::Screenshot(),
                                    &browser::read::Console(), &browser::read::Wait(), &browser::write::Click(),
                                    &browser::write::Navigate(), &browser::write::Open(), &browser::write::Press(),
                                    &browser::write::Select(), &browser::write::Type(),
                                    &browser::write::Viewport()}) {
    // emplace keeps the first entry for a name, so a second definition with the same name would be
    // dropped without a sign. The map holds its own copy of each definition.
    m.emplace(d->Name, *d);
  }
  return m;
}

// ---- the endpoint's registry steps ----

tool::Call Server::toolCall(const Scope& scope) const {
  tool::Call c;
  c.Activity = opts_.Activity;
  c.Actions = opts_.Actions;
  c.UserSaver = opts_.UserSaver;
  c.Saver = opts_.Saver;
  c.Teammates = opts_.Teammates;
  c.Scope = scope;
  c.Memory = mem_;
  c.Permissions = opts_.Permissions;
  c.Projects = opts_.Projects;
  c.Staff = opts_.Staff;
  c.Builder = opts_.Builder;
  c.StaffReader = opts_.StaffReader;
  c.StaffWriter = opts_.StaffWriter;
  c.RoutineWriter = opts_.RoutineWriter;
  c.AgentDrafts = opts_.AgentDrafts;
  c.TeamReader = opts_.TeamReader;
  c.TeamRoster = opts_.TeamRoster;
  c.TeamWriter = opts_.TeamWriter;
  c.UI = opts_.UI;
  c.PluginReader = opts_.PluginReader;
  c.PluginWriter = opts_.PluginWriter;
  c.MCPSelection = opts_.MCPSelection;
  c.SkillSelection = opts_.SkillSelection;
  c.HTTP = opts_.HTTP;
  c.APIHistory = opts_.APIHistory;
  c.Databases = opts_.Databases;
  c.Vault = opts_.Vault;
  c.VaultResolver = opts_.VaultResolver;
  c.Flows = opts_.Flows;
  return c;
}

std::string Server::ListTools(const Scope& scope) const {
  // The map is ordered by name (byte order), so the list comes out sorted.
  std::string out = "{\"tools\":[";
  bool first = true;
  for (const auto& [name, e] : tools_) {
    // The comma is written after this check, so a hidden first tool leaves no stray separator, and
    // a scope that sees nothing gets {"tools":[]}.
    if (!toolVisible(name, scope)) continue;
    if (!first) out += ',';
    first = false;
    // This condition must stay the same as the one that picks def in CallTool; otherwise a caller
    // would be shown one schema and have its arguments read by the other form's handler.
    out += (name == "save_memory" && !scope.Terminal) ? userSave_.encoded : e.encoded;
  }
  out += "]}";
  return out;
}

namespace {

// Cancels the call when its run ends, from the thread that ends the run;
// the call's end takes the request back.
class RunEndWatcher {
 public:
  // The signal pointer must not be null. done_ is declared before id_ because members are built in
  // declaration order and id_ is obtained through done_.
  RunEndWatcher(std::shared_ptr<const runs::DoneSignal> done, std::function<void()> cancel)
      : done_(std::move(done)), id_(done_->OnFire(std::move(cancel))) {}
  ~RunEndWatcher() { done_->Forget(id_); }
  // A copy would make two destructors give back the same id.
  RunEndWatcher(const RunEndWatcher&) = delete;
  RunEndWatcher& operator=(const RunEndWatcher&) = delete;

 private:
  // Shared ownership keeps the signal alive until the destructor has called Forget on it.
  std::shared_ptr<const runs::DoneSignal> done_;
  std::uint64_t id_;
};

}  // namespace

std::expected<tool::Result, RpcError> Server::CallTool(const Context& ctx, std::optional<std::string_view> params,
                                                       const Scope& scope, std::chrono::milliseconds limit) const {
  const RpcError invalid{-32602, "invalid arguments"};
  if (!params) return std::unexpected(invalid);
  std::optional<std::string_view> name_raw, args_raw;
  if (!rpc::read_members(*params, {{"name", &name_raw}, {"arguments", &args_raw}})) return std::unexpected(invalid);
  auto name = rpc::string_member(name_raw);
  if (!name) return std::unexpected(invalid);

  auto found = tools_.find(*name);
  // A hidden tool gets the same answer as one that does not exist, so the caller cannot learn of
  // it this way.
  if (found == tools_.end() || !toolVisible(*name, scope)) return std::unexpected(RpcError{-32602, "unknown tool"});

  Context call_ctx = ctx;
  if (auto staff = staffAgent(scope); !staff.empty()) call_ctx = store::WithStaffAgent(call_ctx, std::move(staff));
  // The bounded context ends at the earliest of the caller's own end, the limit, or a call to
  // cancel.
  auto [bounded, cancel] = call_ctx.with_timeout(limit).with_cancel();
  std::optional<RunEndWatcher> watch;
  // A scope without a Done signal has no run end to watch, and the call is then bounded by its
  // context and limit.
  if (scope.Done) watch.emplace(scope.Done, cancel);

  const tool::Definition& def = (*name == "save_memory" && !scope.Terminal) ? userSave_.def : found->second.def;
  tool::Call call = toolCall(scope);

  if (name->starts_with("browser_")) {
    // The browser is obtained before the handler runs, and failure to get one is returned as an
    // error result rather than a protocol error.
    if (!opts_.Browser) return browser::Result(call, fail(Error("browser_chrome_missing")));
    auto b = opts_.Browser(bounded, scope);
    if (!b) return browser::Result(call, fail(b.error()));
    call.Browser = std::move(*b);
  }

  std::string_view args = args_raw.value_or("");
  // Absent arguments become an empty object here. A JSON null arrives as the text "null", which is
  // not empty, and goes to the handler unchanged.
  if (args.empty()) args = "{}";

  morvalix::Result<tool::Result> out = fail(Error("store_unavailable"));
  try {
    out = def.Handle(bounded, call, args);
  } catch (const std::exception& e) {
    // A fault inside a service must not take the server down with it.
    log::error("mcp tool failed", {{"tool", *name}, {"err", e.what()}});
    out = fail(Error("store_unavailable"));
  } catch (...) {
    log::error("mcp tool failed", {{"tool", *name}, {"err", "unknown exception"}});
    out = fail(Error("store_unavailable"));
  }
  // Read this before cancel() runs: cancelling ends the context, and every failed call would then
  // look as if it had been cut short.
  const bool cut = bounded.done();
  cancel();
  // Tested before the cancellation rule, so bad arguments stay a protocol error even if the
  // deadline passed meanwhile.
  if (!out && out.error().is(tool::ErrInvalid)) return std::unexpected(invalid);
  // A call cut short by its deadline, its run's end or the client's going
  // reads as cancelled, whatever error the service made of it.
  if (!out && cut && !out.error().is(ErrCanceled) && !out.error().is(ErrDeadlineExceeded)) {
    out = fail(out.error().also(ErrCanceled));
  }
  return browser::Result(call, std::move(out));
}

}  // namespace morvalix::mcp
