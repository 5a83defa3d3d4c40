/*
 * Turns the records of a team suggestion into JSON and back. The writers put members out in a
 * fixed order through one json::Writer, nesting from job to result to option to member. The
 * readers walk the members of a parsed value, pick a typed helper by key and hand the first error
 * up at once, so a caller gets a whole record or an error and no half-filled one. The readers
 * check JSON types, not meaning: a job read from an empty object succeeds with an empty id, and a
 * status may be any text. A value written here must read back equal, so a new field needs a line
 * in both the writer and the reader.
 */
#include "server/internal/teamsuggest/spec/spec.h"

#include "common/contract/envelope.h"

namespace morvalix::teamsuggest::spec {
namespace {

// Inside this namespace the name Result means the suggestion record, so the value-or-error type
// needs its full name; the alias keeps the two apart.
template <class T>
using R = morvalix::Result<T>;

// The expected type comes first and the key second: type_error("integer", "input_tokens") gives
// "json: cannot read input_tokens as integer".
Error type_error(std::string_view what, std::string_view key) {
  return Error("json: cannot read " + std::string(key) + " as " + std::string(what));
}

// Null returns success without touching dst, so the field keeps the default of its fresh record.
// The same holds for integer, strings, citations and time_value.
R<void> text(const json::Ordered& v, std::string_view key, std::string& dst) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(type_error("string", key));
  dst = v.get<std::string>();
  return {};
}

// Text is not converted: "1" in quotes is refused, not read as 1.
R<void> integer(const json::Ordered& v, std::string_view key, std::int64_t& dst) {
  if (v.is_null()) return {};
  if (!v.is_number_integer()) return fail(type_error("integer", key));
  dst = v.get<std::int64_t>();
  return {};
}

// Unlike integer, null clears dst here, so null and 0 stay distinct: 0 leaves an optional that
// holds 0. Reading goes through a local, which leaves dst as it was when the type is wrong.
R<void> opt_integer(const json::Ordered& v, std::string_view key, std::optional<std::int64_t>& dst) {
  if (v.is_null()) {
    dst.reset();
    return {};
  }
  std::int64_t n = 0;
  if (auto r = integer(v, key, n); !r) return r;
  dst = n;
  return {};
}

// Whole numbers pass too, so a cost of 1 reads as 1.0.
R<void> opt_number(const json::Ordered& v, std::string_view key, std::optional<double>& dst) {
  if (v.is_null()) {
    dst.reset();
    return {};
  }
  if (!v.is_number()) return fail(type_error("number", key));
  dst = v.get<double>();
  return {};
}

// Appends to dst without clearing it first, so callers pass the list of a newly built record. A
// null list is accepted but a null element is not: ["a", null] fails after "a" was added, and the
// caller then drops the record.
R<void> strings(const json::Ordered& v, std::string_view key, std::vector<std::string>& dst) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(type_error("array", key));
  for (const auto& e : v) {
    if (!e.is_string()) return fail(type_error("string", key));
    dst.push_back(e.get<std::string>());
  }
  return {};
}

// An error from a single citation is passed on as it is, without the key of the list.
R<void> citations(const json::Ordered& v, std::string_view key, std::vector<teamprofile::Citation>& dst) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(type_error("array", key));
  for (const auto& e : v) {
    auto c = teamprofile::DecodeCitation(e);
    if (!c) return fail(c.error());
    dst.push_back(std::move(*c));
  }
  return {};
}

// A job that was never stored (the "none" answer) has zero times, which
// read and write as the zero instant of the time encoding peers use.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The counterpart of time_value: a default Time becomes kZeroTime here and is turned back into a
// default Time there.
std::string time_text(timefmt::Time t) {
  return t == timefmt::Time{} ? std::string(kZeroTime) : contract::server_time(t);
}

// The zero instant is matched as exact text before parsing, so it gives back precisely the default
// Time that time_text started from. Other texts go to the RFC 3339 parser, and its error gets the
// key as context.
R<void> time_value(const json::Ordered& v, std::string_view key, timefmt::Time& dst) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(type_error("time", key));
  if (v.get<std::string>() == kZeroTime) {
    dst = timefmt::Time{};
    return {};
  }
  auto t = timefmt::parse_rfc3339(v.get<std::string>());
  if (!t) return fail(t.error().wrap(std::string(key)));
  dst = *t;
  return {};
}

// Only null empties the optional. The zero instant text gives an optional that holds the default
// Time, which is not the same as having no time.
R<void> opt_time(const json::Ordered& v, std::string_view key, std::optional<timefmt::Time>& dst) {
  if (v.is_null()) {
    dst.reset();
    return {};
  }
  timefmt::Time t{};
  if (auto r = time_value(v, key, t); !r) return r;
  dst = t;
  return {};
}

