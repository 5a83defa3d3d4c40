// Role runs: plans, the work engine, design, store listing and staff agents
// start an agent with a role in an agent thread. A role start is resolved
// and prepared without the registry lock, reserved (capacity and the
// worker's slot on the thread), claimed in the store, accepted and handed to
// the runner relay. Once claimed, every failure ends the run visibly, so its
// end reaches the role-end chain like any other.
#include <algorithm>
#include <memory>

#include "common/contract/commands.h"
#include "server/internal/runs/roles/roles.h"
#include "server/internal/runs/service.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::runs {
namespace {

// A role run has no request id from a client, so its row gets this prefix plus the run id: run
// "r7" is stored under "role:r7".
constexpr std::string_view kRoleClaimPrefix = "role:";
// Appended to the role to label the browser session: "qa" becomes "qa tests".
constexpr std::string_view kBrowserLabelSuffix = " tests";

// Workers whose approve level runs in the worker's own mode.
bool worker_role(std::string_view role) { return role == "developer" || role == "custom" || role == "qa"; }

// With all set, names keeps its default and any names in the source are dropped. A list is copied
// only when the selection is limited to it.
contract::ToolSelection to_selection(const roles::Selection& s) {
  contract::ToolSelection out;
  if (!s.all) out.names = s.names;
  return out;
}

contract::RoleTools to_role_tools(const roles::Tools& t) {
  contract::RoleTools out;
  out.builtin = t.builtin;
  out.mcp = to_selection(t.mcp);
  out.skills = to_selection(t.skills);
  return out;
}


}  // namespace

// The order matters: lookups and checks that can fail come before reserve, so their early returns
// have nothing to undo. After reserve the run holds its slot, so a failure has to go through
// abandon or finish, which dispatchRole takes care of. Do not add a plain error return between the
// two.
StartOutcome Service::StartRole(const Context& ctx, RoleStart req) {
  auto target = this->target(ctx, req.ThreadID, store::kThreadAgent);
  if (!target) return {"", fail(target.error())};
  // Also writes the user instructions and the project prompt into req, so it must run before req
  // is copied into the command.
  auto profile = projectProfile(ctx, target->project_id, req);
  if (!profile) return {"", fail(profile.error())};
  // Replaces the access the caller gave, so it has to come before the access is parsed below.
  if (req.Worker) applyProfile(req, target->access);

  // What the runner would refuse is refused here, before anything is recorded.
  auto env = contract::RunEnv::check(req.Env);
  if (!env) return {"", fail(env.error().wrap("role run env"))};
  std::optional<contract::Access> access;
  // An empty access is allowed and leaves the command's field unset; only a non-empty unknown
  // value is refused.
  if (!req.Access.empty()) {
    auto a = contract::parse_access(req.Access);
    if (!a) return {"", fail(a.error().wrap("role run access"))};
    access = *a;
  }
  auto role_name = contract::parse_role_name(req.Role);
  if (!role_name) return {"", fail(role_name.error().wrap("role run role"))};

  auto files = roleAttachments(ctx, req);
  if (!files) return {"", fail(files.error())};
  if (!req.HistoryRefs.empty()) {
    if (auto h = roleHistory(ctx, *files, req, *target); !h) return {"", fail(h.error())};
  }
  auto session = roleSession(ctx, req);
  if (!session) return {"", fail(session.error())};
  auto selections = userSelections(ctx, req.Provider);
  if (!selections) return {"", fail(selections.error())};

  // Carries the fields a role start shares with a chat start; the role request itself goes to
  // reserve by pointer.
  StartRequest as_start;
  as_start.ThreadID = req.ThreadID;
  as_start.Provider = req.Provider;
  as_start.Model = req.Model;
  as_start.Effort = req.Effort;
  as_start.Text = req.Text;
  auto reserved = reserve(as_start, *target, &req);
  if (!reserved) return {"", fail(reserved.error())};
  const std::shared_ptr<Run> r = *reserved;

  contract::RunStart cmd;
  cmd.env = std::move(*env);
  cmd.run_id = r->id;
  cmd.thread_id = req.ThreadID;
  cmd.project_id = target->project_id;
  cmd.provider = req.Provider;
  if (!req.Model.empty()) cmd.model = req.Model;
  if (!req.Effort.empty()) cmd.effort = req.Effort;
  cmd.text = req.Text;
  if (!session->empty()) cmd.provider_session_id = *session;
  // The request's own directory wins over the path of the thread's target. If both are empty the
  // command names no directory.
  const std::string cwd = req.Cwd.empty() ? target->path : req.Cwd;
  if (!cwd.empty()) cmd.cwd = cwd;
  cmd.access = access;
  cmd.user_mcp_disabled = selections->mcp;
  cmd.user_skills_disabled = selections->skills;
  cmd.role = contract::RunRole{*role_name, req.Instructions};
  // Tools and write scope are sent only for a start that has a worker.
  if (req.Worker) {
    if (req.Worker->tools) cmd.role_tools = to_role_tools(*req.Worker->tools);
    cmd.write_scope = req.WriteScope;
  }

  contract::RunAccepted accepted;
  accepted.capture_summary = req.CaptureSummary;
  accepted.user_messages = req.UserMessages;
  accepted.user_skills_disabled = selections->skills;
  accepted.user_mcp_disabled = selections->mcp;
  accepted.text = req.Text;
  accepted.provider = req.Provider;
  if (!req.Model.empty()) accepted.model = req.Model;
  if (!req.Effort.empty()) accepted.effort = req.Effort;
  accepted.actor_role = req.Role;
  accepted.worker_id = req.WorkerID;
  accepted.plan_id = req.PlanID;

  // Fills in the last parts of both structures. dispatchRole encodes them, so a change made after
  // that call would reach neither the runner nor the record.
  roleContext(ctx, r, cmd, accepted, req);
  attachRole(*files, cmd, accepted);
  return dispatchRole(ctx, r, cmd, accepted, req, *profile);
}

