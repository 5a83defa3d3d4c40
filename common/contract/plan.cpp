/*
 * Converts plans between their in-memory records and JSON, in both directions. Writing walks from
 * a plan down to its tasks, file references, decisions and options, with each overload appending
 * to one shared json::Writer. Reading follows the same nesting: a record's function pulls its
 * members through an ObjectReader, which holds on to failures until finish() reports them. Absent
 * and null members become empty values, so what the writer leaves out comes back equal when read.
 */
#include "common/contract/plan.h"

#include <fmt/format.h>

#include "common/contract/wire.h"

namespace morvalix::contract {

using jsonread::ObjectReader;

namespace {

void strings_member(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  wire::strings_member(w, key, v);
}

// A string array in which a null element reads as the empty string; a null
// or absent member gives an empty list.
std::vector<std::string> nullable_strings(ObjectReader& r, std::string_view key) {
  const json::Ordered* m = r.find(key);
  // The r.ok() test skips the work once an earlier member has failed.
  if (!m || m->is_null() || !r.ok()) return {};
  if (!m->is_array()) {
    r.fail(key, Error(fmt::format("want array of strings, got {}", jsonread::type_name(*m))));
    return {};
  }
  std::vector<std::string> out;
  out.reserve(m->size());
  for (std::size_t i = 0; i < m->size(); ++i) {
    const auto& e = (*m)[i];
    if (e.is_null()) {
      // The null keeps its place, so later indexes do not shift: ["a", null, "b"] gives three
      // strings, the middle one empty.
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      r.fail(key, Error(fmt::format("[{}]: want string, got {}", i, jsonread::type_name(e))));
      // Strings gathered so far are dropped: ["a", 3] fails at [1] and gives an empty list, not
      // one holding "a".
      return {};
    }
  }
  return out;
}

std::string nullable_string(ObjectReader& r, std::string_view key) {
  return r.opt<std::string>(key).value_or(std::string{});
}

// Reads an array of records where a null element is the empty record.
template <class R>
std::vector<R> nullable_records(ObjectReader& r, std::string_view key, Result<R> (*fn)(const json::Ordered&)) {
  auto read = [fn](const json::Ordered& e) -> Result<R> {
    // Handled here so that fn is not called for a null element; a null in "tasks" yields a Task
    // with all members empty.
    if (e.is_null()) return R{};
    return fn(e);
  };
  return r.records(key, read, jsonread::Null::absent).value_or(std::vector<R>{});
}

}  // namespace

void write(json::Writer& w, const FileRef& f) {
  w.begin_object().member("path", f.path);
  // Written only when true, which matches read_file_ref taking an absent "new" as false.
  if (f.is_new) w.member("new", true);
  w.end_object();
}

void write(json::Writer& w, const Task& t) {
  w.begin_object();
  if (!t.resources.empty()) strings_member(w, "resources", t.resources);
  w.member("id", t.id).member("title", t.title).member("goal", t.goal);
  strings_member(w, "depends_on", t.depends_on);
  w.key("files").begin_array();
  for (const auto& f : t.files) write(w, f);
  w.end_array();
  strings_member(w, "write_scope", t.write_scope);
  strings_member(w, "acceptance", t.acceptance);
  w.member("test_profile", t.test_profile);
  strings_member(w, "sources", t.sources);
  w.member("risk", t.risk).member("assignee", t.assignee);
  w.end_object();
}

void write(json::Writer& w, const DecisionOption& o) {
  // Both members are written even when recommended is false, so an option read from the bare
  // string "x" goes out as {"label":"x","recommended":false}.
  w.begin_object().member("label", o.label).member("recommended", o.recommended).end_object();
}

void write(json::Writer& w, const PlanDecision& d) {
  w.begin_object().member("id", d.id).member("question", d.question);
  // Leaving the key out loses nothing, since read_decision turns a missing "options" into an empty
  // vector.
  if (!d.options.empty()) {
    w.key("options").begin_array();
    for (const auto& o : d.options) write(w, o);
    w.end_array();
  }
  if (!d.reason.empty()) w.member("reason", d.reason);
  w.end_object();
}

void write(json::Writer& w, const Plan& p) {
  w.begin_object();
  if (!p.merge_commit_message.empty()) w.member("merge_commit_message", p.merge_commit_message);
  if (!p.initial_commit_message.empty()) w.member("initial_commit_message", p.initial_commit_message);
  w.member("summary", p.summary).member("kind", p.kind).member("size", p.size);
  w.key("tasks").begin_array();
  for (const auto& t : p.tasks) write(w, t);
  w.end_array();
  w.key("decisions_needed").begin_array();
  for (const auto& d : p.decisions_needed) write(w, d);
  w.end_array();
  strings_member(w, "assumptions", p.assumptions);
  strings_member(w, "out_of_scope", p.out_of_scope);
  w.end_object();
}

std::string encode_plan(const Plan& p) {
  json::Writer w;
  write(w, p);
  return w.take();
}

Result<FileRef> read_file_ref(const json::Ordered& v) {
  ObjectReader r(v, "");
  FileRef f;
  f.path = nullable_string(r, "path");
  f.is_new = r.opt<bool>("new").value_or(false);
  // Must come after the last member is read: no list of known keys is given anywhere else, so the
  // reads above are what tell the reader which members belong. A new field needs a read here as
  // well as a line in its write overload, or its own output would be refused.
  if (auto d = r.finish(); !d) return fail(d.error());
  return f;
}

Result<Task> read_task(const json::Ordered& v) {
  ObjectReader r(v, "");
  Task t;
  t.resources = nullable_strings(r, "resources");
  t.id = nullable_string(r, "id");
  t.title = nullable_string(r, "title");
  t.goal = nullable_string(r, "goal");
  t.depends_on = nullable_strings(r, "depends_on");
  t.files = nullable_records<FileRef>(r, "files", read_file_ref);
  t.write_scope = nullable_strings(r, "write_scope");
  t.acceptance = nullable_strings(r, "acceptance");
  t.test_profile = nullable_string(r, "test_profile");
  t.sources = nullable_strings(r, "sources");
  t.risk = nullable_string(r, "risk");
  t.assignee = nullable_string(r, "assignee");
  if (auto d = r.finish(); !d) return fail(d.error());
  return t;
}

Result<DecisionOption> read_decision_option(const json::Ordered& v) {
  // Strings and nulls are settled before the ObjectReader is built, as neither has members to look
  // up. "Use A" becomes label "Use A" with recommended false.
  if (v.is_string()) return DecisionOption{v.get<std::string>(), false};
  DecisionOption o;
  if (v.is_null()) return o;
  ObjectReader r(v, "");
  o.label = nullable_string(r, "label");
  o.recommended = r.opt<bool>("recommended").value_or(false);
  if (auto d = r.finish(); !d) return fail(d.error());
  return o;
}

Result<PlanDecision> read_decision(const json::Ordered& v) {
  ObjectReader r(v, "");
  PlanDecision d;
  d.id = nullable_string(r, "id");
  d.question = nullable_string(r, "question");
  d.options = nullable_records<DecisionOption>(r, "options", read_decision_option);
  d.reason = nullable_string(r, "reason");
  if (auto done = r.finish(); !done) return fail(done.error());
  return d;
}

Result<void> read_plan_into(const json::Ordered& v, Plan& p) {
  // Succeeds without touching p, so a p that already holds a plan keeps it. An object instead
  // assigns every field, and members it lacks overwrite the old values with empty ones.
  if (v.is_null()) return {};
  ObjectReader r(v, "plan");
  p.merge_commit_message = nullable_string(r, "merge_commit_message");
  p.initial_commit_message = nullable_string(r, "initial_commit_message");
  p.summary = nullable_string(r, "summary");
  p.kind = nullable_string(r, "kind");
  p.size = nullable_string(r, "size");
  p.tasks = nullable_records<Task>(r, "tasks", read_task);
  p.decisions_needed = nullable_records<PlanDecision>(r, "decisions_needed", read_decision);
  p.assumptions = nullable_strings(r, "assumptions");
  p.out_of_scope = nullable_strings(r, "out_of_scope");
  return r.finish();
}

Result<Plan> read_plan(const json::Ordered& v) {
  Plan p;
  // Starting from a fresh Plan makes a null document read as the empty plan, and on failure the
  // partly filled p is discarded with only the error passed on.
  if (auto d = read_plan_into(v, p); !d) return fail(d.error());
  return p;
}

}  // namespace morvalix::contract
