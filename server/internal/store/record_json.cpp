/*
 * Writes the store's records as JSON objects, with one write_json overload per record type. Keys
 * appear in the order of the calls, so moving a line changes the output. The records that carry a
 * team share team_members, which puts the team's parts directly into the record. Where an optional
 * value is tested here, some keys are left out and others are written as null, so a new field
 * needs a deliberate choice between the two.
 */
#include "common/contract/envelope.h"
#include "common/jsonread/parse.h"
#include "server/internal/store/json_members.h"
#include "server/internal/store/settings_types.h"
#include "server/internal/store/team_types.h"

namespace morvalix::store {
using members::opt_int;
using members::opt_text;
using members::time_member;
namespace {




// Needs an object the caller has already opened and leaves it open. Both keys land beside the
// record's own, such as id, not under a "team" key.
void team_members(json::Writer& w, const Team& t) {
  w.key("workers");
  EncodeWorkers(w, t.workers);
  w.key("settings");
  EncodeTeamSettings(w, t.settings);
}

}  // namespace

void write_json(json::Writer& w, const Project& p) {
  w.begin_object();
  w.member("id", p.id).member("name", p.name).member("path", p.path);
  opt_int(w, "hue", p.hue);
  w.member("position", p.position).member("provider", p.provider).member("model", p.model).member("effort", p.effort);
  time_member(w, "created_at", p.created_at);
  w.member("kind", p.kind);
  opt_text(w, "gate_command", p.gate_command);
  opt_text(w, "setup_command", p.setup_command);
  w.member("baseline_mode", p.baseline_mode).member("check_timeout_minutes", p.check_timeout_minutes);
  w.member("auto_relay", p.auto_relay).member("auto_approve", p.auto_approve);
  // Written whatever the two commands hold, so a reader finds both flags even for a project
  // without commands.
  w.member("gate_command_off", p.gate_command_off).member("setup_command_off", p.setup_command_off);
  w.member("brand", p.brand);
  w.end_object();
}

void write_json(json::Writer& w, const TeamTemplate& t) {
  w.begin_object();
  w.member("id", t.id).member("name", t.name).member("is_default", t.is_default);
  w.member("current_version", t.current_version);
  // This is the team of current_version, since Store reads both from one joined row.
  team_members(w, t.team);
  time_member(w, "created_at", t.created_at);
  time_member(w, "updated_at", t.updated_at);
  w.end_object();
}

void write_json(json::Writer& w, const ProjectTeam& t) {
  w.begin_object();
  w.member("project_id", t.project_id);
  opt_text(w, "source_template_id", t.source_template_id);
  opt_int(w, "source_version", t.source_version);
  // Comes from the template's own row, so it has no value for a team that never had a source
  // template or whose template was deleted.
  opt_int(w, "template_version", t.template_version);
  team_members(w, t.team);
  time_member(w, "updated_at", t.updated_at);
  w.end_object();
}

void write_json(json::Writer& w, const TeamSnapshot& s) {
  w.begin_object();
  w.member("source", s.source);
  // Store::TeamSnapshot leaves the name empty, so its snapshots have no such key.
  if (!s.source_name.empty()) w.member("source_name", s.source_name);
  w.member("project_id", s.project_id);
  opt_text(w, "source_template_id", s.source_template_id);
  opt_int(w, "source_version", s.source_version);
  team_members(w, s.team);
  // Covers only the team's JSON, not this object, so hashing the whole snapshot gives a different
  // value.
  w.member("hash", s.hash);
  w.end_object();
}

void write_json(json::Writer& w, const AgentSettings& s) {
  w.begin_object();
  w.member("verifier_slots", s.verifier_slots).member("max_developers", s.max_developers);
  w.member("max_agent_runs", s.max_agent_runs);
  w.end_object();
}

// A missing status or plan type leaves its key out, but windows and observed_at are always
// present: an empty list gives [] and an unknown time gives null.
void write_json(json::Writer& w, const ProviderQuota& q) {
  w.begin_object().member("provider", q.provider);
  if (q.status) w.member("status", *q.status);
  if (q.plan_type) w.member("plan_type", *q.plan_type);
  w.key("windows").begin_array();
  for (const auto& win : q.windows) {
    w.begin_object().member("id", win.id).key("used_ratio").number(win.used_ratio);
    // A window without a reset time or a length has no key for it.
    if (win.resets_at) time_member(w, "resets_at", *win.resets_at);
    if (win.window_minutes) w.member("window_minutes", *win.window_minutes);
    w.end_object();
  }
  w.end_array();
  if (q.observed_at) {
    time_member(w, "observed_at", *q.observed_at);
  } else {
    w.key("observed_at").null();
  }
  w.end_object();
}

void write_json(json::Writer& w, const MobileSettings& s) {
  w.begin_object().member("terminals_view", s.terminals_view).member("terminals_type", s.terminals_type).end_object();
}

void write_json(json::Writer& w, const OfficeSettings& s) {
  w.begin_object();
  // The stored text is valid JSON (the table checks it); anything else reads
  // as no layout rather than a broken answer.
  auto compact = s.config.empty() ? Result<std::string>(fail("empty")) : jsonread::compact(s.config);
  if (compact) {
    // raw() puts the text in as it stands, which makes config a nested value and not a quoted
    // string. Empty text takes the other branch and gives null.
    w.key("config").raw(*compact);
  } else {
    w.key("config").null();
  }
  if (s.updated_at) time_member(w, "updated_at", *s.updated_at);
  w.end_object();
}

void write_json(json::Writer& w, const RecentFolder& f) {
  w.begin_object();
  w.member("path", f.path).member("name", f.name);
  time_member(w, "used_at", f.used_at);
  // A folder that belongs to no project has no project_id key at all, rather than an empty one.
  if (f.project_id) w.member("project_id", *f.project_id);
  w.end_object();
}

}  // namespace morvalix::store