// Fails only when the lookup itself fails. A missing, unversioned or unsuitable profile gives an
// empty optional, and the run starts without one.
Result<std::optional<RoleProfile>> Service::projectProfile(const Context& ctx, const std::string& project_id,
                                                           RoleStart& req) {
  // Done before the early returns, so a worker's own instructions apply even when no profile is
  // found.
  if (req.Worker && !req.Worker->instructions.empty()) req.UserInstructions = req.Worker->instructions;
  if (!opts_.Profiles || req.WorkerID.empty()) return std::optional<RoleProfile>{};
  auto found = opts_.Profiles->ProjectProfile(ctx, project_id, req.WorkerID);
  if (!found) return fail(found.error().wrap("project profile"));
  if (!*found) return std::optional<RoleProfile>{};
  const RoleProfile& p = **found;
  // A consult borrows the profile of the worker it speaks for.
  const bool fits = p.role == req.Role || (req.Role == "consult" && req.Worker && p.role == req.Worker->role);
  if (p.prompt.version == 0 || !fits) return std::optional<RoleProfile>{};
  req.ProjectProfile = p.prompt;
  return *found;
}

// Needs req.Worker to be set. Defaults runs first because the worker's permission and role are
// read right after it.
void Service::applyProfile(RoleStart& req, const std::string& thread_access) {
  auto& w = *req.Worker;
  w.Defaults();
  req.Access = roles::Profile(thread_access, w.permission, worker_role(w.role));
  if (req.Role == "lead") req.Instructions += "\nThread permission mode: " + thread_access + ".";
}

// An empty string means a new session, and the caller then leaves the session id out of the
// command. The key includes provider and task, so a session is looked up for that exact
// combination.
Result<std::string> Service::roleSession(const Context& ctx, const RoleStart& req) {
  if (req.Fresh || !opts_.Roles) return std::string();
  auto s = opts_.Roles->AgentSession(ctx, AgentSessionKey{req.ThreadID, req.WorkerID, req.Provider, req.TaskID});
  if (!s) return fail(s.error().wrap("role session"));
  return std::move(*s);
}

store::Run Service::roleClaim(const Run& r, const RoleStart& req, const std::optional<RoleProfile>& profile) {
  store::Run row;
  row.id = r.id;
  row.thread_id = r.threadID;
  row.client_request_id = std::string(kRoleClaimPrefix) + r.id;
  row.provider = r.provider;
  row.actor_role = req.Role;
  row.plan_id = req.PlanID;
  row.task_id = req.TaskID;
  if (profile) {
    row.project_profile_version = static_cast<std::int64_t>(profile->prompt.version);
    // The version is stored in any case, the profile body only when there is one.
    if (!profile->json.empty()) row.project_profile = store::RawJSON{profile->json};
  }
  return row;
}

