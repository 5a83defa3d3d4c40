/*
 * Reports tool calls that ran in a "full" access run without a permission request, as if each had
 * been asked for and allowed. observe must see the run's events in order: the start supplies the
 * name, updates supply the arguments, and the completion decides whether an approval is due.
 * started_ holds the calls in progress, and handled_ the ids that need no further report.
 */
#include "apps/runner/src/providers/claude/approvals.h"

#include "apps/runner/src/providers/claude/scope.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::claude {

contract::Event approved(const contract::PermissionRequired& request) {
  return contract::make_event(
      contract::PermissionResolved{request.request_id, contract::Decision::allow, contract::ResolvedBy::auto_, request});
}

std::string detail(const json::Value& args) {
  std::string out;
  if (args.is_object() && args.contains("command") && args["command"].is_string()) {
    out = args["command"].get<std::string>();
  } else if (args.is_object() && args.contains("file_path") && args["file_path"].is_string()) {
    out = args["file_path"].get<std::string>();
  }
  // The cut is made between characters, not bytes, so a multi-byte character is not split. A
  // decode that reports no length still advances one byte, which keeps the loop moving.
  std::size_t i = 0;
  for (std::size_t k = 0; k < kDetailChars && i < out.size(); ++k) {
    auto r = text::decode_rune(out, i);
    i += static_cast<std::size_t>(r.len > 0 ? r.len : 1);
  }
  out.resize(i);
  return out;
}

void AutoApprovals::handled(std::optional<std::string> tool_call_id) {
  if (tool_call_id) handled_.insert(std::move(*tool_call_id));
}

std::optional<contract::Event> AutoApprovals::observe(const contract::Event& e, const contract::RunStart& run) {
  if (run.access != contract::Access::full) return std::nullopt;
  if (e.type == "tool.started") {
    if (auto s = contract::read_tool_started(e.payload)) started_.try_emplace(s->tool_call_id, s->name, json::Value());
  } else if (e.type == "tool.updated") {
    auto u = contract::read_tool_updated(e.payload);
    if (!u || !u->args) return std::nullopt;
    // Each update replaces the arguments, so the last ones before completion are judged and shown.
    // An update for an id with no recorded start is ignored.
    if (auto it = started_.find(u->tool_call_id); it != started_.end()) it->second.second = json::Value(*u->args);
  } else if (e.type == "permission.required") {
    auto p = contract::read_permission_required(e.payload);
    // This call went through a real permission request, so its completion must not produce a
    // second approval.
    if (p) handled(p->tool_call_id);
  } else if (e.type == "tool.completed") {
    auto c = contract::read_tool_completed(e.payload);
    if (!c) return std::nullopt;
    // A failed call counts only when a command actually ran.
    if (c->status == contract::ToolStatus::error && !(c->shell && c->shell->exit_code)) return std::nullopt;
    auto it = started_.find(c->tool_call_id);
    if (it == started_.end()) return std::nullopt;
    auto [name, args] = std::move(it->second);
    started_.erase(it);
    if (handled_.contains(c->tool_call_id)) return std::nullopt;
    const json::Value request = {{"tool_name", name}, {"input", args}};
    // The call is put in the shape of a permission request and judged by the full-access rule; one
    // the rule would not have allowed gets no approval event.
    if (!full_access(run, request)) return std::nullopt;
    handled_.insert(c->tool_call_id);
    contract::PermissionRequired r;
    // The prefix keeps these made-up ids apart from the tool's own: call "t1" becomes "native:t1".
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

}  // namespace morvalix::runner::providers::claude