// An empty list is written as [], not null.
void write_strings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void write_citations(json::Writer& w, const std::vector<teamprofile::Citation>& list) {
  w.key("evidence").begin_array();
  for (const auto& c : list) teamprofile::write_json(w, c);
  w.end_array();
}

// The key is written in both cases, so a reader of the JSON sees null for an unknown count instead
// of a missing member.
void opt_int_member(json::Writer& w, std::string_view key, const std::optional<std::int64_t>& v) {
  w.key(key);
  if (v) w.integer(*v);
  else w.null();
}

void opt_number_member(json::Writer& w, std::string_view key, const std::optional<double>& v) {
  w.key(key);
  if (v) w.number(*v);
  else w.null();
}

// A JSON value that was never assigned is null, so an unset member comes out as null.
void raw_member(json::Writer& w, std::string_view key, const json::Ordered& v) { w.key(key).value(v); }

// Null is not an object and is refused as well; readers that accept null test for it before
// calling this.
R<void> require_object(const json::Ordered& v, std::string_view what) {
  if (!v.is_object()) return fail(type_error("object", what));
  return {};
}

// Null gives an engine with three empty texts, the same as an object without members.
R<Engine> decode_engine(const json::Ordered& v) {
  Engine e;
  if (v.is_null()) return e;
  if (auto r = require_object(v, "engine"); !r) return fail(r.error());
  for (const auto& [key, val] : v.items()) {
    // A default result means success, so a key that matches no branch passes the check after the
    // chain and is skipped.
    R<void> r;
    if (key == "provider") r = text(val, key, e.provider);
    else if (key == "model") r = text(val, key, e.model);
    else if (key == "effort") r = text(val, key, e.effort);
    if (!r) return fail(r.error());
  }
  return e;
}

// The two halves of the record read differently: the token range is plain numbers that fall back
// to 0, while the other four are optionals that stay empty.
R<Cost> decode_cost(const json::Ordered& v) {
  Cost c;
  if (v.is_null()) return c;
  if (auto r = require_object(v, "cost"); !r) return fail(r.error());
  for (const auto& [key, val] : v.items()) {
    R<void> r;
    if (key == "estimated_tokens" && !val.is_null()) {
      // Each step runs only if the one before succeeded, so the first error survives to the check
      // below. The contains tests come first because a lookup in a const value cannot add a
      // missing key. With {"min":1000} alone the range becomes 1000 to 0.
      r = require_object(val, key);
      if (r && val.contains("min")) r = integer(val["min"], "min", c.estimated_tokens.min);
      if (r && val.contains("max")) r = integer(val["max"], "max", c.estimated_tokens.max);
    } else if (key == "estimated_usd") r = opt_number(val, key, c.estimated_usd);
    else if (key == "input_tokens") r = opt_integer(val, key, c.input_tokens);
    else if (key == "output_tokens") r = opt_integer(val, key, c.output_tokens);
    else if (key == "cost_usd") r = opt_number(val, key, c.cost_usd);
    if (!r) return fail(r.error());
  }
  return c;
}

// Null is refused here, so a null inside a members list fails the whole option. A missing worker
// or profile raises no error and leaves the default one.
R<Member> decode_member(const json::Ordered& v) {
  if (auto r = require_object(v, "member"); !r) return fail(r.error());
  Member m;
  for (const auto& [key, val] : v.items()) {
    R<void> r;
    if (key == "worker") {
      auto w = store::DecodeWorker(val);
      if (!w) return fail(w.error());
      m.worker = std::move(*w);
    } else if (key == "reason") r = text(val, key, m.reason);
    else if (key == "evidence") r = citations(val, key, m.evidence);
    else if (key == "confidence") r = text(val, key, m.confidence);
    else if (key == "unknowns") r = strings(val, key, m.unknowns);
    else if (key == "profile") {
      auto s = teamprofile::DecodeSections(val);
      if (!s) return fail(s.error());
      m.profile = std::move(*s);
    }
    if (!r) return fail(r.error());
  }
  return m;
}

// One bad member fails the whole option; the members read before it are dropped with the local
// record.
R<Option> decode_option(const json::Ordered& v) {
  if (auto r = require_object(v, "option"); !r) return fail(r.error());
  Option o;
  for (const auto& [key, val] : v.items()) {
    R<void> r;
    if (key == "size") r = text(val, key, o.size);
    else if (key == "members" && !val.is_null()) {
      if (!val.is_array()) return fail(type_error("array", key));
      for (const auto& e : val) {
        auto m = decode_member(e);
        if (!m) return fail(m.error());
        o.members.push_back(std::move(*m));
      }
    } else if (key == "reason") r = text(val, key, o.reason);
    else if (key == "evidence") r = citations(val, key, o.evidence);
    else if (key == "confidence") r = text(val, key, o.confidence);
    else if (key == "unknowns") r = strings(val, key, o.unknowns);
    if (!r) return fail(r.error());
  }
  return o;
}

