#include "server/internal/mcp/chatops/chatops.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "common/jsonread/parse.h"
#include "common/text/text.h"
#include "server/internal/activity/activity.h"
#include "server/internal/apitool/apitool.h"
#include "server/internal/dbtool/dbtool.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/plans/errors.h"
#include "server/internal/plans/planspec/planspec.h"
#include "server/internal/projects/projects.h"
#include "server/internal/runs/errors.h"
#include "server/internal/runs/permissions.h"
#include "server/internal/staff/errors.h"
#include "server/internal/store/chatstore/store.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/pluginstore/store.h"
#include "server/internal/plugins/plugins.h"
#include "server/internal/store/staff_context.h"
#include "server/internal/store/staffstore/store.h"
#include "server/internal/userselect/userselect.h"
#include "server/internal/work/errors.h"
#include "server/internal/work/gitops/errors.h"

namespace morvalix::mcp::chatops {

namespace {

struct CodeRow {
  const Sentinel* err;
  std::string_view code;
};

// Errors of the plugin and selection services, tried before the typed
// errors of the work engine and the plan service.
const CodeRow kDomainCodes[] = {
    {&plugins::ErrInvalid, "invalid_request"},
    {&userselect::ErrInvalid, "invalid_request"},
    {&store::pluginstore::ErrNotFound, "plugin_not_found"},
    {&store::pluginstore::ErrConflict, "plugin_binding_exists"},
    {&plugins::ErrSecret, "plugin_secret_unavailable"},
    {&plugins::catalog::ErrUnauthorized, "plugin_token_rejected"},
    {&plugins::catalog::ErrUnavailable, "plugin_service_unavailable"},
};

// The package table, in order: the first row an error is (or wraps) wins.
const CodeRow kCodes[] = {
    {&runs::ErrActionDenied, "action_denied"},
    {&runs::ErrRunNotActive, "action_denied"},
    {&ErrCanceled, "action_denied"},
    {&ErrDeadlineExceeded, "action_denied"},
    {&tool::ErrInvalid, "invalid_request"},
    {&staff::ErrInvalid, "invalid_request"},
    {&plans::ErrInvalid, "invalid_request"},
    {&store::staffstore::ErrNotFound, "staff_not_found"},
    {&staff::ErrBusy, "staff_busy"},
    {&staff::ErrSecretUnavailable, "staff_secret_unavailable"},
    {&store::ErrPlanNotFound, "plan_not_found"},
    {&store::ErrPlanActive, "plan_active"},
    {&work::ErrFollowupRequired, "followup_required"},
    {&plans::ErrPlanState, "plan_state"},
    {&plans::ErrThreadEmpty, "thread_empty"},
    {&work::gitops::ErrNotGit, "not_git_repo"},
    {&store::ErrThreadKind, "thread_kind"},
    {&store::ErrThreadNotFound, "thread_not_found"},
    {&store::ErrProjectNotFound, "project_not_found"},
    {&store::ErrProjectLocked, "project_locked"},
    {&store::ErrTeamNotFound, "team_not_found"},
    // A template the tool cannot find was named in its arguments.
    {&store::ErrTemplateNotFound, "invalid_request"},
    {&runs::ErrThreadArchived, "thread_archived"},
    {&runs::ErrThreadBusy, "run_busy"},
    {&runs::ErrRunnerUnavailable, "runner_unavailable"},
    {&runs::ErrProjectMissing, "project_missing"},
    {&runs::ErrCapacity, "capacity_exhausted"},
    {&runs::ErrUpdateRequired, "update_required"},
    // The activity feed's refusals keep their own texts as codes.
    {&activity::ErrKind, "activity_kind_invalid"},
    {&activity::ErrScope, "activity_scope_invalid"},
    {&store::chatstore::ErrOriginInvalid, "activity_origin_invalid"},
};

template <std::size_t N>
std::optional<std::string_view> lookup(const CodeRow (&rows)[N], const Error& err) {
  for (const auto& row : rows) {
    if (err.is(*row.err)) return row.code;
  }
  return std::nullopt;
}

// A URL whose authority carries a user name and a password, up to the next
// blank, double quote or angle bracket.
const RE2& credential_url() {
  static const RE2 re(R"((?i)[a-z][a-z0-9+.\-]*://[^\s"<>]+:[^\s"<>]+@[^\s"<>]+)");
  return re;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sensitive(std::string_view key) {
  const std::string k = lower(key);
  if (k == "settings" || k == "dsn") return true;
  for (std::string_view part : {"password", "token", "secret", "credential"}) {
    if (k.find(part) != std::string::npos) return true;
  }
  return false;
}

void scrub(json::Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      if (sensitive(it.key())) {
        it = v.erase(it);
      } else {
        scrub(*it);
        ++it;
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) scrub(e);
  } else if (v.is_string()) {
    std::string s = memory::safety::Redact(v.get_ref<const std::string&>());
    RE2::GlobalReplace(&s, credential_url(), "[REDACTED]");
    v = std::move(s);
  }
}

// Members of the change or record as their values, names folded; a name
// twice is refused rather than letting one spelling silently win.
morvalix::Result<json::Ordered> folded(const json::Ordered& obj) {
  json::Ordered out = json::Ordered::object();
  for (const auto& [key, value] : obj.items()) {
    std::string name = lower(key);
    if (out.contains(name)) return fail(Error(tool::ErrInvalid).wrap("member " + text::quote(key) + " repeated"));
    out[name] = value;
  }
  return out;
}

// Only blanks may surround the value; anything else is trailing data.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

namespace detail {
json::Value generic(std::string_view encoded) {
  auto v = jsonread::parse(encoded);
  if (!v) return nullptr;
  return json::Value(*v);
}
}  // namespace detail

json::Value Safe(const json::Value& v) {
  json::Value out = v;
  scrub(out);
  return out;
}

json::Value Safe(const json::Ordered& v) { return Safe(json::Value(v)); }

json::Value Changes(const json::Value& before, const json::Value& after) {
  json::Value out = json::Value::object();
  if (!after.is_object()) return out;
  const json::Value none = json::Value::object();
  const json::Value& old = before.is_object() ? before : none;
  for (const auto& [key, value] : after.items()) {
    auto it = old.find(key);
    const json::Value was = it == old.end() ? json::Value(nullptr) : *it;
    if (was != value) out[key] = json::Value{{"before", was}, {"after", value}};
  }
  return out;
}

morvalix::Result<void> Approve(const Context& ctx, const tool::Call& call, std::string_view tool_name,
                     const json::Value& detail) {
  if (!call.Actions || call.Scope.RunID.empty() || !tool::ProjectChat(call.Scope) || ctx.done()) {
    return fail(runs::ErrActionDenied);
  }
  const json::Value card = Safe(detail);
  auto kind = card.is_object() ? card.find("kind") : card.end();
  if (!card.is_object() || kind == card.end() || !kind->is_string()) return fail("approve: detail without a kind");
  std::string summary = kind->get<std::string>();
  if (auto name = card.find("name"); name != card.end() && name->is_string()) summary += ": " + name->get<std::string>();
  if (auto r = call.Actions->RequestAction(ctx, call.Scope.RunID, std::string(tool_name), summary, json::Ordered(card));
      !r) {
    return r;
  }
  // An answer that raced the end of the call must not start a write the
  // caller can no longer report.
  if (ctx.done()) return fail(runs::ErrActionDenied);
  return {};
}

morvalix::Result<void> Record(const Context& ctx, const tool::Call& call, std::string_view kind, std::string_view ref,
                    const std::optional<Error>& action_err) {
  if (action_err) return fail(*action_err);
  if (!call.Activity || !tool::ProjectChat(call.Scope)) return {};
  activity::model::Record rec;
  rec.ThreadID = call.Scope.ThreadID;
  rec.ProjectID = call.Scope.ProjectID;
  rec.Kind = std::string(kind);
  rec.Ref = std::string(ref);
  // Free of the call's cancellation and deadline, so a call being cut off
  // still leaves the row of the work it did. The staff agent is the one
  // request value the stores read.
  Context detached;
  if (auto staff = store::StaffAgent(ctx); !staff.empty()) detached = store::WithStaffAgent(detached, staff);
  return call.Activity->Record(detached, rec);
}

std::string Code(const Error& err) {
  // The database and request tools' typed errors carry their own codes and
  // win over any sentinel they wrap; the history tools' join here with their
  // packages.
  if (const auto* d = dbtool::as_error(err)) return d->Code;
  if (auto a = apitool::as_error(err); a.code != apitool::ErrInternal.text || err.is(apitool::ErrInternal)) {
    return a.code;
  }
  if (auto code = lookup(kDomainCodes, err)) return std::string(*code);
  if (const auto* m = err.detail<work::MergeError>()) return m->code;
  if (const auto* a = err.detail<plans::planspec::AssignmentError>(); a && !a->reasons.empty()) {
    return a->reasons.front().code;
  }
  if (err.detail<plans::TeamInvalid>()) return "team_invalid";
  if (auto code = lookup(kCodes, err)) return std::string(*code);
  if (store::db::DB::IsUnavailable(err)) return "db_unavailable";
  return "store_unavailable";
}

tool::Result Result(const json::Value& value, const std::optional<Error>& err) {
  tool::Result r;
  if (err) {
    r.Content.push_back(tool::Content{"text", json::encode(json::Value{{"code", Code(*err)}}), "", ""});
    r.IsError = true;
    return r;
  }
  r.Content.push_back(tool::Content{"text", json::encode(Safe(value)), "", ""});
  return r;
}

tool::Result Result(const Error& err) { return Result(nullptr, err); }

morvalix::Result<store::Project> Project(const Context& ctx, const tool::Call& call) {
  if (!call.Projects || call.Scope.ProjectID.empty()) return fail(store::ErrProjectNotFound);
  auto list = call.Projects->Projects(ctx);
  if (!list) return fail(list.error());
  for (const auto& p : *list) {
    if (p.kind == "drafts" || p.id != call.Scope.ProjectID) continue;
    if (projects::Missing(p.path)) return fail(runs::ErrProjectMissing);
    return p;
  }
  return fail(store::ErrProjectNotFound);
}

morvalix::Result<json::Ordered> argumentObject(std::string_view raw) {
  if (blank(raw) || text::trim_space(raw) == "null") return fail(Error(tool::ErrInvalid).wrap("no arguments"));
  auto first = jsonread::parse_prefix(raw);
  if (!first) return fail(Error(tool::ErrInvalid).wrap(first.error().message()));
  if (!blank(raw.substr(first->consumed))) return fail(Error(tool::ErrInvalid).wrap("data after the arguments"));
  if (!first->value.is_object()) return fail(Error(tool::ErrInvalid).wrap("arguments are not an object"));
  return folded(first->value);
}

morvalix::Result<json::Ordered> patchObject(std::string_view old_json, std::string_view change) {
  auto delta = argumentObject(change);
  if (!delta) return fail(delta.error());
  if (delta->empty()) return fail(Error(tool::ErrInvalid).wrap("empty change"));
  auto old = jsonread::parse(old_json);
  if (!old || !old->is_object()) return fail(Error(tool::ErrInvalid).wrap("record is not an object"));
  auto merged = folded(*old);
  if (!merged) return fail(merged.error());
  for (const auto& [key, value] : delta->items()) (*merged)[key] = value;
  return merged;
}

}  // namespace morvalix::mcp::chatops
