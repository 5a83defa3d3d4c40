/*
 * Turns the plan records into JSON and reads the small stored records back. Writers build on one
 * another: a page writes its plans, and a plan writes its work, tasks, messages and revisions into
 * the same writer, while documents kept as text are compacted and passed through. The readers
 * share one path: null gives a zero record, any other kind than the expected one is refused, and
 * then get_all fills the members until the first error. A failed read returns the error without
 * the partly filled record.
 */
#include "server/internal/store/plan_types.h"

#include "common/contract/envelope.h"
#include "common/jsonread/parse.h"
#include "server/internal/store/json_members.h"

namespace morvalix::store {

// These copy and move every member, so a field added to Plan needs no change here. The noexcept on
// the moves lets a growing std::vector<Plan> move its elements instead of copying them.
Plan::Plan() = default;
Plan::Plan(const Plan&) = default;
Plan::Plan(Plan&&) noexcept = default;
Plan& Plan::operator=(const Plan&) = default;
Plan& Plan::operator=(Plan&&) noexcept = default;
Plan::~Plan() = default;

using members::opt_bool;
using members::opt_text;
using members::time_member;
namespace {

// A JSON text member: compacted, or `empty` when there is none. The columns
// only hold valid JSON; a text that does not parse (a record built in
// memory) is written as `empty` rather than breaking the reply.
void raw_member(json::Writer& w, std::string_view key, const std::string& text, std::string_view empty = "null") {
  // The key goes out first, and each path below then writes exactly one value for it. `empty` is
  // written raw, so it must itself be valid JSON.
  w.key(key);
  if (text.empty()) {
    w.raw(empty);
    return;
  }
  auto c = jsonread::compact(text);
  if (c) w.raw(*c);
  else w.raw(empty);
}



// An empty list comes out as []. Callers that want the member left out test for emptiness before
// the call.
void strings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}


template <class T>
void list_or_null(json::Writer& w, std::string_view key, const std::optional<std::vector<T>>& list) {
  // Null says the list was not loaded; a loaded list without elements is [].
  w.key(key);
  if (!list) {
    w.null();
    return;
  }
  w.begin_array();
  for (const auto& v : *list) write_json(w, v);
  w.end_array();
}

// ---- readers ----

Error kind_error(std::string_view record, std::string_view key, const json::Ordered& v, std::string_view want) {
  // For a text under "waiting" of an activity, the message ends in "into bool
  // WorkActivity.waiting".
  return Error("json: cannot decode " + std::string(v.type_name()) + " into " + std::string(want) + " " +
               std::string(record) + "." + std::string(key));
}

// Null is refused here too, so a reader has to deal with null before it calls this.
Result<void> need_object(const json::Ordered& v, std::string_view record) {
  if (v.is_object()) return {};
  return fail(Error("json: cannot decode " + std::string(v.type_name()) + " into " + std::string(record)));
}

// Each getter leaves `out` alone when the member is absent or null.
Result<void> get(const json::Ordered& o, std::string_view record, const char* key, std::string& out) {
  // The object is const, so a key is looked up only after contains has found it.
  if (!o.contains(key) || o[key].is_null()) return {};
  if (!o[key].is_string()) return fail(kind_error(record, key, o[key], "string"));
  out = o[key].get<std::string>();
  return {};
}

Result<void> get(const json::Ordered& o, std::string_view record, const char* key, bool& out) {
  if (!o.contains(key) || o[key].is_null()) return {};
  if (!o[key].is_boolean()) return fail(kind_error(record, key, o[key], "bool"));
  out = o[key].get<bool>();
  return {};
}

Result<void> get(const json::Ordered& o, std::string_view record, const char* key, std::vector<std::string>& out) {
  if (!o.contains(key) || o[key].is_null()) return {};
  const auto& a = o[key];
  if (!a.is_array()) return fail(kind_error(record, key, a, "[]string"));
  // Cleared only once the member is known to be an array, so a wrong kind leaves the old list in
  // place.
  out.clear();
  for (const auto& e : a) {
    // A null element is an error, unlike a null member. The list may be partly filled by then,
    // which is harmless because the readers drop the record on error.
    if (!e.is_string()) return fail(kind_error(record, key, e, "string"));
    out.push_back(e.get<std::string>());
  }
  return {};
}

Result<void> get(const json::Ordered& o, std::string_view record, const char* key, timefmt::Time& out) {
  if (!o.contains(key) || o[key].is_null()) return {};
  if (!o[key].is_string()) return fail(kind_error(record, key, o[key], "time"));
  auto t = timefmt::parse_rfc3339(o[key].get<std::string>());
  // A string that is not a time, such as "yesterday", gets this far; the wrap adds the record and
  // member to the parser's error.
  if (!t) return fail(t.error().wrap("json: " + std::string(record) + "." + key));
  out = *t;
  return {};
}

Result<void> get(const json::Ordered& o, std::string_view record, const char* key, std::optional<timefmt::Time>& out) {
  // Tested here as well as in the plain time getter: without it, that getter would succeed on an
  // absent member, and `out` would be set to a default time instead of staying absent.
  if (!o.contains(key) || o[key].is_null()) return {};
  timefmt::Time t;
  if (auto r = get(o, record, key, t); !r) return r;
  out = t;
  return {};
}

// Reads every listed member, stopping at the first error.
template <class... M>
Result<void> get_all(const json::Ordered& o, std::string_view record, M&&... members) {
  Result<void> out;
  auto one = [&](const char* key, auto& dest) {
    // Once one member has failed, the fold below still visits the rest in argument order, but they
    // are not read and the first error is kept.
    if (out) out = get(o, record, key, dest);
  };
  (std::apply(one, members), ...);
  return out;
}

// Pairs a key with a reference to its field, so that std::apply hands get_all's lambda the field
// itself. The tuple type is spelled with T& because std::make_tuple would hold a copy and the
// value read would be lost.
template <class T>
std::tuple<const char*, T&> m(const char* key, T& dest) {
  return {key, dest};
}

}  // namespace

