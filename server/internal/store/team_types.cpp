/*
 * Checks partial project updates and converts team records between JSON and plain structs. A
 * project patch goes through DecodeProjectPatch, which settles simple fields at once and parks
 * others as raw JSON; Commands() later judges the raw ones and gathers their errors. A team goes
 * through DecodeTeam, which hands each array element to DecodeWorker, and that ends by filling
 * role defaults. The way out mirrors this: EncodeTeam calls EncodeWorkers and EncodeTeamSettings
 * on one json::Writer, so the call order fixes the byte order. No state is kept between calls, and
 * bad input comes back as an Error value.
 */
#include "server/internal/store/team_types.h"

#include <algorithm>

#include "server/internal/store/errors.h"

namespace morvalix::store {
namespace {

// A fixed ASCII set, independent of the locale. Bytes from 0x80 up do not match, so trimming
// cannot cut into a multi-byte UTF-8 character.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The result is a view into the argument's bytes, so the source string must outlive it. An
// all-blank input gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx). For example "é" is C3 A9: C3
// & C0 is C0 and counts, A9 & C0 is 80 and does not, giving 1. Malformed UTF-8 is not detected.
std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Names the JSON type that was found, not the value itself, so a message does not carry the
// caller's content.
Error decode_error(std::string_view what, const json::Ordered& v) {
  return Error(std::string("json: cannot decode ") + std::string(v.type_name()) + " into " + std::string(what));
}

// The gate and setup command check: absent or null give absent, blank clears.
Result<std::optional<std::string>> project_command(const RawValue& raw) {
  if (!raw || raw->is_null()) return std::optional<std::string>{};
  if (!raw->is_string()) return fail(decode_error("string", *raw));
  // Trimming comes before the length check, so surrounding blanks do not use up the limit: 500
  // code points between spaces pass, 501 fail. The view points into the string held by raw and is
  // copied only on return.
  auto t = trim(raw->get_ref<const std::string&>());
  if (code_points(t) > kMaxProjectCommand) return fail(ErrInvalidProjectCommand);
  // A blank command gives the same empty optional as an absent or null one; only the raw value
  // still tells the three apart.
  if (t.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(t));
}

// The first error is stored as it is and later ones are joined behind it, so the order of the
// calls is the order in the combined message.
void add(std::optional<Error>& all, const Error& e) { all = all ? Error::join(*all, e) : e; }

// Absent and null both become an empty optional. A caller that must refuse null has to test for it
// beforehand, as ProjectPatch::Automation does.
Result<std::optional<bool>> nullable_bool(const RawValue& raw) {
  if (!raw || raw->is_null()) return std::optional<bool>{};
  if (!raw->is_boolean()) return fail(decode_error("bool", *raw));
  return std::optional<bool>(raw->get<bool>());
}

std::vector<std::string> strings(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

// One element that is not a string fails the whole list; no partial list is returned.
Result<std::vector<std::string>> to_strings(const json::Ordered& v, std::string_view what) {
  if (!v.is_array()) return fail(decode_error(what, v));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return fail(decode_error(what, v));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// "all" gives the default Selection, whose all flag is true. An array gives all = false with its
// names, so [] selects nothing. Anything else, null included, is an error.
Result<Selection> to_selection(const json::Ordered& v) {
  if (v.is_string() && v.get_ref<const std::string&>() == "all") return Selection{};
  if (v.is_array()) {
    auto names = to_strings(v, "names");
    // A list with a non-string element falls through to the general error below, so the detail
    // from to_strings is dropped.
    if (names) return Selection{false, std::move(*names)};
  }
  return fail(Error("expected all or names"));
}

void write_selection(json::Writer& w, const Selection& s) {
  // Once all is set the names are not written, so names held beside it do not survive encoding.
  if (s.all) {
    w.string("all");
    return;
  }
  w.begin_array();
  for (const auto& n : s.names) w.string(n);
  w.end_array();
}

void write_strings(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

}  // namespace

// Checks both fields even when the first fails. A failed field stays empty in the values, where it
// looks like an absent one, so the error has to be read as well.
std::pair<AutomationValues, std::optional<Error>> AutomationPatch::Values() const {
  AutomationValues out;
  std::optional<Error> err;
  if (auto r = nullable_bool(auto_relay); r) {
    out.auto_relay = *r;
  } else {
    add(err, r.error());
  }
  if (auto r = nullable_bool(auto_approve); r) {
    out.auto_approve = *r;
  } else {
    add(err, r.error());
  }
  return {out, err};
}

Result<std::optional<std::int64_t>> ProjectPatch::CheckTimeout() const {
  if (!check_timeout_minutes) return std::optional<std::int64_t>{};
  const auto& v = *check_timeout_minutes;
  std::int64_t n = 0;  // null decodes as 0 and is refused below
  if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else if (!v.is_null()) {
    return fail(decode_error("int", v));
  }
  // Both ends are allowed: 1 and 180 pass, 0 and 181 are refused. Null arrives here as 0 and so
  // gets the range error, not the decode error.
  if (n < kMinCheckTimeout || n > kMaxCheckTimeout) return fail(ErrInvalidCheckTimeout);
  return std::optional<std::int64_t>(n);
}

Result<std::optional<std::string>> ProjectPatch::Baseline() const {
  if (!baseline_mode) return std::optional<std::string>{};
  const auto& v = *baseline_mode;
  if (!v.is_null() && !v.is_string()) return fail(decode_error("string", v));
  // Null becomes an empty string and is refused as an invalid mode, while a number or boolean has
  // already failed as a decode error. The comparison is exact, without trimming or case folding.
  std::string s = v.is_string() ? v.get<std::string>() : "";
  if (s != "run" && s != "assume") return fail(ErrInvalidBaselineMode);
  return std::optional<std::string>(s);
}

std::pair<AutomationValues, std::optional<Error>> ProjectPatch::Automation() const {
  // Has to run before Values(), which would turn null into the same empty optional as an absent
  // key. A null in either field ends the check here, so a wrong type in the other one is not
  // reported.
  if ((auto_relay && auto_relay->is_null()) || (auto_approve && auto_approve->is_null())) {
    return {AutomationValues{}, Error(ErrInvalidAutomation)};
  }
  return AutomationPatch{auto_relay, auto_approve}.Values();
}

std::pair<ProjectPatch::CommandsResult, std::optional<Error>> ProjectPatch::Commands() const {
  CommandsResult out;
  std::optional<Error> err;
  if (auto g = project_command(gate_command); g) {
    out.gate_command = *g;
  } else {
    add(err, g.error());
  }
  if (auto s = project_command(setup_command); s) {
    out.setup_command = *s;
  } else {
    add(err, s.error());
  }
  // Only the errors of these three checks are used. Their values are dropped here and are obtained
  // by calling the methods themselves.
  if (auto b = Baseline(); !b) add(err, b.error());
  if (auto t = CheckTimeout(); !t) add(err, t.error());
  if (auto [values, e] = Automation(); e) add(err, *e);
  return {out, err};
}

// Unknown keys are ignored. For directly decoded fields null counts as absent, while raw fields
// keep null or a wrong type for the later checks. With {"hue":null,"gate_command":null}, hue stays
// unset but gate_command holds a null.
Result<ProjectPatch> DecodeProjectPatch(const json::Ordered& v) {
  if (!v.is_object()) return fail(decode_error("project patch", v));
  ProjectPatch p;
  for (const auto& [key, val] : v.items()) {
    auto text = [&](std::optional<std::string>& dst) -> Result<void> {
      if (val.is_null()) return {};
      if (!val.is_string()) return fail(decode_error("string", val));
      dst = val.get<std::string>();
      return {};
    };
    auto integer = [&](std::optional<std::int64_t>& dst) -> Result<void> {
      if (val.is_null()) return {};
      if (!val.is_number_integer()) return fail(decode_error("int", val));
      dst = val.get<std::int64_t>();
      return {};
    };
    auto flag = [&](std::optional<bool>& dst) -> Result<void> {
      if (val.is_null()) return {};
      if (!val.is_boolean()) return fail(decode_error("bool", val));
      dst = val.get<bool>();
      return {};
    };
    Result<void> r;
    if (key == "gate_command_off") r = flag(p.gate_command_off);
    else if (key == "setup_command_off") r = flag(p.setup_command_off);
    else if (key == "auto_relay") p.auto_relay = val;
    else if (key == "auto_approve") p.auto_approve = val;
    else if (key == "check_timeout_minutes") p.check_timeout_minutes = val;
    else if (key == "baseline_mode") p.baseline_mode = val;
    else if (key == "gate_command") p.gate_command = val;
    else if (key == "setup_command") p.setup_command = val;
    else if (key == "name") r = text(p.name);
    else if (key == "path") r = text(p.path);
    else if (key == "provider") r = text(p.provider);
    else if (key == "model") r = text(p.model);
    else if (key == "effort") r = text(p.effort);
    else if (key == "hue") r = integer(p.hue);
    else if (key == "position") r = integer(p.position);
    // The first wrong type ends decoding and discards the patch, unlike Commands(), which gathers
    // its errors.
    if (!r) return fail(r.error());
  }
  return p;
}

// Only fills what is empty, so a second call changes nothing. A qa or analyst with a provider
// other than the two named keeps an empty model.
void Worker::Defaults() {
  if ((role == "qa" || role == "analyst") && model.empty()) {
    if (provider == "codex") model = "gpt-5.6-terra";
    else if (provider == "claude") model = "sonnet";
  }
  if (role == "qa" && effort.empty()) effort = "high";
  if (role == "analyst" && effort.empty()) effort = "medium";
  // Tests for presence, not emptiness: an explicit empty list is kept. The role custom and unknown
  // roles take the last branch and get only lead.
  if (!handoff_to) {
    if (role == "lead") handoff_to = strings({"*"});
    else if (role == "developer") handoff_to = strings({"qa", "lead", "analyst"});
    else if (role == "qa" || role == "analyst" || role == "reviewer") handoff_to = strings({"lead", "developer"});
    else handoff_to = strings({"lead"});
  }
  if (permission.empty()) permission = (role == "developer" || role == "qa") ? "full" : "read_only";
  // Only builtin depends on the role; mcp and skills keep the Selection default of all. A lead
  // without tools thus gets repo_read plus every mcp and skill.
  if (!tools) {
    Tools t;
    if (role == "developer" || role == "qa") t.builtin = strings({"repo_read", "edit", "bash", "browser"});
    else if (role == "analyst") t.builtin = strings({"repo_read", "web_fetch"});
    else if (role == "reviewer") t.builtin = strings({"repo_read", "browser"});
    else t.builtin = strings({"repo_read"});
    tools = std::move(t);
  }
  if (role == "custom" && !copies) copies = 1;
}

std::int64_t Worker::LaneLimit() const {
  // Copies that are absent, zero, negative or 1 give 1, and so does any number on another role: a
  // developer with 3 gives 3, a lead with 3 gives 1. No upper bound is applied here.
  if ((role == "developer" || role == "custom" || role == "qa") && copies && *copies >= 2) return *copies;
  return 1;
}

bool Worker::CanWork() const { return role == "developer" || role == "custom"; }

Result<Worker> DecodeWorker(const json::Ordered& v) {
  if (!v.is_object()) return fail(decode_error("Worker", v));
  Worker w;
  for (const auto& [key, val] : v.items()) {
    auto text = [&](std::string& dst) -> Result<void> {
      if (val.is_null()) return {};
      if (!val.is_string()) return fail(decode_error("string", val).wrap("worker " + key));
      dst = val.get<std::string>();
      return {};
    };
    auto integer = [&](std::int64_t& dst) -> Result<void> {
      if (val.is_null()) return {};
      if (!val.is_number_integer()) return fail(decode_error("int", val).wrap("worker " + key));
      dst = val.get<std::int64_t>();
      return {};
    };
    auto list = [&](std::optional<std::vector<std::string>>& dst) -> Result<void> {
      if (val.is_null()) return {};
      auto l = to_strings(val, "[]string");
      if (!l) return fail(l.error().wrap("worker " + key));
      dst = std::move(*l);
      return {};
    };
    Result<void> r;
    if (key == "handoff_to") r = list(w.handoff_to);
    else if (key == "id") r = text(w.id);
    else if (key == "role") r = text(w.role);
    else if (key == "name") r = text(w.name);
    else if (key == "color") r = text(w.color);
    else if (key == "glyph") r = integer(w.glyph);
    else if (key == "avatar") r = text(w.avatar);
    else if (key == "specialty") r = text(w.specialty);
    else if (key == "write_scope") r = list(w.write_scope);
    else if (key == "provider") r = text(w.provider);
    else if (key == "model") r = text(w.model);
    else if (key == "effort") r = text(w.effort);
    else if (key == "instructions") r = text(w.instructions);
    else if (key == "instructions_version") r = integer(w.instructions_version);
    else if (key == "description") r = text(w.description);
    else if (key == "permission") r = text(w.permission);
    else if (key == "copies") {
      // The null test is needed because integer() accepts null without touching n, which would
      // store 0 copies instead of leaving the field absent.
      if (!val.is_null()) {
        std::int64_t n = 0;
        r = integer(n);
        if (r) w.copies = n;
      }
    } else if (key == "paused") {
      if (!val.is_null() && !val.is_boolean()) r = fail(decode_error("bool", val).wrap("worker paused"));
      else if (val.is_boolean()) w.paused = val.get<bool>();
    } else if (key == "tools" && !val.is_null()) {
      // Null tools do not enter this branch, so the field stays absent and Defaults() fills it
      // from the role.
      if (!val.is_object()) {
        r = fail(decode_error("Tools", val).wrap("worker tools"));
      } else {
        Tools t;
        if (val.contains("builtin") && !val["builtin"].is_null()) {
          auto b = to_strings(val["builtin"], "[]string");
          if (!b) return fail(b.error().wrap("worker tools"));
          t.builtin = std::move(*b);
        }
        // The pointers refer to the local t, so t may only be moved into the worker after this
        // loop. A missing key leaves that selection at all; a null one is an error, unlike a null
        // builtin.
        for (auto [name, sel] : {std::pair{"mcp", &t.mcp}, std::pair{"skills", &t.skills}}) {
          if (!val.contains(name)) continue;
          auto s = to_selection(val[name]);
          if (!s) return fail(s.error().wrap(std::string("worker tools ") + name));
          *sel = std::move(*s);
        }
        w.tools = std::move(t);
      }
    }
    if (!r) return fail(r.error());
  }
  // Runs after the loop because defaults depend on role and provider, whose keys may come in any
  // order. For example {"provider":"claude","role":"qa"} ends with model sonnet, effort high and
  // permission full.
  w.Defaults();
  return w;
}

// Absent values are written in two ways: handoff_to and tools as null, write_scope and copies by
// leaving out the key. The team snapshot hash covers these bytes, so moving a member or changing
// an omission alters the hash of an unchanged team.
void EncodeWorker(json::Writer& w, const Worker& m) {
  w.begin_object();
  w.key("handoff_to");
  if (m.handoff_to) write_strings(w, *m.handoff_to);
  else w.null();
  w.member("id", m.id).member("role", m.role).member("name", m.name).member("color", m.color);
  w.member("glyph", m.glyph);
  if (!m.avatar.empty()) w.member("avatar", m.avatar);
  if (!m.specialty.empty()) w.member("specialty", m.specialty);
  if (m.write_scope) {
    w.key("write_scope");
    write_strings(w, *m.write_scope);
  }
  w.member("provider", m.provider).member("model", m.model).member("effort", m.effort);
  w.member("instructions", m.instructions).member("instructions_version", m.instructions_version);
  if (!m.description.empty()) w.member("description", m.description);
  w.member("permission", m.permission);
  w.key("tools");
  if (m.tools) {
    w.begin_object().key("builtin");
    write_strings(w, m.tools->builtin);
    w.key("mcp");
    write_selection(w, m.tools->mcp);
    w.key("skills");
    write_selection(w, m.tools->skills);
    w.end_object();
  } else {
    w.null();
  }
  if (m.copies) w.member("copies", *m.copies);
  if (m.paused) w.member("paused", true);
  w.end_object();
}

void EncodeTeamSettings(json::Writer& w, const TeamSettings& s) {
  w.begin_object();
  if (s.experiment_optional_roles) w.member("experiment_optional_roles", true);
  w.member("handoff_limit", s.handoff_limit).member("fix_rounds", s.fix_rounds);
  w.member("max_runs_per_plan", s.max_runs_per_plan);
  w.key("token_budget_per_plan");
  // A budget of 0 is written as 0 and stays distinct from null, which means none is set.
  if (s.token_budget_per_plan) w.integer(*s.token_budget_per_plan);
  else w.null();
  w.end_object();
}

void EncodeWorkers(json::Writer& w, const std::vector<Worker>& workers) {
  w.begin_array();
  for (const auto& m : workers) EncodeWorker(w, m);
  w.end_array();
}

void EncodeTeam(json::Writer& w, const Team& t) {
  w.begin_object().key("workers");
  EncodeWorkers(w, t.workers);
  w.key("settings");
  EncodeTeamSettings(w, t.settings);
  w.end_object();
}

std::string WorkersJSON(const std::vector<Worker>& workers) {
  json::Writer w;
  EncodeWorkers(w, workers);
  return w.take();
}

std::string TeamSettingsJSON(const TeamSettings& s) {
  json::Writer w;
  EncodeTeamSettings(w, s);
  return w.take();
}

// One bad worker fails the whole team, and workers are examined before settings. Numbers are
// checked for type only; their range is not tested here.
Result<Team> DecodeTeam(const json::Ordered& workers, const json::Ordered& settings) {
  Team t;
  if (!workers.is_array()) return fail(decode_error("[]Worker", workers));
  for (const auto& v : workers) {
    auto w = DecodeWorker(v);
    if (!w) return fail(w.error());
    t.workers.push_back(std::move(*w));
  }
  if (!settings.is_object()) return fail(decode_error("TeamSettings", settings));
  // An absent or null key succeeds and leaves dst alone, so the three plain settings keep their
  // initial 0.
  auto get_int = [&](const char* k, std::int64_t& dst) -> Result<void> {
    if (!settings.contains(k) || settings[k].is_null()) return {};
    if (!settings[k].is_number_integer()) return fail(decode_error("int", settings[k]).wrap(std::string("team settings ") + k));
    dst = settings[k].get<std::int64_t>();
    return {};
  };
  if (auto r = get_int("handoff_limit", t.settings.handoff_limit); !r) return fail(r.error());
  if (auto r = get_int("fix_rounds", t.settings.fix_rounds); !r) return fail(r.error());
  if (auto r = get_int("max_runs_per_plan", t.settings.max_runs_per_plan); !r) return fail(r.error());
  // Repeats the test inside get_int on purpose: without it an absent or null budget would leave n
  // at 0 and be stored as a real budget of 0.
  if (settings.contains("token_budget_per_plan") && !settings["token_budget_per_plan"].is_null()) {
    std::int64_t n = 0;
    if (auto r = get_int("token_budget_per_plan", n); !r) return fail(r.error());
    t.settings.token_budget_per_plan = n;
  }
  // A value that is not a boolean is passed over and leaves the flag false, whereas a wrong type
  // in a number setting is an error.
  if (settings.contains("experiment_optional_roles") && settings["experiment_optional_roles"].is_boolean()) {
    t.settings.experiment_optional_roles = settings["experiment_optional_roles"].get<bool>();
  }
  return t;
}

}  // namespace morvalix::store