R<std::vector<teamprofile::Profile>> decode_profiles(const json::Ordered& v) {
  std::vector<teamprofile::Profile> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return fail(type_error("array", "profiles"));
  for (const auto& e : v) {
    auto p = teamprofile::DecodeProfile(e);
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

void write_json(json::Writer& w, const Engine& e) {
  w.begin_object().member("provider", e.provider).member("model", e.model).member("effort", e.effort).end_object();
}

// The token range is written even when both ends are 0, since it has no empty state; the four
// optionals show null instead.
void write_json(json::Writer& w, const Cost& c) {
  w.begin_object();
  w.key("estimated_tokens").begin_object();
  w.member("min", c.estimated_tokens.min).member("max", c.estimated_tokens.max).end_object();
  opt_number_member(w, "estimated_usd", c.estimated_usd);
  opt_int_member(w, "input_tokens", c.input_tokens);
  opt_int_member(w, "output_tokens", c.output_tokens);
  opt_number_member(w, "cost_usd", c.cost_usd);
  w.end_object();
}

void write_json(json::Writer& w, const Member& m) {
  w.begin_object();
  w.key("worker");
  store::EncodeWorker(w, m.worker);
  w.member("reason", m.reason);
  write_citations(w, m.evidence);
  w.member("confidence", m.confidence);
  write_strings(w, "unknowns", m.unknowns);
  w.key("profile");
  teamprofile::write_json(w, m.profile);
  w.end_object();
}

void write_json(json::Writer& w, const Option& o) {
  w.begin_object();
  write_members(w, o);
  w.end_object();
}

// Writes keys straight into the object that is open at the time, so the caller must have begun one
// and must end it.
void write_members(json::Writer& w, const Option& o) {
  w.member("size", o.size);
  w.key("members").begin_array();
  for (const auto& m : o.members) write_json(w, m);
  w.end_array();
  w.member("reason", o.reason);
  write_citations(w, o.evidence);
  w.member("confidence", o.confidence);
  write_strings(w, "unknowns", o.unknowns);
}

void write_json(json::Writer& w, const Result& r) {
  w.begin_object();
  w.key("options").begin_array();
  for (const auto& o : r.options) write_json(w, o);
  w.end_array();
  write_strings(w, "unknowns", r.unknowns);
  w.end_object();
}

// The order is set here, whatever order the decoded text had.
void write_json(json::Writer& w, const Input& in) {
  w.begin_object();
  raw_member(w, "evidence", in.evidence);
  raw_member(w, "memories", in.memories);
  raw_member(w, "current", in.current);
  raw_member(w, "profiles", in.profiles);
  raw_member(w, "providers", in.providers);
  raw_member(w, "quotas", in.quotas);
  w.end_object();
}

void write_json(json::Writer& w, const Job& j) {
  w.begin_object();
  write_members(w, j);
  w.end_object();
}

// Needs an open object, as write_members for an option does. The member order is part of the
// output that the golden test compares as text.
void write_members(json::Writer& w, const Job& j) {
  w.member("job_id", j.ID).member("project_id", j.ProjectID).member("status", j.Status);
  write_strings(w, "progress", j.Progress);
  w.member("fingerprint", j.Fingerprint);
  w.key("engine");
  write_json(w, j.Engine);
  w.key("cost");
  write_json(w, j.Cost);
  w.key("result");
  if (j.Result) write_json(w, *j.Result);
  else w.null();
  if (!j.Error.empty()) w.member("error", j.Error);
  // Both go through time_text because a job that was never stored still holds default times.
  w.member("created_at", time_text(j.CreatedAt));
  w.member("updated_at", time_text(j.UpdatedAt));
  w.key("applied_at");
  if (j.AppliedAt) w.string(contract::server_time(*j.AppliedAt));
  else w.null();
}

void write_json(json::Writer& w, const Applied& a) {
  w.begin_object();
  w.key("team");
  store::write_json(w, a.team);
  w.key("profiles").begin_array();
  for (const auto& p : a.profiles) teamprofile::write_json(w, p);
  w.end_array();
  // DecodeApplied leaves the text empty when the member is missing, so leaving it out loses
  // nothing.
  if (!a.template_id.empty()) w.member("template_id", a.template_id);
  w.end_object();
}

std::string JobJSON(const Job& j) {
  json::Writer w;
  write_json(w, j);
  return w.take();
}

std::string InputJSON(const Input& in) {
  json::Writer w;
  write_json(w, in);
  return w.take();
}

// Does not fill Input, since the job's JSON has no such member; a caller that needs it reads it
// with DecodeInput and sets it.
R<Job> DecodeJob(const json::Ordered& v) {
  if (auto r = require_object(v, "job"); !r) return fail(r.error());
  Job j;
  for (const auto& [key, val] : v.items()) {
    R<void> r;
    if (key == "job_id") r = text(val, key, j.ID);
    else if (key == "project_id") r = text(val, key, j.ProjectID);
    else if (key == "status") r = text(val, key, j.Status);
    else if (key == "progress") r = strings(val, key, j.Progress);
    else if (key == "fingerprint") r = text(val, key, j.Fingerprint);
    else if (key == "engine") {
      auto e = decode_engine(val);
      if (!e) return fail(e.error());
      j.Engine = std::move(*e);
    } else if (key == "cost") {
      auto c = decode_cost(val);
      if (!c) return fail(c.error());
      j.Cost = std::move(*c);
    } else if (key == "result" && !val.is_null()) {
      auto res = DecodeResult(val);
      if (!res) return fail(res.error());
      j.Result = std::move(*res);
    } else if (key == "error") r = text(val, key, j.Error);
    else if (key == "created_at") r = time_value(val, key, j.CreatedAt);
    else if (key == "updated_at") r = time_value(val, key, j.UpdatedAt);
    else if (key == "applied_at") r = opt_time(val, key, j.AppliedAt);
    if (!r) return fail(r.error());
  }
  return j;
}

// Copies the six values without looking at their types, so a wrong shape inside them is not
// noticed here. Other keys are dropped and do not return when the input is written again.
R<Input> DecodeInput(const json::Ordered& v) {
  Input in;
  if (v.is_null()) return in;
  if (auto r = require_object(v, "input"); !r) return fail(r.error());
  for (const auto& [key, val] : v.items()) {
    if (key == "evidence") in.evidence = val;
    else if (key == "memories") in.memories = val;
    else if (key == "current") in.current = val;
    else if (key == "profiles") in.profiles = val;
    else if (key == "providers") in.providers = val;
    else if (key == "quotas") in.quotas = val;
  }
  return in;
}

// Null is an error here, unlike in DecodeInput; an object without options gives a result with an
// empty list.
R<spec::Result> DecodeResult(const json::Ordered& v) {
  if (auto r = require_object(v, "result"); !r) return fail(r.error());
  spec::Result res;
  for (const auto& [key, val] : v.items()) {
    if (key == "options" && !val.is_null()) {
      if (!val.is_array()) return fail(type_error("array", key));
      for (const auto& e : val) {
        auto o = decode_option(e);
        if (!o) return fail(o.error());
        res.options.push_back(std::move(*o));
      }
    } else if (key == "unknowns") {
      if (auto r = strings(val, key, res.unknowns); !r) return fail(r.error());
    }
  }
  return res;
}

// The workers and settings do not go through the loop: DecodeTeam takes both in one call, so they
// are looked up afterwards by name.
R<store::ProjectTeam> DecodeProjectTeam(const json::Ordered& v) {
  if (auto r = require_object(v, "team"); !r) return fail(r.error());
  store::ProjectTeam t;
  for (const auto& [key, val] : v.items()) {
    R<void> r;
    if (key == "project_id") r = text(val, key, t.project_id);
    else if (key == "source_template_id") {
      // Without this test a null would go through text, which leaves s empty, and an empty id
      // would be assigned instead of none.
      if (!val.is_null()) {
        std::string s;
        r = text(val, key, s);
        t.source_template_id = std::move(s);
      }
    } else if (key == "source_version") r = opt_integer(val, key, t.source_version);
    else if (key == "template_version") r = opt_integer(val, key, t.template_version);
    else if (key == "updated_at") r = time_value(val, key, t.updated_at);
    if (!r) return fail(r.error());
  }
  // Stands in for a missing member. Being a named object of the same type, it lets both arms of
  // the conditional yield a reference, so the workers and settings are not copied.
  static const json::Ordered kNull;
  auto team = store::DecodeTeam(v.contains("workers") ? v["workers"] : kNull,
                                v.contains("settings") ? v["settings"] : kNull);
  if (!team) return fail(team.error());
  t.team = std::move(*team);
  return t;
}

// A null team fails, because DecodeProjectTeam wants an object, while null profiles give an empty
// list.
R<Applied> DecodeApplied(const json::Ordered& v) {
  if (auto r = require_object(v, "applied"); !r) return fail(r.error());
  Applied a;
  for (const auto& [key, val] : v.items()) {
    R<void> r;
    if (key == "team") {
      auto t = DecodeProjectTeam(val);
      if (!t) return fail(t.error());
      a.team = std::move(*t);
    } else if (key == "profiles") {
      auto p = decode_profiles(val);
      if (!p) return fail(p.error());
      a.profiles = std::move(*p);
    } else if (key == "template_id") r = text(val, key, a.template_id);
    if (!r) return fail(r.error());
  }
  return a;
}

}  // namespace morvalix::teamsuggest::spec