// Empty texts are written too, so a zero commit still has its three keys.
void write_json(json::Writer& w, const WorkCommit& c) {
  w.begin_object().member("sha", c.sha).member("task_id", c.task_id).member("message", c.message).end_object();
}

void write_json(json::Writer& w, const WorkDecision& d) {
  w.begin_object();
  if (!d.provider.empty()) w.member("provider", d.provider);
  if (d.resets_at) time_member(w, "resets_at", *d.resets_at);
  if (!d.task_id.empty()) w.member("task_id", d.task_id);
  w.member("category", d.category).member("detail", d.detail);
  // Stays in the output as [] when there are no options, unlike the optional members above.
  strings(w, "options", d.options);
  w.end_object();
}

void write_json(json::Writer& w, const WorkMerge& m) {
  w.begin_object().member("commit", m.commit);
  time_member(w, "at", m.at);
  if (!m.cleanup.empty()) strings(w, "cleanup", m.cleanup);
  w.end_object();
}

void write_json(json::Writer& w, const MergeState& m) {
  w.begin_object().member("status", m.status).member("reason", m.reason);
  if (!m.files.empty()) strings(w, "files", m.files);
  if (!m.current.empty()) w.member("current", m.current);
  if (!m.expected.empty()) w.member("expected", m.expected);
  w.end_object();
}

void write_json(json::Writer& w, const WorkActivity& a) {
  // started_at is already text in this record, so it is written as it stands and does not pass
  // through time_member.
  w.begin_object().member("step", a.step).member("command", a.command).member("started_at", a.started_at);
  if (a.waiting) w.member("waiting", true);
  w.end_object();
}

void write_json(json::Writer& w, const PlanWork& p) {
  w.begin_object();
  // The test decides whether the key appears at all; raw_member alone would write the key with
  // null.
  if (!p.closing.empty()) raw_member(w, "closing", p.closing);
  if (p.project_prepared) w.member("project_prepared", true);
  if (p.merge) {
    w.key("merge");
    write_json(w, *p.merge);
  }
  if (!p.analyst.empty()) raw_member(w, "analyst", p.analyst);
  w.member("handoff_count", p.handoff_count);
  // Unlike the optional records around them, unset overrides keep their keys with null, so having
  // no override of its own stays visible.
  opt_bool(w, "auto_relay", p.auto_relay);
  opt_bool(w, "auto_approve", p.auto_approve);
  if (p.merged) {
    w.key("merged");
    write_json(w, *p.merged);
  }
  if (p.activity) {
    w.key("activity");
    write_json(w, *p.activity);
  }
  w.key("usage");
  // Usage has no absent form: a plan without any use still writes a complete usage object.
  write_json(w, p.usage);
  w.member("setup_ok", p.setup_ok).member("status", p.status).member("branch", p.branch);
  w.member("base_branch", p.base_branch).member("worktree", p.worktree);
  w.key("commits").begin_array();
  for (const auto& c : p.commits) write_json(w, c);
  w.end_array();
  w.member("dirty_checkout", p.dirty_checkout).member("runs_used", p.runs_used).member("tokens_used", p.tokens_used);
  if (p.decision) {
    w.key("decision");
    write_json(w, *p.decision);
  }
  if (!p.final_acceptance.empty()) raw_member(w, "final_acceptance", p.final_acceptance);
  w.end_object();
}

void write_json(json::Writer& w, const AgentTask& t) {
  w.begin_object();
  if (!t.qa.empty()) raw_member(w, "qa", t.qa);
  w.member("task_id", t.task_id).member("status", t.status).member("round", t.round).member("worker_id", t.worker_id);
  strings(w, "commits", t.commits);
  // Evidence falls back to {} instead of null, both for an empty text and for one that does not
  // parse, so its value stays an object in those cases.
  raw_member(w, "evidence", t.evidence, "{}");
  raw_member(w, "dev_report", t.dev_report);
  raw_member(w, "review", t.review);
  if (t.status_at) time_member(w, "status_at", *t.status_at);
  w.end_object();
}