// Runs inside the accept callback and must use the context it is given there, so that its writes
// commit with the acceptance. An error from either step is returned to stop that commit.
Result<void> Service::claimRole(const Context& ctx, const std::shared_ptr<Run>& r, const RoleStart& req,
                                const std::optional<RoleProfile>& profile) {
  // The claim's own answer adds nothing: "role:" and a fresh run id never repeat.
  auto claimed = opts_.Store->ClaimRun(ctx, roleClaim(*r, req, profile));
  if (!claimed) return fail(claimed.error().wrap("claim role run"));
  if (!req.AttachmentIDs.empty()) {
    if (auto sent = opts_.Store->MarkSent(ctx, req.AttachmentIDs, r->id); !sent) return fail(sent.error());
  }
  return {};
}

void Service::roleContext(const Context& ctx, const std::shared_ptr<Run>& r, contract::RunStart& cmd,
                          contract::RunAccepted& accepted, const RoleStart& req) {
  // A run limited to local files reaches nothing outside them: no browser,
  // no MCP endpoint, no plugins.
  if (!req.LocalFilesOnly && opts_.Browser && !r->browserDisabled) {
    cmd.browser =
        opts_.Browser->StartSession(r->id, r->projectID, r->threadID, req.Role + std::string(kBrowserLabelSuffix));
  }
  cmd.user_instructions = req.UserInstructions;
  if (req.ProjectProfile) {
    cmd.project_profile = req.ProjectProfile;
    accepted.project_profile_version = static_cast<std::int64_t>(req.ProjectProfile->version);
  }
  if (!req.Context.empty()) cmd.context = req.Context;
  if (!req.Memory.text.empty()) cmd.memory = req.Memory.text;
  // Labels alone are enough to record the manifest, even when there is no memory text to send.
  if (!req.Memory.text.empty() || !req.Memory.manifest.labels.empty()) accepted.memory = req.Memory.manifest;
  // What is set above also applies to a run limited to local files. Anything that reaches outside
  // belongs below this return.
  if (req.LocalFilesOnly) return;
  if (!opts_.MCPURL.empty()) cmd.mcp = contract::McpAccess{opts_.MCPURL, r->token};
  if (opts_.Plugins) {
    auto plugins = opts_.Plugins->ForRun(ctx, r->projectID, req.Role);
    // Filters before the relay step, so the relay receives only plugins this role may use.
    std::erase_if(plugins, [&](const contract::RunPlugin& p) { return !roles::Allows(req.Plugins, p.name); });
    if (opts_.PluginRelay) plugins = opts_.PluginRelay(r->token, std::move(plugins));
    cmd.plugins = std::move(plugins);
  }
}

StartOutcome Service::dispatchRole(const Context& ctx, const std::shared_ptr<Run>& r, contract::RunStart& cmd,
                                   const contract::RunAccepted& accepted, const RoleStart& req,
                                   const std::optional<RoleProfile>& profile) {
  // Takes the command by reference and may still change it, so encoding has to come after it.
  auto ready = marketing(ctx, r, cmd);
  Result<std::string> command = ready ? contract::encode_command(std::make_unique<contract::RunStart>(cmd))
                                      : Result<std::string>(fail(ready.error()));
  if (!command) {
    // Nothing is on record yet, so the reservation is dropped and the caller gets an error without
    // a run id.
    abandon(r);
    return {"", fail(command.error())};
  }
  json::Writer w;
  contract::write(w, accepted, contract::Side::server);
  // The row, its attachments and runtime record commit with the acceptance:
  // a run on record always has its "run.accepted".
  auto recorded = accept(r, w.str(), [&](const Context& wctx) -> Result<void> {
    if (auto claimed = claimRole(wctx, r, req, profile); !claimed) return claimed;
    return saveRuntime(wctx, r);
  });
  if (!recorded) {
    abandon(r);
    return {"", fail(recorded.error())};
  }
  if (auto sent = opts_.Dispatcher->Dispatch(ctx, *command); !sent) {
    // The caller keeps the run id either way: the run's own end tells what happened.
    finish(r, "run.failed", EncodeFailure(Failure{std::string(kRunnerUnavailable), sent.error().message()}));
    return {r->id, {}};
  }
  // Reached only after the command was handed over; a failed dispatch returns before it.
  if (opts_.RoleStarted) opts_.RoleStarted();
  return {r->id, {}};
}

}  // namespace morvalix::runs
