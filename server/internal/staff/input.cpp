/*
 * Turns JSON values from callers into the staff service's plain input structs. Each object reader
 * takes its members by key from an ObjectReader and then asks finish() for the outcome; a member
 * that cannot be read yields a default or nothing at its own line, and the error surfaces only at
 * finish(), which must therefore come last. Compound members such as tools and outputs are turned
 * back into text for the staff store's decoders. Routine fields go through one shared helper,
 * which agents reach through ReadRoutineInput.
 */
#include "server/internal/staff/input.h"

#include "common/jsonread/reader.h"

namespace morvalix::staff {

namespace {

namespace sst = store::staffstore;

// The member's JSON text for the staff store's readers, which decode the
// same forms from the database.
std::string text(const json::Ordered& v) { return v.dump(-1, ' ', false, json::Ordered::error_handler_t::replace); }

template <class T>
Result<T> from_text(const json::Ordered& v, Result<T> (*decode)(std::string_view)) {
  // The text is a temporary that dies on return, so decode must give back values that own their
  // data.
  return decode(text(v));
}

}  // namespace

Result<schedule::Schedule> ReadSchedule(const json::Ordered& v) {
  // A null value means no schedule was given: it gets the empty kind and never reaches the
  // decoder.
  if (v.is_null()) return noSchedule();
  return from_text(v, sst::decode_schedule);
}

namespace {

// The routine's members; `n` says what a null member means.
RoutineInput readRoutine(jsonread::ObjectReader& r, jsonread::Null n) {
  RoutineInput in;
  in.Name = r.get_or<std::string>("name", "", n);
  in.Instructions = r.get_or<std::string>("instructions", "", n);
  // A missing or badly formed schedule yields nothing here and in.Schedule keeps noSchedule(); a
  // bad one still fails the caller's finish().
  if (auto s = r.record("schedule", ReadSchedule, n)) in.Schedule = std::move(*s);
  in.Missed = r.get_or<std::string>("missed", "", n);
  in.Enabled = r.get_or<bool>("enabled", false, n);
  return in;
}

}  // namespace

Result<RoutineInput> ReadRoutineInput(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "routine", jsonread::Unknown::ignore);
  RoutineInput in = readRoutine(r, jsonread::Null::absent);
  if (auto done = r.finish(); !done) return fail(done.error());
  return in;
}

Result<RoutineDraft> ReadRoutineDraft(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "", jsonread::Unknown::refuse);
  RoutineDraft d;
  d.Input = readRoutine(r, jsonread::Null::refuse);
  d.Writes = r.get_or<jsonread::Strings>("writes", {});
  d.Suggested = r.get_or<jsonread::Strings>("suggested", {});
  if (auto done = r.finish(); !done) return fail(done.error());
  return d;
}

Result<AgentInput> ReadAgentInput(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "agent", jsonread::Unknown::ignore);
  AgentInput in;
  auto str = [&r](std::string_view key) { return r.get_or<std::string>(key, "", jsonread::Null::absent); };
  in.Name = str("name");
  in.Avatar = str("avatar");
  in.Instructions = str("instructions");
  in.Provider = str("provider");
  in.Model = str("model");
  in.Effort = str("effort");
  in.Permission = str("permission");
  in.Tools = r.record("tools", [](const json::Ordered& m) { return from_text(m, sst::decode_tools); });
  in.Plugins = r.record("plugins", [](const json::Ordered& m) { return from_text(m, sst::decode_selection); });
  in.APITemplates = r.get_or<jsonread::Strings>("api_templates", {}, jsonread::Null::absent);
  in.Outputs = r.record("outputs", [](const json::Ordered& m) { return from_text(m, sst::decode_outputs); });
  // Absent and empty lists both leave OwnSkills empty, unlike Outputs above, which stays an
  // optional to tell the two apart.
  if (auto skills = r.record("own_skills", [](const json::Ordered& m) { return from_text(m, sst::decode_skills); })) {
    in.OwnSkills = std::move(*skills);
  }
  if (auto s = r.record("schedule", ReadSchedule)) in.Schedule = std::move(*s);
  in.Missed = str("missed");
  in.MaxRunsPerDay = r.get_or<std::int64_t>("max_runs_per_day", 0, jsonread::Null::absent);
  in.MaxMinutes = r.get_or<std::int64_t>("max_minutes", 0, jsonread::Null::absent);
  in.Enabled = r.get_or<bool>("enabled", false, jsonread::Null::absent);
  // One routine that fails to read refuses the whole agent; a null or missing list leaves Routines
  // empty.
  if (auto routines = r.records("routines", ReadRoutineInput, jsonread::Null::absent)) {
    in.Routines = std::move(*routines);
  }
  in.ProjectID = str("project_id");
  if (auto done = r.finish(); !done) return fail(done.error());
  return in;
}

}  // namespace morvalix::staff
