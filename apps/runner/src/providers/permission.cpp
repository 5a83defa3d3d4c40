/*
 * Decides which tool calls of a full-access run are recorded as approved automatically.
 * AutoApprovals::observe is fed the run's events in order: a start stores the name, updates store
 * the arguments, and a completion takes the entry out and puts it through scoped. If that passes,
 * a request record is built with the text from detail and wrapped by approved. The started_ and
 * handled_ members link these steps by tool call id, so a skipped event changes the result.
 */
#include "apps/runner/src/providers/permission.h"

#include "apps/runner/src/providers/members.h"
#include "apps/runner/src/providers/role_tools.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::permission {

namespace {

using providers::at;

std::string first_chars(std::string s, std::size_t n) {
  // Cuts at an offset counted in characters rather than bytes, so a multi-byte character is not
  // split.
  s.resize(text::rune_offset(s, n));
  return s;
}

}  // namespace

contract::Event approved(const contract::PermissionRequired& request) {
  return contract::make_event(
      contract::PermissionResolved{request.request_id, contract::Decision::allow, contract::ResolvedBy::auto_, request});
}

// The first match wins: a string "command", then a string "file_path", then "changes". Arguments
// with none of these, null included, give an empty text.
std::string detail(const json::Value& args) {
  std::string out;
  if (const auto& c = at(args, "command"); c.is_string()) {
    out = c.get<std::string>();
  } else if (const auto& f = at(args, "file_path"); f.is_string()) {
    out = f.get<std::string>();
  } else if (auto paths = role_tools::change_paths(at(args, "changes"))) {
    out = text::join(*paths, "\n");
  }
  return first_chars(std::move(out), kDetailChars);
}

bool scoped(const contract::RunStart& run, std::string_view tool, const json::Value& args) {
  if (tool == "file_change") {
    if (!run.access || !run.selects_builtin("edit")) return false;
    auto paths = role_tools::change_paths(at(args, "changes"));
    // An empty list must be refused here, because the loop below would pass it without checking a
    // path.
    if (!paths || paths->empty()) return false;
    for (const auto& p : *paths) {
      if (!role_tools::in_scope(run, p)) return false;
    }
    return true;
  }
  if (tool == "command") {
    if (!run.access || !run.selects_builtin("bash")) return false;
    const auto& cwd = at(args, "cwd");
    // The command is judged by its working folder; a missing or non-string cwd counts as out of
    // scope.
    return cwd.is_string() && role_tools::in_worktree(run, cwd.get<std::string>());
  }
  // Other tools are wrapped in the request shape that full_access_claude reads.
  const json::Value request = {{"tool_name", std::string(tool)}, {"input", args}};
  return role_tools::full_access_claude(run, request);
}

void AutoApprovals::handled(std::optional<std::string> tool_call_id) {
  if (tool_call_id) handled_.insert(std::move(*tool_call_id));
}

std::optional<contract::Event> AutoApprovals::observe(const contract::Event& e, const contract::RunStart& run) {
  if (run.access != contract::Access::full) return std::nullopt;
  if (e.type == "tool.started") {
    // try_emplace keeps the first entry if a start is repeated. The arguments stay null until an
    // update brings some.
    if (auto s = contract::read_tool_started(e.payload)) started_.try_emplace(s->tool_call_id, s->name, json::Value());
  } else if (e.type == "tool.updated") {
    auto u = contract::read_tool_updated(e.payload);
    if (!u || !u->args) return std::nullopt;
    // Each update with arguments replaces the earlier ones, so the completion is judged by the
    // latest; an id that never started is ignored.
    if (auto it = started_.find(u->tool_call_id); it != started_.end()) it->second.second = json::Value(*u->args);
  } else if (e.type == "permission.required") {
    auto p = contract::read_permission_required(e.payload);
    if (p) handled(p->tool_call_id);
  } else if (e.type == "tool.completed") {
    auto c = contract::read_tool_completed(e.payload);
    if (!c) return std::nullopt;
    // A failed call counts only when a command actually ran.
    if (c->status == contract::ToolStatus::error && !(c->shell && c->shell->exit_code)) return std::nullopt;
    auto it = started_.find(c->tool_call_id);
    if (it == started_.end()) return std::nullopt;
    // The entry is moved out before the erase, which would otherwise destroy name and args while
    // they are still needed.
    auto [name, args] = std::move(it->second);
    started_.erase(it);
    if (handled_.contains(c->tool_call_id)) return std::nullopt;
    if (!scoped(run, name, args)) return std::nullopt;
    // Marks the id as done, so a later start and completion with the same id yields no second
    // event.
    handled_.insert(c->tool_call_id);
    contract::PermissionRequired r;
    // The request id is derived from the call: "c1" becomes "native:c1".
    r.request_id = "native:" + c->tool_call_id;
    r.summary = name;
    r.supported = false;
    r.tool_call_id = c->tool_call_id;
    r.tool = name;
    r.detail = detail(args);
    return approved(r);
  }
  return std::nullopt;
}

}  // namespace morvalix::runner::providers::permission
