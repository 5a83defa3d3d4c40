/*
 * Implements the "staff" tool, which lets a project chat read and manage agents, their routines
 * and their runs through a single action argument. handle checks the scope, decodes the arguments
 * into one input struct and looks the action up in operations(). Reads go straight to the call's
 * StaffReader. Writes first validate the request and build a card detail, then wait in
 * chatops::Approve, and change something only after that succeeds. The tool's schema is put
 * together from the schemas of the two propose tools, so these share their definitions.
 */
#include "server/internal/mcp/stafftools/stafftools.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/ids/ids.h"
#include "common/jsonread/reader.h"
#include "common/text/text.h"
#include "server/internal/mcp/chatops/chatops.h"
#include "server/internal/mcp/tool/staff.h"
#include "server/internal/mcp/tool/staffadmin.h"
#include "server/internal/runs/errors.h"
#include "server/internal/staff/agentbuilder/agentbuilder.h"
#include "server/internal/staff/input.h"
#include "server/internal/staff/service.h"
#include "server/internal/store/staffstore/store.h"

namespace morvalix::mcp::stafftools {

namespace {

using Value = json::Value;
namespace sst = store::staffstore;

// A report longer than this reaches the agent cut, in code points.
constexpr std::size_t kReportChars = 8000;
// Applies both to one agent's history and to the runs taken from the inbox.
constexpr std::int64_t kRunsLimit = 50;

// The staff service or the builder is not wired.
constexpr Sentinel ErrUnavailable{"staff management unavailable"};

// Keeps ErrInvalid as the underlying error, so callers can still test for it, and adds the reason.
Error invalid(std::string_view why) { return Error(tool::ErrInvalid).wrap(std::string(why)); }

// A member that must be a JSON object when given; null reads as absent.
void rawObject(jsonread::ObjectReader& r, std::string_view key, std::optional<json::Ordered>& out) {
  const json::Ordered* m = r.find(key);
  if (!m || m->is_null()) return;
  if (!m->is_object()) {
    r.fail(key, Error(tool::ErrInvalid).wrap("not an object"));
    return;
  }
  out = *m;
}

// One struct holds the arguments of all the actions, and none is required while decoding. Each
// handler checks the ones it needs, and an id that is absent looks the same as an empty one.
struct input {
  std::string action;
  std::string agent_id;
  std::string routine_id;
  std::string run_id;
  std::optional<bool> enabled;
  std::optional<json::Ordered> draft;
  std::optional<json::Ordered> routine;
  std::optional<json::Ordered> changes;
  static void read(jsonread::ObjectReader& r, input& out) {
    if (auto v = r.opt<std::string>("action")) out.action = *v;
    if (auto v = r.opt<std::string>("agent_id")) out.agent_id = *v;
    if (auto v = r.opt<std::string>("routine_id")) out.routine_id = *v;
    if (auto v = r.opt<std::string>("run_id")) out.run_id = *v;
    if (auto v = r.opt<bool>("enabled")) out.enabled = *v;
    rawObject(r, "draft", out.draft);
    rawObject(r, "routine", out.routine);
    // Left to the patch, which refuses anything but a non-empty object.
    if (const json::Ordered* m = r.find("changes"); m && !m->is_null()) out.changes = *m;
  }
};

// The members of a definition read through reader(), each as its raw JSON;
// anything else is refused by the strict decoder around it.
json::Ordered members(jsonread::ObjectReader& r, std::initializer_list<std::string_view> keys) {
  json::Ordered obj = json::Ordered::object();
  for (std::string_view k : keys) {
    // An absent key stays absent and is not written as null, while a null that was given is
    // copied, so the reader behind this can tell the two apart.
    if (const json::Ordered* m = r.find(k)) obj[std::string(k)] = *m;
  }
  return obj;
}

// An agent definition as update patches it: every member the service
// reads of one, routines included so that a change naming them is seen.
struct agentDef {
  // Wraps the service's input type so that chatops::Patch and chatops::Changes can read and write
  // it through read and write_json. A member missing from the key list is never picked up here, so
  // a new definition member has to be added there too.
  staff::AgentInput in;
  static void read(jsonread::ObjectReader& r, agentDef& out) {
    json::Ordered obj = members(
        r, {"name", "avatar", "instructions", "provider", "model", "effort", "permission", "tools", "plugins",
            "api_templates", "outputs", "own_skills", "schedule", "missed", "max_runs_per_day", "max_minutes",
            "enabled", "routines", "project_id"});
    auto in = staff::ReadAgentInput(obj);
    if (!in) {
      // The service's error goes to the reader, and out keeps its earlier value.
      r.fail(in.error());
      return;
    }
    out.in = std::move(*in);
  }
};

// Takes the builder's JSON as the base, then sets own_skills and routines from the definition
// itself, over whatever the base holds for them. The card and the comparison in update both use
// this form, so a member left out here would not show up in either.
void write_json(json::Writer& w, const agentDef& d) {
  json::Writer base;
  staff::agentbuilder::write_json(base, d.in);
  json::Ordered obj = json::Ordered::parse(base.str());
  json::Writer skills;
  skills.begin_array();
  for (const auto& s : d.in.OwnSkills) sst::write_json(skills, s);
  skills.end_array();
  obj["own_skills"] = json::Ordered::parse(skills.str());
  json::Writer routines;
  routines.begin_array();
  for (const auto& rt : d.in.Routines) staff::write_json(routines, rt);
  routines.end_array();
  obj["routines"] = json::Ordered::parse(routines.str());
  w.raw(obj.dump());
}

// The routine counterpart of agentDef, limited to the five members an update may change.
struct routineDef {
  staff::RoutineInput in;
  static void read(jsonread::ObjectReader& r, routineDef& out) {
    json::Ordered obj = members(r, {"name", "instructions", "schedule", "missed", "enabled"});
    auto in = staff::ReadRoutineInput(obj);
    if (!in) {
      r.fail(in.error());
      return;
    }
    out.in = std::move(*in);
  }
};

void write_json(json::Writer& w, const routineDef& d) { staff::write_json(w, d.in); }

template <class T>
Value generic(const T& v) {
  // The call is unqualified, so the type of v selects the overload: the two above for the local
  // wrappers, argument-dependent lookup for the others. The written JSON is then turned into a
  // Value.
  json::Writer w;
  write_json(w, v);
  return chatops::detail::generic(w.str());
}

// ---- lookups ----

morvalix::Result<staff::AgentView> agent(const Context& ctx, const tool::Call& call, const input& in) {
  if (!call.StaffReader) return fail(ErrUnavailable);
  // A missing id is an argument error, while an id that matches no agent ends in ErrNotFound
  // below.
  if (in.agent_id.empty()) return fail(invalid("agent_id is required"));
  auto all = call.StaffReader->Agents(ctx, "");
  if (!all) return fail(all.error());
  for (auto& a : *all) {
    // The list is local and dropped on return, so the match can be moved out of it.
    if (a.Agent.ID == in.agent_id) return std::move(a);
  }
  return fail(sst::ErrNotFound);
}

struct agentRoutine {
  staff::AgentView agent;
  staff::RoutineView routine;
};

// Searches only the routines of the agent named by agent_id. The id of another agent's routine
// therefore ends in ErrNotFound, and both ids are needed even by actions that later pass only the
// routine's id to the writer.
morvalix::Result<agentRoutine> routine(const Context& ctx, const tool::Call& call, const input& in) {
  auto a = agent(ctx, call, in);
  if (!a) return fail(a.error());
  if (in.routine_id.empty()) return fail(invalid("routine_id is required"));
  for (const auto& rt : a->Routines) {
    if (rt.Routine.ID == in.routine_id) return agentRoutine{std::move(*a), rt};
  }
  return fail(sst::ErrNotFound);
}

// The card's detail: its kind and the agent's name, then the action's own.
Value card(std::string_view action, const std::string& name) {
  // For example, "update" and an agent named "Ada" give {"kind":"staff.update","name":"Ada"}.
  return Value{{"kind", "staff." + std::string(action)}, {"name", name}};
}

// ---- reads ----

morvalix::Result<Value> list(const Context& ctx, const tool::Call& call, const input&) {
  if (!call.StaffReader) return fail(ErrUnavailable);
  auto all = call.StaffReader->Agents(ctx, "");
  if (!all) return fail(all.error());
  Value agents = Value::array();
  for (const auto& a : *all) {
    // One more read per agent, so 20 agents take 21 reader calls. If any of them fails, the whole
    // listing fails and no partial list is returned.
    auto runs = call.StaffReader->AgentRuns(ctx, a.Agent.ID, 1);
    if (!runs) return fail(runs.error());
    agents.push_back(Value{{"id", a.Agent.ID},
                           {"name", a.Agent.Name},
                           {"project_id", a.Agent.ProjectID},
                           {"enabled", a.Agent.Enabled},
                           {"last_run", runs->empty() ? Value(nullptr) : generic(runs->front())}});
  }
  return Value{{"agents", std::move(agents)}};
}

morvalix::Result<Value> get(const Context& ctx, const tool::Call& call, const input& in) {
  auto a = agent(ctx, call, in);
  if (!a) return fail(a.error());
  return generic(*a);
}

// With an agent_id the runs are that agent's; without one they come from the inbox. Both kinds are
// returned under "runs" in the order the reader gives them.
morvalix::Result<Value> history(const Context& ctx, const tool::Call& call, const input& in) {
  if (!call.StaffReader) return fail(ErrUnavailable);
  Value runs = Value::array();
  if (!in.agent_id.empty()) {
    // Looked up first so that an unknown id is reported as not found before any runs are
    // requested.
    auto a = agent(ctx, call, in);
    if (!a) return fail(a.error());
    auto list = call.StaffReader->AgentRuns(ctx, a->Agent.ID, kRunsLimit);
    if (!list) return fail(list.error());
    for (const auto& r : *list) runs.push_back(generic(r));
  } else {
    auto list = call.StaffReader->Inbox(ctx, "", kRunsLimit);
    if (!list) return fail(list.error());
    for (const auto& r : *list) runs.push_back(generic(r));
  }
  return Value{{"runs", std::move(runs)}};
}

morvalix::Result<Value> report(const Context& ctx, const tool::Call& call, const input& in) {
  if (!call.StaffReader) return fail(ErrUnavailable);
  if (in.run_id.empty()) return fail(invalid("run_id is required"));
  auto text = call.StaffReader->Report(ctx, in.run_id);
  if (!text) return fail(text.error());
  // Counted in code points, not bytes: 8000 pass unchanged, 8001 are cut to 8000 and reported as
  // truncated.
  const bool cut = text::rune_count(*text) > kReportChars;
  // resize counts bytes, so the code point limit is first turned into a byte offset; cutting at
  // byte 8000 could split a multi-byte character.
  if (cut) text->resize(text::rune_offset(*text, kReportChars));
  return Value{{"run_id", in.run_id}, {"text", std::move(*text)}, {"truncated", cut}};
}

// ---- writes ----

morvalix::Result<Value> create(const Context& ctx, const tool::Call& call, const input& in) {
  if (!call.AgentDrafts) return fail(ErrUnavailable);
  if (!in.draft) return fail(invalid("draft is required"));
  auto prepared = call.AgentDrafts->PrepareAgent(ctx, call.Scope.ProjectID, in.draft->dump());
  if (!prepared) return fail(prepared.error());
  // The names refer into prepared, so the later move takes the definition from there without
  // another copy.
  auto& [definition, extra] = *prepared;
  Value detail = chatops::detail::generic(extra.dump());
  // The members set below need an object to go into, so any other kind of value is replaced by an
  // empty one.
  if (!detail.is_object()) detail = Value::object();
  // Set after the extra members, so kind, name and draft win over members of the same name in
  // them.
  detail["kind"] = "staff.create";
  detail["name"] = definition.Name;
  detail["draft"] = generic(agentDef{definition});
  if (auto ok = chatops::Approve(ctx, call, "staff", detail); !ok) return fail(ok.error());
  // A fresh card per call: the same draft allowed twice is two agents.
  const std::string card_id = "chat:" + ids::newID();
  auto made = call.AgentDrafts->CreateFromDraft(ctx, call.Scope.ProjectID, card_id, std::move(definition));
  if (!made) return fail(made.error());
  return Value{{"agent_id", made->ID}};
}

// Three versions are in play: current is the stored agent, patched is current with the changes
// applied, and checked is what the service returned for patched. The card compares current with
// checked, and checked is also what gets saved, so the approval covers any adjustment made by the
// check.
morvalix::Result<Value> update(const Context& ctx, const tool::Call& call, const input& in) {
  if (!call.StaffWriter) return fail(ErrUnavailable);
  auto a = agent(ctx, call, in);
  if (!a) return fail(a.error());
  if (!in.changes) return fail(invalid("changes is required"));
  // The stored agent read as a definition: the members both share.
  auto current = staff::ReadAgentInput(json::Ordered::parse(generic(a->Agent).dump()));
  if (!current) return fail(current.error());
  // Emptied so that routines found after the patch can only have come from the changes; the test
  // for them below depends on this.
  current->Routines.clear();
  // Patches a copy, because current is needed again as the "before" side of the card.
  auto patched = chatops::Patch(agentDef{*current}, in.changes->dump());
  if (!patched) return fail(invalid(patched.error().message()));
  // Naming the project is allowed as long as its value stays the same.
  if (patched->in.ProjectID != current->ProjectID) return fail(invalid("an update keeps the agent's project"));
  if (!patched->in.Routines.empty()) return fail(invalid("routines change through the routine actions"));
  auto checked = call.StaffWriter->Check(ctx, a->Agent.ProjectID, std::move(patched->in));
  if (!checked) return fail(checked.error());
  // current has no routines either, so the comparison shows none, and the definition handed to
  // Update carries none.
  checked->Routines.clear();
  Value detail = card("update", a->Agent.Name);
  detail["changes"] = chatops::Changes(agentDef{*current}, agentDef{*checked});
  if (auto ok = chatops::Approve(ctx, call, "staff", detail); !ok) return fail(ok.error());
  auto saved = call.StaffWriter->Update(ctx, a->Agent.ID, std::move(*checked));
  if (!saved) return fail(saved.error());
  return Value{{"agent_id", saved->ID}};
}

// The chat's activity row of a run goes in before the run is claimed: every
// change of the run, the claim included, then finds the chat to tell.
tool::BeforeClaim recordRun(const Context& ctx, const tool::Call& call) {
  // The callback holds references to ctx and call, so it must not be used after the handler that
  // made it has returned. Both users pass it directly into the writer call.
  return [&ctx, &call](const std::string& run_id) { return chatops::Record(ctx, call, "staff", run_id); };
}

// set_enabled, delete and run: a card naming the agent, then one call.
morvalix::Result<Value> agentWrite(const Context& ctx, const tool::Call& call, const input& in) {
  if (!call.StaffWriter) return fail(ErrUnavailable);
  auto a = agent(ctx, call, in);
  if (!a) return fail(a.error());
  Value detail = card(in.action, a->Agent.Name);
  detail["agent_id"] = a->Agent.ID;
  if (in.action == "set_enabled") {
    // Refused before the card goes up, so nobody is asked to approve an incomplete request. The
    // dereference after the approval relies on this check.
    if (!in.enabled) return fail(invalid("enabled is required"));
    // Turning off an active agent shows before true and after false. Equal values are not filtered
    // out and still raise a card.
    detail["changes"] = Value{{"enabled", Value{{"before", a->Agent.Enabled}, {"after", *in.enabled}}}};
  }
  // One approval serves all three actions; nothing above it changes the agent.
  if (auto ok = chatops::Approve(ctx, call, "staff", detail); !ok) return fail(ok.error());
  if (in.action == "set_enabled") {
    if (auto r = call.StaffWriter->SetEnabled(ctx, a->Agent.ID, *in.enabled); !r) return fail(r.error());
    return Value{{"agent_id", a->Agent.ID}};
  }
  if (in.action == "delete") {
    if (auto r = call.StaffWriter->Delete(ctx, a->Agent.ID); !r) return fail(r.error());
    return Value{{"agent_id", a->Agent.ID}};
  }
  // The remaining case is "run", as operations() sends only three actions here. Another action
  // mapped to this handler without its own branch would start a run.
  auto run = call.StaffWriter->RunNow(ctx, a->Agent.ID, recordRun(ctx, call));
  if (!run) return fail(run.error());
  return Value{{"run_id", run->ID}};
}

// The agent is resolved before the routine argument is checked, so an unknown agent is reported
// first.
morvalix::Result<Value> routineAdd(const Context& ctx, const tool::Call& call, const input& in) {
  if (!call.RoutineWriter) return fail(ErrUnavailable);
  auto a = agent(ctx, call, in);
  if (!a) return fail(a.error());
  if (!in.routine) return fail(invalid("routine is required"));
  auto proposal = call.RoutineWriter->PrepareRoutine(ctx, a->Agent.ID, in.routine->dump());
  if (!proposal) return fail(proposal.error());
  Value detail = card("routine_add", a->Agent.Name);
  // The card shows the whole proposal, while only its Draft is passed on to be created.
  detail["routine"] = generic(*proposal);
  if (auto ok = chatops::Approve(ctx, call, "staff", detail); !ok) return fail(ok.error());
  auto made = call.RoutineWriter->CreateRoutine(ctx, a->Agent.ID, std::move(proposal->Draft));
  if (!made) return fail(made.error());
  return Value{{"routine_id", made->ID}};
}

morvalix::Result<Value> routineUpdate(const Context& ctx, const tool::Call& call, const input& in) {
  if (!call.RoutineWriter) return fail(ErrUnavailable);
  auto found = routine(ctx, call, in);
  if (!found) return fail(found.error());
  if (!in.changes) return fail(invalid("changes is required"));
  // Refers into found, which has to stay alive and unmoved until the update below has used the id.
  const sst::Routine& stored = found->routine.Routine;
  // Built from the stored routine by hand, field by field. A field missing here would start from
  // its default, and the patch would then be applied to that and not to the stored value.
  routineDef current{staff::RoutineInput{.Name = stored.Name,
                                         .Instructions = stored.Instructions,
                                         .Schedule = stored.Schedule,
                                         .Missed = stored.Missed,
                                         .Enabled = stored.Enabled}};
  // current itself is not changed, so it can serve as the "before" side when the card is built.
  auto patched = chatops::Patch(current, in.changes->dump());
  if (!patched) return fail(invalid(patched.error().message()));
  // Returns the routine as it will be saved; the card and UpdateRoutine both use this result and
  // not the raw patch.
  auto checked = call.RoutineWriter->CheckRoutine(ctx, found->agent.Agent.ID, stored.ID, std::move(patched->in));
  if (!checked) return fail(checked.error());
  Value detail = card("routine_update", found->agent.Agent.Name);
  detail["routine"] = stored.Name;
  detail["changes"] = chatops::Changes(current, routineDef{*checked});
  if (auto ok = chatops::Approve(ctx, call, "staff", detail); !ok) return fail(ok.error());
  auto saved = call.RoutineWriter->UpdateRoutine(ctx, stored.ID, std::move(*checked));
  if (!saved) return fail(saved.error());
  return Value{{"routine_id", saved->ID}};
}

// routine_delete and routine_run: a card naming agent and routine, then one call.
morvalix::Result<Value> routineWrite(const Context& ctx, const tool::Call& call, const input& in) {
  if (!call.RoutineWriter) return fail(ErrUnavailable);
  auto found = routine(ctx, call, in);
  if (!found) return fail(found.error());
  // A reference into found, used after the approval and again in the reply, so found must outlive
  // both.
  const std::string& id = found->routine.Routine.ID;
  Value detail = card(in.action, found->agent.Agent.Name);
  detail["routine"] = found->routine.Routine.Name;
  detail["routine_id"] = id;
  if (auto ok = chatops::Approve(ctx, call, "staff", detail); !ok) return fail(ok.error());
  if (in.action == "routine_delete") {
    if (auto r = call.RoutineWriter->DeleteRoutine(ctx, id); !r) return fail(r.error());
    return Value{{"routine_id", id}};
  }
  // Reached for "routine_run" only, as the table sends just two actions here. The reply carries
  // the id of the new run, not that of the routine.
  auto run = call.RoutineWriter->RunRoutine(ctx, id, recordRun(ctx, call));
  if (!run) return fail(run.error());
  return Value{{"run_id", run->ID}};
}

using Operation = std::function<morvalix::Result<Value>(const Context&, const tool::Call&, const input&)>;

// In the order the schema lists the actions.
constexpr std::string_view kActions[] = {"list",   "get",         "runs",           "report",         "create",
                                         "update", "set_enabled", "delete",         "run",            "routine_add",
                                         "routine_update",        "routine_delete", "routine_run"};

// The names must match kActions, which feeds the schema: an action listed there but missing here
// would be offered and then refused as unknown. Some actions share a handler, which tells them
// apart by in.action. std::less<> allows lookups by other string types.
const std::map<std::string, Operation, std::less<>>& operations() {
  static const std::map<std::string, Operation, std::less<>> table = {
      {"list", list},
      {"get", get},
      {"runs", history},
      {"report", report},
      {"create", create},
      {"update", update},
      {"set_enabled", agentWrite},
      {"delete", agentWrite},
      {"run", agentWrite},
      {"routine_add", routineAdd},
      {"routine_update", routineUpdate},
      {"routine_delete", routineWrite},
      {"routine_run", routineWrite},
  };
  return table;
}

morvalix::Result<tool::Result> handle(const Context& ctx, const tool::Call& call, std::string_view raw) {
  // The registry lists the tool only in chats; a call from anywhere else
  // is refused here too, reads included.
  if (!tool::ProjectChat(call.Scope)) return chatops::Result(Error(runs::ErrActionDenied));
  // A decoding error goes back through chatops::Result, the same way as errors from the handlers.
  auto in = chatops::Decode<input>(raw);
  if (!in) return chatops::Result(in.error());
  // A missing action was decoded as an empty string, matches no entry and is refused like any
  // other unknown name.
  auto op = operations().find(in->action);
  if (op == operations().end()) return chatops::Result(invalid("unknown action"));
  auto out = op->second(ctx, call, *in);
  if (!out) return chatops::Result(out.error());
  return chatops::Result(*out);
}

// Describes the changes argument by borrowing the matching properties of the propose_agent schema,
// so a limit altered there applies here as well. project_id and routines are left out, in line
// with what update refuses.
json::Ordered changeSchema(const json::Ordered& agent) {
  const json::Ordered& props = agent.at("properties");
  json::Ordered p = json::Ordered::object();
  for (std::string_view key : {"name", "avatar", "instructions", "provider", "permission", "plugins", "api_templates",
                               "outputs", "schedule", "missed", "max_runs_per_day", "max_minutes"}) {
    // Each name in the list must exist in the propose_agent schema, because at() throws when it
    // does not. Renaming a property there means changing this list too.
    p[std::string(key)] = props.at(std::string(key));
  }
  // Plain strings written out here, not taken from the propose_agent schema as the properties
  // above are.
  p["model"] = json::Ordered{{"type", "string"}};
  p["effort"] = json::Ordered{{"type", "string"}};
  p["enabled"] = json::Ordered{{"type", "boolean"}};
  // The stored definition groups its tools, while propose_agent keeps them flat: builtin_tools
  // becomes tools.builtin, mcp_servers becomes tools.mcp, and skills moves under tools.
  json::Ordered tools = json::Ordered::object();
  tools["type"] = "object";
  tools["additionalProperties"] = false;
  tools["properties"] = json::Ordered::object();
  tools["properties"]["builtin"] = props.at("builtin_tools");
  tools["properties"]["mcp"] = props.at("mcp_servers");
  tools["properties"]["skills"] = props.at("skills");
  p["tools"] = std::move(tools);
  json::Ordered skill = json::Ordered::object();
  skill["type"] = "object";
  skill["additionalProperties"] = false;
  // A skill is given whole: all three texts are required even when only one of them differs.
  skill["required"] = json::Ordered::array({"name", "description", "body"});
  skill["properties"] = json::Ordered::object();
  for (std::string_view key : {"name", "description", "body"}) {
    skill["properties"][std::string(key)] = json::Ordered{{"type", "string"}};
  }
  json::Ordered own = json::Ordered::object();
  own["type"] = "array";
  own["maxItems"] = 10;
  own["items"] = std::move(skill);
  p["own_skills"] = std::move(own);
  json::Ordered out = json::Ordered::object();
  out["type"] = "object";
  out["additionalProperties"] = false;
  // An empty object would change nothing, so at least one member is asked for.
  out["minProperties"] = 1;
  out["properties"] = std::move(p);
  return out;
}

// Builds the schema for every action as one flat object. Only action is marked as required, since
// the other needs differ by action and are checked in the handlers.
std::string schema() {
  const json::Ordered& agent = tool::ProposeAgent().InputSchema;
  json::Ordered p = json::Ordered::object();
  json::Ordered action = json::Ordered::object();
  action["type"] = "string";
  action["enum"] = json::Ordered::array();
  // The enum follows the order of kActions.
  for (std::string_view a : kActions) action["enum"].push_back(std::string(a));
  p["action"] = std::move(action);
  // The minimum length matches the handlers, which treat an empty id as missing; for runs, leaving
  // agent_id out selects the inbox.
  auto id = [] {
    json::Ordered o = json::Ordered::object();
    o["type"] = "string";
    o["minLength"] = 1;
    return o;
  };
  p["agent_id"] = id();
  p["routine_id"] = id();
  p["run_id"] = id();
  p["run_id"]["description"] = "Staff run record id: use the id field returned by runs or list.last_run.";
  p["enabled"] = json::Ordered{{"type", "boolean"}};
  // The complete propose_agent schema is embedded, so a draft here has the same form as one given
  // to that tool.
  p["draft"] = agent;
  p["routine"] = tool::ProposeRoutine().InputSchema;
  p["changes"] = changeSchema(agent);
  json::Ordered out = json::Ordered::object();
  out["type"] = "object";
  out["additionalProperties"] = false;
  out["required"] = json::Ordered::array({"action"});
  out["properties"] = std::move(p);
  return out.dump();
}

// The 8000 in this text is written by hand and has to follow kReportChars; the requirements it
// lists per action likewise mirror the checks in the handlers.
constexpr std::string_view kDescription =
    "Reads need no card: list; get requires agent_id; runs takes agent_id optionally; report requires run_id, and "
    "its text is capped at 8000 characters. Every write waits for an approval card in all access modes; after "
    "action_denied, do not retry. create requires draft, the full propose_agent definition; its project defaults "
    "to this chat's. update requires agent_id and changes, only the changed fields; set_enabled requires agent_id "
    "and enabled; delete and run require agent_id. routine_add requires agent_id and routine, the full "
    "propose_routine definition; routine_update requires agent_id, routine_id and changes; routine_delete and "
    "routine_run require agent_id and routine_id.";

}  // namespace

const tool::Definition& Definition() {
  // The schema is assembled once, on the first call, and the definition is then shared by all
  // callers.
  static const tool::Definition d = tool::Define("staff", std::string(kDescription), schema(), handle);
  return d;
}

}  // namespace morvalix::mcp::stafftools