void write_json(json::Writer& w, const PlanRevision& r) {
  w.begin_object().member("revision", r.revision);
  // Both documents keep their keys with null when empty, while an empty note is dropped below.
  raw_member(w, "plan", r.plan);
  raw_member(w, "validation", r.validation);
  w.member("status", r.status);
  time_member(w, "created_at", r.created_at);
  if (!r.note.empty()) w.member("note", r.note);
  w.end_object();
}

void write_json(json::Writer& w, const Plan& p) {
  w.begin_object();
  if (p.talking) w.member("talking", true);
  if (!p.result.empty()) w.member("result", p.result);
  w.member("pipeline", p.pipeline);
  // This list is not optional in the record, so it is [] when empty and does not become null.
  w.key("request_attachments").begin_array();
  for (const auto& a : p.request_attachments) contract::write(w, a);
  w.end_array();
  list_or_null(w, "messages", p.messages);
  w.key("automation");
  write_json(w, p.automation);
  // The key is present either way; null means the plan has no work state.
  w.key("work");
  if (p.work) write_json(w, *p.work);
  else w.null();
  list_or_null(w, "tasks", p.tasks);
  w.member("id", p.id).member("thread_id", p.thread_id).member("project_id", p.project_id);
  // An absent request drops its key, whereas base_commit, lead_run_id and error are written as
  // null.
  if (p.request) w.member("request", *p.request);
  w.member("status", p.status).member("revision", p.revision);
  raw_member(w, "brief", p.brief);
  raw_member(w, "plan", p.plan);
  raw_member(w, "validation", p.validation);
  raw_member(w, "team_snapshot", p.team_snapshot);
  opt_text(w, "base_commit", p.base_commit);
  w.member("fix_attempts", p.fix_attempts);
  opt_text(w, "lead_run_id", p.lead_run_id);
  opt_text(w, "error", p.error);
  time_member(w, "created_at", p.created_at);
  time_member(w, "updated_at", p.updated_at);
  list_or_null(w, "revisions", p.revisions);
  w.end_object();
}

void write_json(json::Writer& w, const PlanPage& p) {
  w.begin_object().key("plans").begin_array();
  // Each plan is written in full, including its work and any lists that were loaded.
  for (const auto& plan : p.plans) write_json(w, plan);
  w.end_array();
  w.member("truncated", p.truncated);
  if (p.next_before) time_member(w, "next_before", *p.next_before);
  w.end_object();
}

Result<std::vector<WorkCommit>> read_work_commits(const json::Ordered& v) {
  std::vector<WorkCommit> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return fail(Error("json: cannot decode " + std::string(v.type_name()) + " into []WorkCommit"));
  for (const auto& e : v) {
    // A null element becomes a zero commit, so the result keeps one entry for each stored element.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (auto r = need_object(e, "WorkCommit"); !r) return fail(r.error());
    WorkCommit c;
    auto r = get_all(e, "WorkCommit", m("sha", c.sha), m("task_id", c.task_id), m("message", c.message));
    if (!r) return fail(r.error());
    out.push_back(std::move(c));
  }
  return out;
}

Result<WorkDecision> read_work_decision(const json::Ordered& v) {
  WorkDecision d;
  if (v.is_null()) return d;
  if (auto r = need_object(v, "WorkDecision"); !r) return fail(r.error());
  // A member that the writer left out stays at its default, which is the value that made the
  // writer leave it out. A written decision therefore reads back equal.
  auto r = get_all(v, "WorkDecision", m("provider", d.provider), m("resets_at", d.resets_at), m("task_id", d.task_id),
                   m("category", d.category), m("detail", d.detail), m("options", d.options));
  if (!r) return fail(r.error());
  return d;
}

Result<WorkMerge> read_work_merge(const json::Ordered& v) {
  // A local named m would hide the helper m that the get_all call uses.
  WorkMerge mg;
  if (v.is_null()) return mg;
  if (auto r = need_object(v, "WorkMerge"); !r) return fail(r.error());
  auto r = get_all(v, "WorkMerge", m("commit", mg.commit), m("at", mg.at), m("cleanup", mg.cleanup));
  if (!r) return fail(r.error());
  return mg;
}

Result<MergeState> read_merge_state(const json::Ordered& v) {
  MergeState s;
  if (v.is_null()) return s;
  if (auto r = need_object(v, "MergeState"); !r) return fail(r.error());
  // For {"status":"waiting","reason":"repo_busy"} the files, current and expected members stay
  // empty.
  auto r = get_all(v, "MergeState", m("status", s.status), m("reason", s.reason), m("files", s.files),
                   m("current", s.current), m("expected", s.expected));
  if (!r) return fail(r.error());
  return s;
}

Result<WorkActivity> read_work_activity(const json::Ordered& v) {
  WorkActivity a;
  if (v.is_null()) return a;
  if (auto r = need_object(v, "WorkActivity"); !r) return fail(r.error());
  // started_at is read as plain text, so a text that is not a time is accepted here.
  auto r = get_all(v, "WorkActivity", m("step", a.step), m("command", a.command), m("started_at", a.started_at),
                   m("waiting", a.waiting));
  if (!r) return fail(r.error());
  return a;
}

}  // namespace morvalix::store
