// The agent's "session/request_permission": answered by rule (no access
// mode, full access, the product's read-only tools, scoped edits) or put
// before the user, the user's answer forwarded, open requests withdrawn on cancel.
#include "apps/runner/src/providers/acp/input.h"
#include "apps/runner/src/providers/acp/session.h"
#include "apps/runner/src/providers/members.h"
#include "apps/runner/src/providers/out.h"
#include "apps/runner/src/providers/role_tools.h"
#include "apps/runner/src/runlog/runlog.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::acp {

namespace asio = boost::asio;
using contract::Access;
using contract::Event;
using contract::Level;

namespace {

using providers::at;

// Names compared with what follows the server prefix of a tool name. A name added here is approved
// without asking the user in each access mode, though not in a run without one.
constexpr std::string_view kReadTools[] = {"repo_read",   "repo_list",    "store_get",      "design_get",
                                           "save_memory", "design_list",  "store_check",    "read_history",
                                           "search_memory", "search_history"};

// Also the answer when the agent's options hold nothing that fits the decision.
const json::Value kCancelled = {{"result", {{"outcome", {{"outcome", "cancelled"}}}}}};

// The text keys the pending request, so the number 7 becomes "7". The reply uses the original id
// kept in Waiting, because the agent matches it by its JSON value.
std::string id_text(const json::Value& id) { return id.is_string() ? id.get<std::string>() : json::encode(id, false); }

}  // namespace

// Paths in "locations" win. The raw input is consulted only when they give none, and then yields
// at most one path, from the first key in the list that holds a string.
std::vector<std::string> paths(const json::Value& call) {
  std::vector<std::string> out;
  if (const auto& locations = at(call, "locations"); locations.is_array()) {
    for (const auto& l : locations) {
      if (const auto& p = at(l, "path"); p.is_string()) out.push_back(p.get<std::string>());
    }
  }
  if (!out.empty()) return out;
  const auto& raw = at(call, "rawInput");
  for (std::string_view key : {"filePath", "filepath", "file_path", "path"}) {
    if (const auto& p = at(raw, key); p.is_string()) return {p.get<std::string>()};
  }
  return out;
}

// Looks through all options for the "once" kind before it tries "always", so an answer covers as
// little as the agent offers. With allow_always listed before allow_once, allowing still selects
// allow_once. A matching option without a string id ends the search as cancelled.
json::Value reply(const json::Value& options, bool allow) {
  if (!options.is_array()) return kCancelled;
  for (std::string_view kind : {allow ? "allow_once" : "reject_once", allow ? "allow_always" : "reject_always"}) {
    for (const auto& o : options) {
      if (at(o, "kind") != kind) continue;
      const auto& id = at(o, "optionId");
      if (!id.is_string()) return kCancelled;
      return {{"result", {{"outcome", {{"outcome", "selected"}, {"optionId", id}}}}}};
    }
  }
  return kCancelled;
}

// Relies on the mapper to bring the agents' spellings into one form: "mcp:halvorek/repo_read"
// leaves "repo_read", which is in the list. Tools of other servers fail on the prefix.
bool Session::mcp_read(const json::Value& call) const {
  if (!turn_.run.mcp) return false;
  const std::string name = mapper_.name(call);
  const std::string prefix = "mcp:" + std::string(kServerName) + "/";
  if (name.rfind(prefix, 0) != 0) return false;
  const std::string rest = name.substr(prefix.size());
  return std::find(std::begin(kReadTools), std::end(kReadTools), rest) != std::end(kReadTools);
}

// One path out of scope is enough to refuse, and so is a call that names no path, since there is
// nothing to check. Kinds such as "move" and "delete" do not count as edits here.
bool Session::scoped_edit(const json::Value& call) const {
  if (at(call, "kind") != "edit") return false;
  const auto ps = paths(call);
  if (ps.empty()) return false;
  for (const auto& p : ps) {
    if (!role_tools::in_scope(turn_.run, p)) return false;
  }
  return true;
}

