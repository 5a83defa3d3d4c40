/*
 * Runs the builder conversation and turns the JSON its run proposes into a checked agent draft.
 * Send validates a message, opens the project's thread and starts a run; ProposeAgent and
 * PrepareAgent both go through prepare, which decodes the JSON, resolves names and lists what is
 * still missing; CreateFromDraft later makes the agent. The stored View of each project ties these
 * calls together: it holds the thread id and the agent made for each card.
 */
#include "server/internal/staff/agentbuilder/agentbuilder.h"

#include <algorithm>
#include <array>

#include "common/fs/fs.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "common/log/log.h"
#include "server/internal/runs/errors.h"
#include "server/internal/staff/rules.h"
#include "server/internal/staff/schedule/schedule.h"

namespace morvalix::staff::agentbuilder {

namespace sst = store::staffstore;

namespace {

constexpr std::array<std::string_view, 5> kBuiltinTools = {"repo_read", "edit", "bash", "web_fetch", "browser"};
// Used when a proposal leaves builtin_tools out; bash and web_fetch have to be asked for by name.
constexpr std::array<std::string_view, 3> kDefaultTools = {"repo_read", "edit", "browser"};
// These name parts of the card, not keys of the proposal: "tools" and "limits" are accepted here
// although decode knows no such keys.
constexpr std::array<std::string_view, 11> kSuggestable = {"name",    "avatar",        "instructions", "schedule",
                                                           "tools",   "api_templates", "outputs",      "permission",
                                                           "limits",  "missed",        "project"};
constexpr std::string_view kRole = "custom";

// Takes arrays of string_view and vectors of string alike; `none` is returned when the joined text
// is empty.
template <class List>
std::string joined(const List& list, std::string_view none = "") {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out.empty() ? std::string(none) : out;
}

template <class List>
bool among(const List& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

void strings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// The arguments of propose_agent, read strictly.
struct proposal {
  AgentInput In;
  // Optional because absent and empty differ: absent takes kDefaultTools, an empty list gives the
  // agent no built-in tools.
  std::optional<std::vector<std::string>> BuiltinTools;
  // This list and the next three hold names as the engine wrote them; prepare checks them against
  // what the target project and provider offer.
  std::vector<std::string> Plugins;
  std::vector<std::string> MCPServers;
  std::vector<std::string> Skills;
  std::vector<std::string> APITemplates;
  std::string Project;
  std::vector<std::string> Suggested;
};

// The readers hand back plain values, so a refusal shows only at finish(); nothing in p may be
// used before that check has passed.
Result<proposal> decode(std::string_view raw) {
  auto v = jsonread::parse(raw);
  if (!v) return fail(invalid(v.error().message()));
  jsonread::ObjectReader r(*v, "", jsonread::Unknown::refuse);
  proposal p;
  // A JSON null counts as a key left out and reads as the empty string.
  auto str = [&r](std::string_view key) { return r.get_or<std::string>(key, "", jsonread::Null::absent); };
  auto list = [&r](std::string_view key) {
    return r.get_or<jsonread::Strings>(key, {}, jsonread::Null::absent);
  };
  p.In.Name = str("name");
  p.In.Avatar = str("avatar");
  p.In.Instructions = str("instructions");
  p.In.Provider = str("provider");
  p.In.Permission = str("permission");
  p.BuiltinTools = r.opt<jsonread::Strings>("builtin_tools");
  p.Plugins = list("plugins");
  p.MCPServers = list("mcp_servers");
  p.Skills = list("skills");
  p.APITemplates = list("api_templates");
  // Encoded back to text because the store's decoder takes JSON text.
  p.In.Outputs = r.record("outputs", [](const json::Ordered& m) { return sst::decode_outputs(json::encode(m)); });
  if (auto s = r.record("schedule", ReadSchedule)) p.In.Schedule = std::move(*s);
  p.In.Missed = str("missed");
  p.In.MaxRunsPerDay = r.get_or<std::int64_t>("max_runs_per_day", 0, jsonread::Null::absent);
  p.In.MaxMinutes = r.get_or<std::int64_t>("max_minutes", 0, jsonread::Null::absent);
  p.Project = str("project");
  p.Suggested = list("suggested");
  if (auto done = r.finish(); !done) return fail(invalid(done.error().message()));
  return p;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so limits apply to
// characters: "ü" is the two bytes C3 BC and counts as 1.
std::size_t codePoints(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Empty text is blank too, since all_of holds on an empty range. The lambda takes unsigned char
// because isspace is undefined for negative values.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

void to_json(json::Ordered& j, const View& v) {
  j = json::Ordered::object();
  j["thread_id"] = v.ThreadID;
  j["created"] = v.Created;
}

// Lenient on purpose of reading: a missing thread_id becomes the empty string, which Open takes as
// "no thread yet", and a missing or non-object "created" leaves the map as it is.
void from_json(const json::Ordered& j, View& v) {
  v.ThreadID = j.value("thread_id", std::string());
  if (auto it = j.find("created"); it != j.end() && it->is_object()) {
    v.Created = it->get<std::map<std::string, std::string>>();
  }
}

void write_json(json::Writer& w, const View& v) {
  w.begin_object().member("thread_id", v.ThreadID).key("created").begin_object();
  for (const auto& [card, agent] : v.Created) w.member(card, agent);
  w.end_object().end_object();
}

// Empty fields are left out, so an account entry carries only output and integration, and a secret
// entry only template_id and template.
void write_json(json::Writer& w, const Missing& m) {
  w.begin_object().member("kind", m.Kind);
  if (!m.Output.empty()) w.member("output", m.Output);
  if (!m.Integration.empty()) w.member("integration", m.Integration);
  if (!m.TemplateID.empty()) w.member("template_id", m.TemplateID);
  if (!m.Template.empty()) w.member("template", m.Template);
  w.end_object();
}

void write_json(json::Writer& w, const AgentInput& in) {
  w.begin_object();
  w.member("name", in.Name).member("avatar", in.Avatar).member("instructions", in.Instructions);
  w.member("provider", in.Provider).member("model", in.Model).member("effort", in.Effort);
  w.member("permission", in.Permission);
  // Tools, plugins and outputs are omitted when unset, which keeps "not given" distinct from an
  // empty selection or list.
  if (in.Tools) {
    w.key("tools");
    sst::write_json(w, *in.Tools);
  }
  // The selection arrives as finished JSON; writing it with string() would quote it a second time.
  if (in.Plugins) w.key("plugins").raw(sst::encode_selection(*in.Plugins));
  strings(w, "api_templates", in.APITemplates);
  if (in.Outputs) {
    w.key("outputs").begin_array();
    for (const auto& o : *in.Outputs) sst::write_json(w, o);
    w.end_array();
  }
  w.key("schedule");
  sst::write_json(w, in.Schedule);
  w.member("missed", in.Missed);
  w.member("max_runs_per_day", in.MaxRunsPerDay).member("max_minutes", in.MaxMinutes);
  w.member("enabled", in.Enabled);
  w.member("project_id", in.ProjectID);
  w.end_object();
}

void write_json(json::Writer& w, const Proposal& p) {
  w.begin_object();
  w.key("draft");
  write_json(w, p.Draft);
  w.member("project", p.Project);
  strings(w, "suggested", p.Suggested);
  w.key("missing").begin_array();
  for (const auto& m : p.Missing) write_json(w, m);
  w.end_array();
  w.member("note", p.Note);
  w.end_object();
}

Result<void> check(const message::Message& m) {
  if (!message::CheckText(m)) return fail(invalid("a message is 1–20000 characters"));
  if (m.Provider != "claude" && m.Provider != "codex") return fail(invalid("provider is claude or codex"));
  // An empty zone passes; only a non-empty name that schedule::zone does not find is refused.
  if (!m.TZ.empty() && schedule::zone(m.TZ) == nullptr) return fail(invalid("unknown time zone"));
  return {};
}

Service::Service(Options opts) : opts_(std::move(opts)) {}

timefmt::Time Service::now() const { return opts_.Now ? opts_.Now() : timefmt::now(); }

// A project with nothing saved yields an empty View, not an error; Open relies on that to
// recognise first use. Takes no lock itself, so callers that go on to save must hold mu_.
Result<View> Service::load(const Context& ctx, const std::string& project_id) {
  View v;
  auto found = store().LoadSetting(ctx, std::string(sst::kBuilderPrefix) + project_id, v);
  if (!found) return fail(found.error());
  return v;
}

Result<View> Service::Open(const Context& ctx, const std::string& project_id) {
  std::lock_guard lock(mu_);
  auto v = load(ctx, project_id);
  // Leaves early both on a load error and when the thread already exists.
  if (!v || !v->ThreadID.empty()) return v;
  const std::string id = opts_.NewID();
  // Built only for this call: it gives the thread row the builder's owner id in place of a staff
  // agent's, together with the project.
  sst::Agent owner;
  owner.ID = std::string(sst::kOwnerBuilder);
  owner.ProjectID = project_id;
  owner.Provider = "claude";
  if (auto r = store().CreateThread(ctx, id, std::string(kTitle), std::string(kThreadAccess), owner); !r) {
    return fail(r.error());
  }
  // Saved after the thread has been created, so a stored view never names a thread that was not
  // made.
  v->ThreadID = id;
  if (auto r = store().SaveSetting(ctx, std::string(sst::kBuilderPrefix) + project_id, *v); !r) {
    return fail(r.error());
  }
  return v;
}

// The message is checked first, so a refused one makes neither thread nor folder. Open releases
// mu_ on return, and the slower steps after it run without the lock.
Result<ChatTurn> Service::Send(const Context& ctx, const std::string& project_id, const message::Message& m) {
  if (auto r = check(m); !r) return fail(r.error());
  auto view = Open(ctx, project_id);
  if (!view) return fail(view.error());
  // The folder is the run's working directory and is open to its owner only.
  if (auto r = fs::mkdir_all(opts_.Dir, 0700); !r) return fail(r.error().wrap("agent builder folder"));
  auto context = brief(ctx, project_id, m);
  if (!context) return fail(context.error());
  runs::MemoryContext memory;
  // Memory is optional: a failed lookup is logged and the run goes on with empty memory, whereas a
  // failed brief ends the call.
  if (opts_.Memory != nullptr) {
    auto got = opts_.Memory->RoleContext(
        ctx, RoleQuery{.ProjectID = project_id, .Role = std::string(kRole), .TaskText = m.Text});
    if (got) {
      memory = std::move(*got);
    } else {
      log::warn("agent builder memory", {{"project", project_id}, {"err", got.error().message()}});
    }
  }

  // The worker id carries the project: ProposeAgent later strips the prefix, so "builder:p1" leads
  // back to "p1".
  const std::string worker = std::string(kWorkerPrefix) + project_id;
  store::Worker w;
  w.id = worker;
  w.role = std::string(kRole);
  w.name = std::string(kTitle);
  w.provider = m.Provider;
  w.permission = "read_only";
  // No built-in tools, MCP servers or skills: the builder only talks and proposes.
  w.tools = store::Tools{.builtin = {}, .mcp = {.all = false, .names = {}}, .skills = {.all = false, .names = {}}};

  runs::RoleStart req;
  req.Role = std::string(kRole);
  req.TaskID = std::string(kTask);
  req.Instructions = std::string(kInstructions);
  req.ThreadID = view->ThreadID;
  req.WorkerID = worker;
  req.Worker = std::move(w);
  req.Provider = m.Provider;
  req.Cwd = opts_.Dir;
  // With `all` false and no names, the run gets no plugin servers either.
  req.Plugins = store::Selection{.all = false, .names = {}};
  req.Context = std::move(*context);
  req.Text = m.Text;
  req.UserMessages = {m.Text};
  req.Memory = std::move(memory);
  // Comes after the request is filled in, so it works on the complete request, and before
  // StartRole, so an error here starts no run.
  if (auto r = opts_.Messages.Apply(ctx, req, m); !r) return fail(r.error());

  if (opts_.Runs == nullptr) return fail("agent builder: no run registry");
  auto started = opts_.Runs->StartRole(ctx, req);
  if (!started) {
    // A full registry and a busy thread both become ErrBusy, so callers test for one sentinel; the
    // join keeps the original cause. Other errors pass through unchanged.
    if (started.error().is(runs::ErrCapacity) || started.error().is(runs::ErrThreadBusy)) {
      return fail(Error::join(Error(ErrBusy), started.error()));
    }
    return fail(started.error());
  }
  return ChatTurn{.ThreadID = view->ThreadID, .RunID = *started};
}

// A missing catalog or a provider it does not list gives an empty list; only a failing catalog is
// an error. With halvorek, github and linear available and linear disabled, the result is github
// alone.
Result<std::vector<Item>> Service::offered(const Context& ctx, Catalog* c, const std::string& provider) {
  std::vector<Item> out;
  if (c == nullptr) return out;
  auto got = c->Get(ctx);
  if (!got) return fail(got.error());
  auto it = got->find(provider);
  if (it == got->end()) return out;
  for (const auto& item : it->second.Available) {
    if (item.Name == "halvorek" || among(it->second.Disabled, item.Name)) continue;
    out.push_back(item);
  }
  return out;
}

Result<std::vector<std::string>> Service::servers(const Context& ctx, const std::string& project_id) {
  // An empty list here makes prepare refuse whatever plugin a proposal names.
  if (opts_.Plugins == nullptr) return std::vector<std::string>{};
  return opts_.Plugins->Servers(ctx, project_id, std::string(kRole));
}

Result<Proposal> Service::ProposeAgent(const Context& ctx, std::string_view task_id, const std::string& worker_id,
                                       std::string_view raw) {
  // Both ids must match: the task id marks a builder run, and the rest of the worker id is the
  // project. The project therefore comes from the run, not from the proposal's JSON.
  if (task_id != kTask || !worker_id.starts_with(kWorkerPrefix)) return fail(errNotBuilder);
  return prepare(ctx, worker_id.substr(kWorkerPrefix.size()), raw);
}

// The order matters. Checks that need no lookup come first; the target project must be settled
// before plugins and templates, which are looked up per project; and Staff's Check must run before
// the provider's own servers and skills are matched, because it settles the provider.
Result<Proposal> Service::prepare(const Context& ctx, const std::string& project_id, std::string_view raw) {
  // Empty arguments are read as {} and so end in the message about instructions, not in a parse
  // error.
  auto p = decode(raw.empty() ? std::string_view("{}") : raw);
  if (!p) return fail(p.error());
  if (blank(p->In.Instructions) || codePoints(p->In.Instructions) > kMaxInstructionsChars) {
    return fail(invalid("instructions are 1–20000 characters"));
  }
  if (p->BuiltinTools) {
    for (const auto& t : *p->BuiltinTools) {
      if (!among(kBuiltinTools, t)) return fail(invalid("builtin_tools are " + joined(kBuiltinTools)));
    }
  }
  for (const auto& s : p->Suggested) {
    if (!among(kSuggestable, s)) return fail(invalid("suggested lists only " + joined(kSuggestable)));
  }

  // The target project: the builder's own, or one named exactly.
  std::string target = project_id;
  // Names are compared exactly, and when two projects share a name the first one listed wins.
  if (!p->Project.empty()) {
    auto projects = store().Projects(ctx);
    if (!projects) return fail(projects.error());
    std::vector<std::string> names;
    // Cleared so that an empty target after the loop means no project matched; otherwise an
    // unknown name would fall back to the builder's own project.
    target.clear();
    for (const auto& pr : *projects) {
      names.push_back(pr.Name);
      if (pr.Name == p->Project && target.empty()) target = pr.ID;
    }
    if (target.empty()) {
      // Encoding the name as JSON quotes and escapes it, so odd characters stay readable in the
      // message.
      return fail(invalid("unknown project " + json::encode(json::Ordered(p->Project)) + "; projects: " +
                          joined(names, "none")));
    }
  }

  AgentInput in = std::move(p->In);
  // A proposal has no say in this: decode reads no "enabled" key.
  in.Enabled = true;
  store::Tools tools;
  if (p->BuiltinTools) {
    tools.builtin = *p->BuiltinTools;
  } else {
    tools.builtin.assign(kDefaultTools.begin(), kDefaultTools.end());
  }

  // Asked for the target, so a proposal linked to another project can use only that project's
  // plugins.
  auto plugins = servers(ctx, target);
  if (!plugins) return fail(plugins.error());
  for (const auto& name : p->Plugins) {
    if (!among(*plugins, name)) {
      return fail(invalid("unknown MCP server " + json::encode(json::Ordered(name)) + "; available: " +
                          joined(*plugins, "none")));
    }
  }
  in.Plugins = store::Selection{.all = false, .names = p->Plugins};

  auto templates = store().Templates(ctx, target);
  if (!templates) return fail(templates.error());
  std::vector<sst::APITemplate> picked;
  for (const auto& name : p->APITemplates) {
    // The proposal gives names while the agent stores ids: "kw" becomes "t1". The whole record is
    // kept in `picked` for the secret check further down.
    auto it = std::find_if(templates->begin(), templates->end(), [&](const auto& t) { return t.Name == name; });
    if (it == templates->end()) {
      std::vector<std::string> names;
      for (const auto& t : *templates) names.push_back(t.Name);
      return fail(invalid("unknown API template " + json::encode(json::Ordered(name)) + "; available: " +
                          joined(names, "none")));
    }
    picked.push_back(*it);
    in.APITemplates.push_back(it->ID);
  }
  in.ProjectID = target;
  in.Tools = tools;

  // Check takes the draft by move and returns it normalised; `in` must be refilled from the result
  // before it is read again.
  auto checked = opts_.Staff->Check(ctx, target, std::move(in));
  if (!checked) return fail(checked.error());
  in = std::move(*checked);

  // The engine's own MCP servers and skills, of the provider as normalised.
  const std::array<std::pair<std::string_view, Catalog*>, 2> kinds = {
      std::pair<std::string_view, Catalog*>{"MCP server", opts_.MCP}, {"skill", opts_.Skills}};
  // Runs parallel to `kinds`: index 0 is MCP servers, index 1 skills. Keep the two in the same
  // order.
  std::array<std::vector<std::string>, 2> chosen = {p->MCPServers, p->Skills};
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    auto items = offered(ctx, kinds[k].second, in.Provider);
    if (!items) return fail(items.error());
    std::vector<std::string> names;
    for (const auto& i : *items) names.push_back(i.Name);
    for (const auto& name : chosen[k]) {
      if (!among(names, name)) {
        return fail(invalid("unknown " + std::string(kinds[k].first) + " " + json::encode(json::Ordered(name)) +
                            " for " + in.Provider + "; available: " + joined(names, "none")));
      }
    }
  }
  // Covers a checked draft that comes back without tools, so the two assignments below have
  // something to write to.
  if (!in.Tools) in.Tools = tools;
  in.Tools->mcp = store::Selection{.all = false, .names = chosen[0]};
  in.Tools->skills = store::Selection{.all = false, .names = chosen[1]};

  Proposal out;
  auto integrations = opts_.Staff->Integrations(ctx);
  if (!integrations) return fail(integrations.error());
  // An unlinked account does not refuse the proposal; it becomes an entry on the card. An
  // integration that reports no status adds none. An output "Phone" on an unlinked telegram gives
  // kind "account", output "Phone", integration "telegram".
  if (in.Outputs) {
    for (const auto& o : *in.Outputs) {
      auto it = std::find_if(integrations->begin(), integrations->end(),
                             [&](const IntegrationView& v) { return v.Spec.ID == o.Integration; });
      if (it != integrations->end() && it->Status && !it->Status->Connected) {
        out.Missing.push_back(Missing{.Kind = "account", .Output = o.Name, .Integration = o.Integration});
      }
    }
  }
  for (const auto& t : picked) {
    // Only a template that sends a secret header and has no secret stored is incomplete.
    if (!t.SecretHeader.empty() && !t.HasSecret) {
      out.Missing.push_back(Missing{.Kind = "secret", .TemplateID = t.ID, .Template = t.Name});
    }
  }
  out.Draft = std::move(in);
  // The name as proposed, empty when the draft stays in the builder's own project; the resolved id
  // is in Draft.ProjectID.
  out.Project = p->Project;
  out.Suggested = p->Suggested;
  out.Note = std::string(kNote);
  return out;
}

// Takes the project from its caller, so it needs no run ids as ProposeAgent does; the checks in
// prepare are the same.
Result<std::pair<AgentInput, json::Ordered>> Service::PrepareAgent(const Context& ctx, const std::string& project_id,
                                                                   std::string_view raw) {
  auto p = prepare(ctx, project_id, raw);
  if (!p) return fail(p.error());
  // Missing has only a streaming writer, so the list is written to text and parsed back. That
  // keeps the rule of omitting empty fields in one place.
  json::Writer w;
  w.begin_array();
  for (const auto& m : p->Missing) write_json(w, m);
  w.end_array();
  json::Ordered detail = json::Ordered::object();
  detail["project"] = p->Project;
  detail["missing"] = json::Ordered::parse(w.take());
  detail["suggested"] = p->Suggested;
  return std::pair<AgentInput, json::Ordered>{std::move(p->Draft), std::move(detail)};
}

// Lookup, creation and saving stay under one lock; releasing it in between would let a second
// press of the card find no entry and create another agent.
Result<sst::Agent> Service::CreateFromDraft(const Context& ctx, const std::string& project_id,
                                            const std::string& card_id, AgentInput in) {
  if (!validCardID(card_id)) return fail(invalid("unknown card"));
  std::lock_guard lock(mu_);
  // Calls load and not Open, because mu_ is already held here and a std::mutex cannot be locked
  // twice by one thread.
  auto view = load(ctx, project_id);
  if (!view) return fail(view.error());
  // A known card returns its agent. If that agent has since been deleted, ErrNotFound lets the
  // code go on and make a new one; any other error stops here, since the agent may well still
  // exist.
  if (auto it = view->Created.find(card_id); it != view->Created.end()) {
    auto made = store().Agent(ctx, it->second);
    if (made) return made;
    if (!made.error().is(sst::ErrNotFound)) return fail(made.error());
  }
  // Copied out before `in` is moved into Create.
  const std::string target = in.ProjectID.empty() ? project_id : in.ProjectID;
  auto created = opts_.Staff->Create(ctx, target, std::move(in));
  if (!created) return fail(created.error());
  // Recorded under the builder's project even when the agent lands in another, because the next
  // press looks the card up there. A recreated agent overwrites the old id.
  view->Created[card_id] = created->ID;
  if (auto r = store().SaveSetting(ctx, std::string(sst::kBuilderPrefix) + project_id, *view); !r) {
    return fail(r.error());
  }
  return created;
}

}  // namespace morvalix::staff::agentbuilder
