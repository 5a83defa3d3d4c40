/*
 * Turns requests about agents, their routines and their outputs into checked store records and
 * views with next run times, and carries an agent's messages and rows to its integrations. Input
 * is normalised and checked before a write, and create and update operations answer the record
 * read back from the store. Sends and appends first resolve the calling run to its agent, then
 * match that agent's outputs by lowercased name against the integration registry. Methods share
 * the options set up by the constructor, and failures travel back as Result values, wrapped as
 * invalid where the caller's input is held to be the cause.
 */
#include "server/internal/staff/service.h"

#include <algorithm>
#include <memory>
#include <set>

#include <unicode/uchar.h>

#include <date/tz.h>

#include "common/fs/fs.h"
#include "common/text/text.h"
#include "server/internal/staff/sheet/sheet.h"
#include "server/internal/staff/rules.h"

namespace morvalix::staff {

namespace {

constexpr std::string_view kAppOutput = "App";

// Maps a caller's limit into 1 to kMaxListLimit: 0 or -5 becomes 50, 120 stays 120 and 500 becomes
// 200.
std::int64_t clampLimit(std::int64_t limit) {
  if (limit <= 0) return kDefaultListLimit;
  return std::min(limit, kMaxListLimit);
}

// Lowercases code point by code point, because a bytewise pass would miss letters outside ASCII
// such as Ä. The mapping is one to one, so ß and ss stay different. Names match regardless of case
// only when both sides have gone through this function.
std::string lower(std::string_view s) {
  std::u32string cps = text::to_utf32(s);
  for (auto& c : cps) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return text::to_utf8(cps);
}

// The agent input's own fields on an agent record; id, project, avatar
// and times are the caller's.
void fill(sst::Agent& a, AgentInput& in) {
  a.Name = in.Name;
  a.Instructions = in.Instructions;
  a.Provider = in.Provider;
  a.Model = in.Model;
  a.Effort = in.Effort;
  a.Permission = in.Permission;
  a.Tools = in.Tools;
  a.Plugins = in.Plugins;
  a.APITemplates = in.APITemplates;
  // normalizeAgent has set Outputs by the time a record is filled, so the empty fallback only
  // covers input that skipped it.
  a.Outputs = in.Outputs.value_or(std::vector<sst::Output>{});
  a.OwnSkills = in.OwnSkills;
  a.Schedule = in.Schedule;
  a.Missed = in.Missed;
  a.MaxRunsPerDay = in.MaxRunsPerDay;
  a.MaxMinutes = in.MaxMinutes;
  a.Enabled = in.Enabled;
}

// ID, AgentID and Position are left untouched, which lets UpdateRoutine fill a stored record
// without moving the routine or giving it to another agent.
void fill(sst::Routine& r, const RoutineInput& in) {
  r.Name = in.Name;
  r.Instructions = in.Instructions;
  r.Schedule = in.Schedule;
  r.Missed = in.Missed;
  r.Enabled = in.Enabled;
}

// The report path is derived from the routine's name, so a rename changes where the report is
// expected. NextAt stays empty when the agent or the routine is switched off, or when the schedule
// has no further slot.
RoutineView routineView(const sst::Routine& r, bool agent_enabled, timefmt::Time now) {
  RoutineView v{.Routine = r, .Report = "reports/" + routineFile(r.Name) + ".md"};
  if (agent_enabled && r.Enabled) {
    // Looking from now minus the offset keeps a slot whose offset start is
    // still ahead as the next run.
    const auto offset = OffsetFor(r.ID);
    // With a slot at 09:00, an offset of 5 minutes and now at 09:03, the search starts at 08:58,
    // finds 09:00 and shows 09:05. Searching from 09:03 would pass over that start although it is
    // still ahead.
    const schedule::Slot next = schedule::Next(r.Schedule, now - offset);
    if (next.found) v.NextAt = next.at + offset;
  }
  return v;
}

// The key is written even without a time, as null, so readers can rely on it being there.
void next_at(json::Writer& w, const std::optional<timefmt::Time>& t) {
  w.key("next_at");
  if (t) w.string(timefmt::rfc3339_nano(*t));
  else w.null();
}

// The named zone, else the system's; null (UTC) when neither is known.
const date::time_zone* localZone(const std::string& name) {
  // A given name is final: whatever schedule::zone answers is returned, without falling back to
  // the system's zone.
  if (!name.empty()) return schedule::zone(name);
  try {
    // current_zone throws when the system's zone can't be determined; catching that here keeps it
    // from escaping the Service constructor.
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

void write_json(json::Writer& w, const RoutineView& v) {
  w.begin_object();
  // Writes only members, not an object of its own, so the view's keys land beside the record's in
  // one object. It therefore has to stand between begin_object and end_object.
  sst::routine_members(w, v.Routine);
  next_at(w, v.NextAt);
  w.member("report", v.Report);
  w.end_object();
}

void write_json(json::Writer& w, const AgentView& v) {
  w.begin_object();
  sst::agent_members(w, v.Agent);
  next_at(w, v.NextAt);
  w.key("routines").begin_array();
  for (const auto& r : v.Routines) write_json(w, r);
  w.end_array();
  w.end_object();
}

void write_json(json::Writer& w, const IntegrationView& v) {
  w.begin_object();
  integration::spec_members(w, v.Spec);
  // An integration without an account gets no status key at all, unlike next_at, which is written
  // as null.
  if (v.Status) {
    w.key("status");
    integration::write_json(w, *v.Status);
  }
  w.end_object();
}

// Fills in the options that may be left out, so later code can use Clock and Integrations without
// a null check. Store and NewID get no default: store() dereferences the pointer directly, so the
// caller must set it and keep the store alive as long as the service. The body must read opts_, as
// opts has been moved from.
Service::Service(Options opts) : opts_(std::move(opts)) {
  if (!opts_.Clock) opts_.Clock = wallClock();
  local_ = localZone(opts_.LocalZone);
  if (opts_.MaxActive <= 0) opts_.MaxActive = kDefaultMaxActive;
  if (!opts_.Integrations) opts_.Integrations = std::make_shared<const integration::Registry>();
}

// Tells an absent list from an empty one: absent takes the default output, while an empty list is
// kept and gives an agent without outputs. A list that passes is answered unchanged, in its own
// order.
Result<std::vector<sst::Output>> Service::checkOutputs(const std::optional<std::vector<sst::Output>>& outputs) const {
  if (!outputs) {
    std::vector<sst::Output> none;
    if (opts_.Integrations->Get("app")) none.push_back({.Name = std::string(kAppOutput), .Integration = "app"});
    return none;
  }
  std::set<std::string> names;
  for (const auto& o : *outputs) {
    auto* i = opts_.Integrations->Get(o.Integration);
    if (!i) return fail(invalid("unknown integration " + o.Integration));
    // The name's form is tested first, so only valid names enter the set. The set holds lowercased
    // names, so "News" followed by "news" fails on the second insert; SendMessage and AppendRow
    // compare names the same way.
    if (!validOutputName(o.Name) || !names.insert(lower(o.Name)).second) {
      return fail(invalid("outputs have unique names of 1–40 letters, digits, spaces, - or _"));
    }
    if (auto r = checkSettings(*i, o.Settings); !r) return fail(r.error());
  }
  return *outputs;
}

// Required fields are checked before the integration's own validator runs, so a validator can
// count on them being present and not blank. Keys the spec does not list are not refused here.
Result<void> Service::checkSettings(integration::Integration& i,
                                    const std::map<std::string, std::string>& settings) const {
  const integration::Spec spec = i.Spec();
  for (const auto& f : spec.Agent) {
    if (!f.Required) continue;
    auto it = settings.find(f.Key);
    // A value of spaces alone counts as missing.
    if (it == settings.end() || text::trim_space(it->second).empty()) {
      return fail(invalid(spec.ID + " needs " + f.Key));
    }
  }
  if (auto* v = integration::role_of<integration::Validator>(&i)) {
    if (auto r = v->Validate(settings); !r) return fail(invalid(r.error()));
  }
  return {};
}

// Changes the input in place. After success Outputs holds a value, either the checked list or the
// default one.
Result<void> Service::normalizeAgent(AgentInput& in) const {
  if (auto r = normalize(in); !r) return r;
  auto outputs = checkOutputs(in.Outputs);
  if (!outputs) return fail(outputs.error());
  in.Outputs = std::move(*outputs);
  return {};
}

// Stores nothing, so it also serves to try an input out. Create runs it as its first step; Update
// goes through normalizeAgent instead, because an empty avatar there means keeping the stored one.
Result<AgentInput> Service::Check(const Context& ctx, const std::string& project_id, AgentInput in) {
  if (auto r = normalizeAgent(in); !r) return fail(r.error());
  if (in.Avatar.empty()) {
    auto agents = store().Agents(ctx, project_id);
    if (!agents) return fail(agents.error());
    in.Avatar = freeAvatar(*agents);
  }
  return in;
}

Result<sst::Agent> Service::Create(const Context& ctx, const std::string& project_id, AgentInput in) {
  auto checked = Check(ctx, project_id, std::move(in));
  if (!checked) return fail(checked.error());
  in = std::move(*checked);

  sst::Agent a;
  a.ID = opts_.NewID();
  a.ProjectID = project_id;
  a.Avatar = in.Avatar;
  fill(a, in);
  // The agent and its routines are stored together or not at all: a half
  // stored agent is one the user never asked for.
  auto stored = store().Write(ctx, [&](const Context& wctx) -> Result<void> {
    if (auto r = store().PutAgent(wctx, a); !r) return r;
    for (std::size_t i = 0; i < in.Routines.size(); ++i) {
      sst::Routine r;
      r.ID = opts_.NewID();
      r.AgentID = a.ID;
      // The position is the index in the input, so the routines keep the order the user gave: 0,
      // 1, 2 and so on.
      r.Position = static_cast<std::int64_t>(i);
      fill(r, in.Routines[i]);
      if (auto put = store().PutRoutine(wctx, r); !put) return put;
    }
    return {};
  });
  // Every error of the write is reported as invalid with its cause inside, storage errors
  // included. Update passes the store's errors on as they are.
  if (!stored) return fail(invalid(stored.error()));
  return store().Agent(ctx, a.ID);
}

// Starts from the stored record and lays the input over it, so the id and project survive.
// Routines in the input are ignored. An input without outputs takes the default of checkOutputs,
// not the outputs stored before.
Result<sst::Agent> Service::Update(const Context& ctx, const std::string& id, AgentInput in) {
  auto stored = store().Agent(ctx, id);
  if (!stored) return fail(stored.error());
  if (auto r = normalizeAgent(in); !r) return fail(r.error());
  sst::Agent a = std::move(*stored);
  if (!in.Avatar.empty()) a.Avatar = in.Avatar;
  fill(a, in);
  if (auto r = store().PutAgent(ctx, a); !r) return fail(r.error());
  return store().Agent(ctx, id);
}

Result<std::vector<AgentView>> Service::Agents(const Context& ctx, const std::string& project_id) {
  auto agents = store().Agents(ctx, project_id);
  if (!agents) return fail(agents.error());
  // An empty agent id lists the routines of every agent, so one read serves the whole answer
  // instead of one read per agent.
  auto routines = store().Routines(ctx, "");
  if (!routines) return fail(routines.error());
  // The time is taken once, so every next run time in the answer is measured from the same
  // instant.
  const timefmt::Time now = opts_.Clock->Now();

  // Routines come ordered by agent, so each agent's are one run of the list.
  std::map<std::string_view, std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t i = 0; i < routines->size(); ++i) {
    // Each span is a half-open index range: routines of agents A, A, B give A [0, 2) and B [2, 3).
    // This depends on the grouping; in the order A, B, A the span of A would be [0, 3) and take in
    // B's routine. The keys are views into the routines' AgentID strings, so the list must not
    // change while spans is in use.
    auto [it, fresh] = spans.try_emplace((*routines)[i].AgentID, i, i);
    it->second.second = i + 1;
  }
  std::vector<AgentView> out;
  out.reserve(agents->size());
  for (auto& a : *agents) {
    AgentView v{.Agent = std::move(a)};
    if (auto it = spans.find(v.Agent.ID); it != spans.end()) {
      for (std::size_t i = it->second.first; i < it->second.second; ++i) {
        RoutineView r = routineView((*routines)[i], v.Agent.Enabled, now);
        // Keeps the earliest time. Routines without one are passed over, so a disabled agent ends
        // up with no time of its own.
        if (r.NextAt && (!v.NextAt || *r.NextAt < *v.NextAt)) v.NextAt = r.NextAt;
        v.Routines.push_back(std::move(r));
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<void> Service::SetEnabled(const Context& ctx, const std::string& id, bool enabled) {
  return store().SetEnabled(ctx, id, enabled);
}

Result<void> Service::Delete(const Context& ctx, const std::string& id) { return store().DeleteAgent(ctx, id); }

// An empty project id is replaced by the id of the drafts project before the move, so MoveAgent
// gets a concrete target.
Result<void> Service::SetProject(const Context& ctx, const std::string& id, const std::string& project_id) {
  if (auto a = store().Agent(ctx, id); !a) return fail(a.error());
  std::string target = project_id;
  if (target.empty()) {
    auto drafts = store().DraftsProject(ctx);
    if (!drafts) return fail(drafts.error());
    target = std::move(*drafts);
  }
  auto moved = store().MoveAgent(ctx, id, target);
  // The agent was just read, so not found names the project.
  if (!moved && moved.error().is(sst::ErrNotFound)) return fail(invalid("unknown project"));
  return moved;
}

Result<std::vector<sst::InboxRun>> Service::Inbox(const Context& ctx, const std::string& project_id,
                                                  std::int64_t limit) {
  return store().Inbox(ctx, project_id, clampLimit(limit));
}

Result<std::vector<sst::Run>> Service::AgentRuns(const Context& ctx, const std::string& agent_id, std::int64_t limit) {
  return store().AgentRuns(ctx, agent_id, clampLimit(limit));
}

Result<void> Service::Seen(const Context& ctx, const std::vector<std::string>& ids) {
  return store().MarkSeen(ctx, ids);
}

Result<std::vector<sst::Notice>> Service::Notices(const Context& ctx, const std::string& project_id,
                                                   std::int64_t limit) {
  return store().Notices(ctx, project_id, clampLimit(limit));
}

Result<void> Service::SeeNotices(const Context& ctx, const std::vector<std::string>& ids) {
  return store().SeeNotices(ctx, ids);
}

Result<folder::Folder> Service::Files(const Context& ctx, const std::string& agent_id) {
  // The agent is looked up before its folder is touched, so a folder left on disk for an agent the
  // store no longer has is not listed.
  if (auto a = store().Agent(ctx, agent_id); !a) return fail(a.error());
  folder::Folder f{.Path = agentDir(agent_id)};
  auto files = folder::List(f.Path);
  if (!files) return fail(files.error());
  f.Files = std::move(*files);
  return f;
}

Result<folder::Content> Service::File(const Context& ctx, const std::string& agent_id, const std::string& name) {
  if (auto a = store().Agent(ctx, agent_id); !a) return fail(a.error());
  auto c = folder::Read(agentDir(agent_id), name, sheet::Preview);
  // The folder's own not-found error is turned into the store's, so callers test one sentinel
  // whether the agent or the file is missing. Other errors pass unchanged.
  if (!c && c.error().is(folder::ErrNotFound)) return fail(sst::ErrNotFound);
  return c;
}

Result<folder::Image> Service::Image(const Context& ctx, const std::string& agent_id, const std::string& name) {
  if (auto a = store().Agent(ctx, agent_id); !a) return fail(a.error());
  auto img = folder::OpenImage(agentDir(agent_id), name);
  if (!img && img.error().is(folder::ErrNotFound)) return fail(sst::ErrNotFound);
  return img;
}

// Shared by the dry check, creation and update. An empty routine_id means a new routine. The input
// is normalised in place first, because the name comparison needs its final form, and the agent's
// routines are answered so that CreateRoutine can count them without a second read.
Result<std::vector<sst::Routine>> Service::checkRoutine(const Context& ctx, const std::string& agent_id,
                                                        const std::string& routine_id, RoutineInput& in) {
  if (auto r = normalize(in); !r) return fail(r.error());
  auto routines = store().Routines(ctx, agent_id);
  if (!routines) return fail(routines.error());
  const std::string stem = routineFile(in.Name);
  for (const auto& r : *routines) {
    // Compares file stems and not names, since the stem decides the report path: two names with
    // the same stem would write to one report file. The routine being updated is skipped, or
    // saving it under its present name would fail.
    if (r.ID != routine_id && routineFile(r.Name) == stem) return fail(invalid("routine names of one agent differ"));
  }
  // The limit applies to new routines only, so an agent already at the limit can still have its
  // routines edited.
  if (routine_id.empty() && routines->size() >= kMaxRoutines) return fail(invalid("at most 12 routines per agent"));
  return routines;
}

Result<RoutineInput> Service::CheckRoutine(const Context& ctx, const std::string& agent_id,
                                           const std::string& routine_id, RoutineInput in) {
  if (auto r = checkRoutine(ctx, agent_id, routine_id, in); !r) return fail(r.error());
  return in;
}

Result<sst::Routine> Service::CreateRoutine(const Context& ctx, const std::string& agent_id, RoutineInput in) {
  // checkRoutine reads only the routines, so the agent itself has to be looked up here.
  if (auto a = store().Agent(ctx, agent_id); !a) return fail(a.error());
  auto routines = checkRoutine(ctx, agent_id, "", in);
  if (!routines) return fail(routines.error());
  sst::Routine r;
  r.ID = opts_.NewID();
  r.AgentID = agent_id;
  r.Position = static_cast<std::int64_t>(routines->size());
  fill(r, in);
  if (auto put = store().PutRoutine(ctx, r); !put) return fail(put.error());
  return store().Routine(ctx, r.ID);
}

Result<sst::Routine> Service::UpdateRoutine(const Context& ctx, const std::string& id, RoutineInput in) {
  auto r = store().Routine(ctx, id);
  if (!r) return fail(r.error());
  // The agent id comes from the stored routine, so the names are compared within the agent that
  // really owns it.
  if (auto checked = checkRoutine(ctx, r->AgentID, id, in); !checked) return fail(checked.error());
  fill(*r, in);
  if (auto put = store().PutRoutine(ctx, *r); !put) return fail(put.error());
  return store().Routine(ctx, id);
}

Result<void> Service::SetRoutineEnabled(const Context& ctx, const std::string& id, bool enabled) {
  return store().SetRoutineEnabled(ctx, id, enabled);
}

Result<void> Service::DeleteRoutine(const Context& ctx, const std::string& id) {
  auto r = store().Routine(ctx, id);
  if (!r) return fail(r.error());
  auto siblings = store().Routines(ctx, r->AgentID);
  if (!siblings) return fail(siblings.error());
  // The list includes the routine to be deleted: with one entry the delete is refused, with two it
  // leaves one.
  if (siblings->size() < 2) return fail(invalid("an agent keeps at least one routine"));
  return store().DeleteRoutine(ctx, id);
}

Result<std::vector<IntegrationView>> Service::Integrations(const Context& ctx) {
  std::vector<IntegrationView> out;
  for (const auto& i : opts_.Integrations->All()) {
    IntegrationView v{.Spec = i->Spec()};
    if (auto* c = integration::role_of<integration::Connector>(i.get())) {
      auto status = c->Status(ctx);
      // One account whose status can't be read fails the whole list.
      if (!status) return fail(status.error());
      v.Status = std::move(*status);
    }
    out.push_back(std::move(v));
  }
  return out;
}

// The pointer is borrowed from the registry that opts_ holds; callers must not delete it.
Result<integration::Connector*> Service::connector(const std::string& id) const {
  auto* c = integration::role_of<integration::Connector>(opts_.Integrations->Get(id));
  if (c == nullptr) return fail(sst::ErrNotFound);
  return c;
}

Result<integration::Status> Service::Connect(const Context& ctx, const std::string& id,
                                             const std::map<std::string, std::string>& fields) {
  auto c = connector(id);
  if (!c) return fail(c.error());
  auto status = (*c)->Connect(ctx, fields);
  // Connect's errors are wrapped as invalid because they answer the fields the user entered.
  // CheckIntegration and Disconnect hand on the integration's own errors.
  if (!status) return fail(invalid(status.error()));
  return status;
}

Result<integration::Status> Service::CheckIntegration(const Context& ctx, const std::string& id) {
  auto c = connector(id);
  if (!c) return fail(c.error());
  return (*c)->Check(ctx);
}

Result<void> Service::Disconnect(const Context& ctx, const std::string& id) {
  auto c = connector(id);
  if (!c) return fail(c.error());
  return (*c)->Disconnect(ctx);
}

// Works in three passes: pick the matching outputs, begin their preparation, then send one after
// the other. Nothing is sent before the outputs have been picked.
Result<std::string> Service::SendMessage(const Context& ctx, std::string_view task_id, const std::string& worker_id,
                                         const std::string& channel, const std::string& title,
                                         const std::string& text) {
  auto found = agentOf(ctx, task_id, worker_id);
  if (!found) return fail(found.error());
  // These names refer into found, and each Turn keeps a pointer into agent.Outputs, so found must
  // outlive turns.
  const auto& [run_id, agent] = *found;
  const std::string wanted = lower(channel);
  struct Turn {
    const sst::Output* output;
    integration::Channel* channel;
    std::unique_ptr<integration::Prepared> prepared;
  };
  std::vector<Turn> turns;
  for (const auto& o : agent.Outputs) {
    auto* ch = integration::role_of<integration::Channel>(opts_.Integrations->Get(o.Integration));
    // Outputs whose integration is no channel are passed over. An empty channel name picks every
    // channel output; "news" picks only the one called "News" or another spelling of the same
    // letters.
    if (ch == nullptr || (!channel.empty() && lower(o.Name) != wanted)) continue;
    turns.push_back(Turn{.output = &o, .channel = ch, .prepared = nullptr});
  }
  // What a channel's send waits on longest (the bot token's read over
  // D-Bus) needs nothing the earlier sends decide: every send the message
  // makes begins it now, so it runs beside the sends before it. Only the
  // agent's own channels are asked, so a message to none of them reads no
  // secret.
  for (auto& t : turns) t.prepared = t.channel->Prepare(ctx);
  std::vector<std::string> sent;
  std::optional<Error> failed;
  // Sends in the order of the agent's outputs. The prepared part is moved into the send, so a turn
  // can be sent only once.
  for (auto& t : turns) {
    const auto& o = *t.output;
    // One channel's failure does not keep the message from the others.
    auto r = t.channel->SendPrepared(ctx, target(run_id, o, agent), integration::Message{.Title = title, .Text = text},
                                     std::move(t.prepared));
    if (r) {
      sent.push_back(o.Name);
      continue;
    }
    // The output's name is wrapped around the error, so the joined failures still tell which
    // channel each belongs to.
    const Error e = r.error().wrap(o.Name);
    failed = failed ? Error::join(*failed, e) : e;
  }
  std::string names;
  for (const auto& n : sent) names += (names.empty() ? "" : ", ") + n;
  // This test has to come first: once it has passed, an empty sent list can only mean that no
  // output matched.
  if (sent.empty() && failed) return fail(*failed);
  if (sent.empty()) {
    return fail(Error("channel_unknown: you have no channel called " + (channel.empty() ? "at all" : channel) +
                      "; use the names listed in your instructions"));
  }
  // A partial failure is answered as a value and not an error, because the caller must learn which
  // channels already have the message. With News and Ops sent and a third failing, the text begins
  // "News, Ops (failed: ".
  if (failed) return names + " (failed: " + failed->message() + ")";
  return names;
}

// Stops at the first matching dataset output, whether or not the append succeeds. Unlike in
// SendMessage, an empty name does not stand for every output.
Result<std::string> Service::AppendRow(const Context& ctx, std::string_view task_id, const std::string& worker_id,
                                      const std::string& dataset, const std::vector<std::string>& columns,
                                      const std::vector<json::Ordered>& values) {
  auto found = agentOf(ctx, task_id, worker_id);
  if (!found) return fail(found.error());
  const auto& [run_id, agent] = *found;
  const std::string wanted = lower(dataset);
  for (const auto& o : agent.Outputs) {
    auto* ds = integration::role_of<integration::Dataset>(opts_.Integrations->Get(o.Integration));
    if (ds == nullptr || lower(o.Name) != wanted) continue;
    // Creating an agent stores records only, so its folder may not exist yet when the first row
    // arrives. Mode 0700 opens it to its owner alone.
    if (auto r = fs::mkdir_all(agentDir(agent.ID), 0700); !r) return fail(r.error().wrap("agent folder"));
    return ds->Append(ctx, target(run_id, o, agent), integration::Row{.Columns = columns, .Values = values});
  }
  return fail(Error("dataset_unknown: you have no dataset called " + dataset +
                    "; use the names listed in your instructions"));
}

// Searches on the bare slots and adds the offset only to the times it answers. The schedule is
// validated before any slot is sought.
Result<std::vector<timefmt::Time>> Service::PreviewSchedule(const std::string& routine_id, int count,
                                                            const schedule::Schedule& s) const {
  if (auto r = schedule::Validate(s); !r) return fail(invalid(r.error()));
  const auto offset = routine_id.empty() ? std::chrono::seconds(0) : OffsetFor(routine_id);
  // A count of 0 becomes 1 and 50 becomes 10, so the loop has a bound even for a schedule that
  // never ends.
  count = std::clamp(count, 1, kMaxPreview);
  std::vector<timefmt::Time> out;
  timefmt::Time from = opts_.Clock->Now();
  while (static_cast<int>(out.size()) < count) {
    const schedule::Slot next = schedule::Next(s, from);
    if (!next.found) break;
    out.push_back(next.at + offset);
    // Continues from the slot itself and not from the shifted time, which could jump over slots
    // lying closer together than the offset. The loop relies on Next answering a slot later than
    // the time it is given.
    from = next.at;
  }
  return out;
}

}  // namespace morvalix::staff
