#include "server/internal/store/staffstore/records.h"

#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "server/internal/runs/roles/roles.h"

namespace morvalix::store::staffstore {
namespace {

void time_member(json::Writer& w, std::string_view key, timefmt::Time t) {
  w.member(key, timefmt::rfc3339_nano(t));
}

void opt_time(json::Writer& w, std::string_view key, const std::optional<timefmt::Time>& t) {
  w.key(key);
  if (t) w.string(timefmt::rfc3339_nano(*t));
  else w.null();
}

void opt_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}

void write_strings(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void write_map(json::Writer& w, const std::map<std::string, std::string>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) w.member(k, v);
  w.end_object();
}

template <class T>
void write_list(json::Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& item : list) write_json(w, item);
  w.end_array();
}

Result<json::Ordered> parse(std::string_view text, std::string_view what) {
  auto v = jsonread::parse(text, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v) return fail(v.error().wrap(what));
  return v;
}

Error type_error(std::string_view what, const json::Ordered& v) {
  return Error("json: cannot decode " + std::string(jsonread::type_name(v)) + " into " + std::string(what));
}

Result<std::map<std::string, std::string>> to_text_map(const json::Ordered& v, std::string_view what) {
  std::map<std::string, std::string> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return fail(type_error(what, v));
  for (const auto& [k, val] : v.items()) {
    if (!val.is_string()) return fail(type_error(std::string(what) + " " + k, val));
    out[k] = val.get<std::string>();
  }
  return out;
}

// Reads each element of a JSON array (null reads as an empty list).
template <class T, class Fn>
Result<std::vector<T>> read_list(std::string_view text, std::string_view what, Fn&& fn) {
  auto v = parse(text, what);
  if (!v) return fail(v.error());
  std::vector<T> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return fail(type_error(what, *v));
  for (const auto& e : *v) {
    if (!e.is_object()) return fail(type_error(what, e));
    jsonread::ObjectReader r(e, std::string(what), jsonread::Unknown::ignore);
    T item = fn(r);
    if (auto done = r.finish(); !done) return fail(done.error());
    out.push_back(std::move(item));
  }
  return out;
}

bool is_space(char c) { return c == ' '; }

}  // namespace

void write_json(json::Writer& w, const Schedule& s) {
  w.begin_object();
  w.member("kind", s.Kind);
  if (s.Every != 0) w.member("every", s.Every);
  if (!s.At.empty()) w.member("at", s.At);
  if (!s.Days.empty()) {
    w.key("days").begin_array();
    for (auto d : s.Days) w.integer(d);
    w.end_array();
  }
  if (s.Day != 0) w.member("day", s.Day);
  if (s.Once != timefmt::Time{}) time_member(w, "once", s.Once);
  if (!s.TZ.empty()) w.member("tz", s.TZ);
  w.end_object();
}

void write_json(json::Writer& w, const Tools& t) {
  w.begin_object().key("builtin");
  write_strings(w, t.builtin);
  w.key("mcp");
  runs::roles::WriteSelection(w, t.mcp);
  w.key("skills");
  runs::roles::WriteSelection(w, t.skills);
  w.end_object();
}

void write_json(json::Writer& w, const Output& o) {
  w.begin_object().member("name", o.Name).member("integration", o.Integration);
  if (!o.Settings.empty()) {
    w.key("settings");
    write_map(w, o.Settings);
  }
  w.end_object();
}

void write_json(json::Writer& w, const OwnSkill& s) {
  w.begin_object().member("name", s.Name).member("description", s.Description).member("body", s.Body).end_object();
}

void write_json(json::Writer& w, const Agent& a) {
  w.begin_object();
  agent_members(w, a);
  w.end_object();
}

void agent_members(json::Writer& w, const Agent& a) {
  w.member("id", a.ID).member("project_id", a.ProjectID).member("name", a.Name).member("avatar", a.Avatar);
  w.member("instructions", a.Instructions).member("provider", a.Provider).member("model", a.Model);
  w.member("effort", a.Effort).member("permission", a.Permission).key("tools");
  if (a.Tools) write_json(w, *a.Tools);
  else w.null();
  w.key("plugins");
  runs::roles::WriteSelection(w, a.Plugins.value_or(Selection{}));
  w.key("api_templates");
  write_strings(w, a.APITemplates);
  w.key("outputs");
  write_list(w, a.Outputs);
  w.key("own_skills");
  write_list(w, a.OwnSkills);
  w.key("schedule");
  write_json(w, a.Schedule);
  w.member("missed", a.Missed).member("max_runs_per_day", a.MaxRunsPerDay).member("max_minutes", a.MaxMinutes);
  w.member("enabled", a.Enabled);
  time_member(w, "created_at", a.CreatedAt);
  time_member(w, "updated_at", a.UpdatedAt);
}