contract::PermissionRequired Session::request(const json::Value& id, const json::Value& call) const {
  contract::PermissionRequired r;
  r.request_id = id_text(id);
  if (const auto& c = at(at(call, "rawInput"), "command"); c.is_string()) {
    r.detail = c.get<std::string>();
  } else if (auto ps = paths(call); !ps.empty()) {
    r.detail = text::join(ps, "\n");
  }
  // Set before the summary, whose last fallback reads it when the call has neither a title nor a
  // detail.
  r.tool = mapper_.name(call);
  if (const auto& t = at(call, "title"); t.is_string()) {
    r.summary = t.get<std::string>();
  } else {
    r.summary = r.detail ? *r.detail : *r.tool;
  }
  if (const auto& t = at(call, "toolCallId"); t.is_string()) r.tool_call_id = t.get<std::string>();
  r.supported = true;
  return r;
}

// The order of the checks matters: a missing mode is rejected before the read-only tools are
// considered, and only what no rule settles reaches the user.
asio::awaitable<void> Session::on_permission(const json::Value& id, const json::Value& params) {
  const auto& call = at(params, "toolCall");
  if (const auto& t = at(call, "toolCallId"); t.is_string()) approvals_.handled(t.get<std::string>());
  contract::PermissionRequired payload = request(id, call);
  json::Value options = at(params, "options");
  // A one-shot run counts as having no access, whatever mode it carries.
  const auto access = turn_.run.one_shot ? std::nullopt : turn_.run.access;
  if (!access) {
    json::Value rejected = reply(options, false);
    co_await rpc_.respond(id, std::move(rejected));
    // The request is reported with its end, so no card waits for an answer
    // that can never come.
    const std::string request_id = payload.request_id;
    Event asked = contract::make_event(payload);
    co_await emit(std::move(asked));
    Event resolved = contract::make_event(
        contract::PermissionResolved{request_id, contract::Decision::deny, contract::ResolvedBy::auto_, {}});
    co_await emit(std::move(resolved));
    co_return;
  }
  if (*access == Access::full || mcp_read(call)) {
    Event approved = permission::approved(payload);
    co_await emit(std::move(approved));
    json::Value allowed = reply(options, true);
    co_await rpc_.respond(id, std::move(allowed));
    co_return;
  }
  // Unlike the branch above, this one emits no permission event.
  if (*access == Access::edits && scoped_edit(call)) {
    json::Value allowed = reply(options, true);
    co_await rpc_.respond(id, std::move(allowed));
    co_return;
  }
  // Stored before the event goes out: emit can suspend, and an answer that arrives meanwhile must
  // find its entry.
  pending_.add(payload.request_id, Waiting{id, std::move(options)});
  Event asked = contract::make_event(payload);
  co_await emit(std::move(asked));
}

asio::awaitable<void> Session::answer(contract::PermissionRespond a) {
  auto w = pending_.take(a.request_id);
  if (!w) {
    runlog::line(turn_.provider + ": ignoring answer for unknown permission request " + a.request_id);
    co_return;
  }
  // Every decision other than allow is sent as a rejection.
  json::Value decided = reply(w->options, a.decision == contract::Decision::allow);
  if (!co_await rpc_.respond(w->id, std::move(decided))) {
    // The agent never got the answer: the question stays open until the run
    // ends, which settles it.
    Event undelivered = out::diagnostic(Level::warn, "permission_undelivered");
    co_await emit(std::move(undelivered));
    co_return;
  }
  Event resolved =
      contract::make_event(contract::PermissionResolved{a.request_id, a.decision, contract::ResolvedBy::user, {}});
  co_await emit(std::move(resolved));
}

// Settles both sides of each open question: cancel_all is given the emitter, then the agent's own
// requests are answered so that it does not keep waiting on them.
asio::awaitable<void> Session::cancel_pending() {
  auto waiting = co_await pending_.cancel_all(emitter_);
  for (auto& w : waiting) {
    // The constant is shared, so each reply moves from its own copy.
    json::Value cancelled = kCancelled;
    co_await rpc_.respond(w.id, std::move(cancelled));
  }
}

}  // namespace morvalix::runner::providers::acp