void write_json(json::Writer& w, const Project& p) {
  w.begin_object().member("id", p.ID).member("name", p.Name).member("path", p.Path).end_object();
}

void write_json(json::Writer& w, const Routine& r) {
  w.begin_object();
  routine_members(w, r);
  w.end_object();
}

void routine_members(json::Writer& w, const Routine& r) {
  w.member("id", r.ID).member("agent_id", r.AgentID).member("name", r.Name).member("instructions", r.Instructions);
  w.key("schedule");
  write_json(w, r.Schedule);
  w.member("missed", r.Missed).member("enabled", r.Enabled).member("position", r.Position);
  time_member(w, "created_at", r.CreatedAt);
  time_member(w, "updated_at", r.UpdatedAt);
}

namespace {

void run_members(json::Writer& w, const Run& r) {
  w.member("id", r.ID).member("agent_id", r.AgentID);
  opt_text(w, "routine_id", r.RoutineID);
  time_member(w, "slot", r.Slot);
  w.member("trigger", r.Trigger).member("status", r.Status).member("reason", r.Reason);
  opt_text(w, "thread_id", r.ThreadID);
  opt_text(w, "run_id", r.RunID);
  opt_time(w, "retry_at", r.RetryAt);
  time_member(w, "created_at", r.CreatedAt);
  opt_time(w, "ended_at", r.EndedAt);
  opt_time(w, "seen_at", r.SeenAt);
}

}  // namespace

void write_json(json::Writer& w, const Run& r) {
  w.begin_object();
  run_members(w, r);
  w.end_object();
}

void write_json(json::Writer& w, const InboxRun& r) {
  w.begin_object();
  run_members(w, r.Run);
  w.member("agent_name", r.AgentName).member("project_id", r.ProjectID).member("has_report", r.HasReport);
  w.member("routine_name", r.RoutineName).member("summary", r.Summary);
  w.end_object();
}

void write_json(json::Writer& w, const Notice& n) {
  w.begin_object();
  w.member("id", n.ID).member("agent_id", n.AgentID);
  opt_text(w, "run_id", n.RunID);
  w.member("title", n.Title).member("body", n.Body);
  time_member(w, "created_at", n.CreatedAt);
  opt_time(w, "seen_at", n.SeenAt);
  w.member("agent_name", n.AgentName).member("project_id", n.ProjectID);
  w.end_object();
}

void write_json(json::Writer& w, const APIParam& p) {
  w.begin_object().member("name", p.Name).member("type", p.Type).member("required", p.Required);
  w.member("description", p.Description).end_object();
}

void write_json(json::Writer& w, const APITemplate& t) {
  w.begin_object();
  w.member("id", t.ID).member("project_id", t.ProjectID).member("name", t.Name);
  w.member("description", t.Description).member("method", t.Method).member("url", t.URL).key("headers");
  write_map(w, t.Headers);
  w.member("body", t.Body).key("params");
  write_list(w, t.Params);
  w.member("secret_header", t.SecretHeader).member("has_secret", t.HasSecret);
  time_member(w, "created_at", t.CreatedAt);
  w.end_object();
}

std::string encode_strings(const std::vector<std::string>& list) {
  json::Writer w;
  write_strings(w, list);
  return w.take();
}

std::string encode_selection(const Selection& s) {
  json::Writer w;
  runs::roles::WriteSelection(w, s);
  return w.take();
}

std::string encode_outputs(const std::vector<Output>& list) {
  json::Writer w;
  write_list(w, list);
  return w.take();
}

std::string encode_skills(const std::vector<OwnSkill>& list) {
  json::Writer w;
  write_list(w, list);
  return w.take();
}

std::string encode_headers(const std::map<std::string, std::string>& headers) {
  json::Writer w;
  write_map(w, headers);
  return w.take();
}

std::string encode_params(const std::vector<APIParam>& list) {
  json::Writer w;
  write_list(w, list);
  return w.take();
}

Result<Schedule> decode_schedule(std::string_view text) {
  auto v = parse(text, "schedule");
  if (!v) return fail(v.error());
  Schedule s;
  if (v->is_null()) return s;
  if (!v->is_object()) return fail(type_error("schedule", *v));
  jsonread::ObjectReader r(*v, "schedule", jsonread::Unknown::ignore);
  s.Kind = r.get_or<std::string>("kind", "", jsonread::Null::absent);
  s.Every = r.get_or<std::int64_t>("every", 0, jsonread::Null::absent);
  s.At = r.get_or<std::string>("at", "", jsonread::Null::absent);
  if (const auto* days = r.find("days"); days && !days->is_null()) {
    if (!days->is_array()) return fail(type_error("schedule days", *days));
    for (const auto& d : *days) {
      auto n = jsonread::convert<std::int64_t>(d);
      if (!n) return fail(n.error().wrap("schedule days"));
      s.Days.push_back(*n);
    }
  }
  s.Day = r.get_or<std::int64_t>("day", 0, jsonread::Null::absent);
  if (auto once = r.opt<std::string>("once")) {
    auto t = timefmt::parse_rfc3339(*once);
    if (!t) return fail(t.error().wrap("schedule once"));
    s.Once = *t;
  }
  s.TZ = r.get_or<std::string>("tz", "", jsonread::Null::absent);
  if (auto done = r.finish(); !done) return fail(done.error());
  return s;
}

Result<Selection> decode_selection(std::string_view text) { return runs::roles::ReadSelection(text); }

Result<Tools> decode_tools(std::string_view text) {
  auto members = jsonread::object_members(text);
  if (!members) return fail(members.error().wrap("tools"));
  Tools t;
  for (const auto& m : *members) {
    if (m.key == "builtin") {
      auto list = decode_strings(m.value);
      if (!list) return fail(list.error().wrap("tools builtin"));
      t.builtin = std::move(*list);
    } else if (m.key == "mcp" || m.key == "skills") {
      auto s = decode_selection(m.value);
      if (!s) return fail(s.error().wrap("tools " + m.key));
      (m.key == "mcp" ? t.mcp : t.skills) = std::move(*s);
    }
  }
  return t;
}

Result<std::vector<std::string>> decode_strings(std::string_view text) {
  auto v = parse(text, "strings");
  if (!v) return fail(v.error());
  if (v->is_null()) return std::vector<std::string>{};
  auto list = jsonread::convert<jsonread::Strings>(*v);
  if (!list) return fail(list.error());
  return std::move(*list);
}

Result<std::vector<Output>> decode_outputs(std::string_view text) {
  return read_list<Output>(text, "output", [&](jsonread::ObjectReader& r) {
    Output o;
    o.Name = r.get_or<std::string>("name", "", jsonread::Null::absent);
    o.Integration = r.get_or<std::string>("integration", "", jsonread::Null::absent);
    if (const auto* settings = r.find("settings")) {
      auto m = to_text_map(*settings, "output settings");
      if (m) o.Settings = std::move(*m);
      else r.fail(m.error());
    }
    return o;
  });
}

Result<std::vector<OwnSkill>> decode_skills(std::string_view text) {
  return read_list<OwnSkill>(text, "own skill", [](jsonread::ObjectReader& r) {
    OwnSkill s;
    s.Name = r.get_or<std::string>("name", "", jsonread::Null::absent);
    s.Description = r.get_or<std::string>("description", "", jsonread::Null::absent);
    s.Body = r.get_or<std::string>("body", "", jsonread::Null::absent);
    return s;
  });
}

Result<std::map<std::string, std::string>> decode_headers(std::string_view text) {
  auto v = parse(text, "headers");
  if (!v) return fail(v.error());
  return to_text_map(*v, "headers");
}

Result<std::vector<APIParam>> decode_params(std::string_view text) {
  return read_list<APIParam>(text, "param", [](jsonread::ObjectReader& r) {
    APIParam p;
    p.Name = r.get_or<std::string>("name", "", jsonread::Null::absent);
    p.Type = r.get_or<std::string>("type", "", jsonread::Null::absent);
    p.Required = r.get_or<bool>("required", false, jsonread::Null::absent);
    p.Description = r.get_or<std::string>("description", "", jsonread::Null::absent);
    return p;
  });
}

std::string Summary(std::string_view report) {
  std::string_view line = report.substr(0, report.find('\n'));
  std::size_t start = line.find_first_not_of("# ");
  line = start == std::string_view::npos ? std::string_view{} : line.substr(start);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  // Cut at a character boundary: count lead bytes, never continuation bytes.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == kSummaryChars) return std::string(line.substr(0, i));
    ++chars;
  }
  return std::string(line);
}

}  // namespace morvalix::store::staffstore
