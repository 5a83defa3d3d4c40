/*
 * Carries out one call of the "plugins" tool. The arguments are decoded and the chat's project is
 * resolved; list then gathers its answer and returns, while the four changing actions go through a
 * prepare function that checks them and builds the card's detail, then the user's approval, then
 * the write. That order matters: the write uses the services and the enabled flag without testing
 * them, relying on the prepare step of the same action. An error at any step ends the call and
 * becomes the tool's answer.
 */
#include "server/internal/mcp/plugintools/plugintools.h"

#include <algorithm>
#include <functional>
#include <map>

#include "common/jsonread/reader.h"
#include "server/internal/mcp/chatops/chatops.h"
#include "server/internal/mcp/tool/plugins.h"

namespace morvalix::mcp::plugintools {

namespace {

using Value = json::Value;

// The arguments of all actions in one struct. A missing string and an empty one look the same
// afterwards. write and enabled are optional because absence matters there: a toggle without
// enabled is refused, and a bind without write is shown on the card as false.
struct input {
  std::string action;
  std::string account_id;
  std::string resource_id;
  std::string resource_name;
  std::string binding_id;
  std::string label;
  std::optional<bool> write;
  std::string provider;
  std::string name;
  std::optional<bool> enabled;
  // A new argument has to be read here and also named in kSchema, which allows no additional
  // properties.
  static void read(jsonread::ObjectReader& r, input& out) {
    if (auto v = r.opt<std::string>("action")) out.action = *v;
    if (auto v = r.opt<std::string>("account_id")) out.account_id = *v;
    if (auto v = r.opt<std::string>("resource_id")) out.resource_id = *v;
    if (auto v = r.opt<std::string>("resource_name")) out.resource_name = *v;
    if (auto v = r.opt<std::string>("binding_id")) out.binding_id = *v;
    if (auto v = r.opt<std::string>("label")) out.label = *v;
    if (auto v = r.opt<bool>("write")) out.write = *v;
    if (auto v = r.opt<std::string>("provider")) out.provider = *v;
    if (auto v = r.opt<std::string>("name")) out.name = *v;
    if (auto v = r.opt<bool>("enabled")) out.enabled = *v;
  }
};

// Sets the order of the rows in the list. A provider that is not named here gets no rows, even if
// the selection holds one.
constexpr std::string_view kProviders[] = {"claude", "codex"};

Error invalid() { return Error(tool::ErrInvalid); }

// Used for both the check and the write, so the service binds the same input it checked. Write is
// passed on as an optional, leaving an absent flag to the service.
plugins::BindingInput binding_input(const std::string& project, const input& in) {
  return plugins::BindingInput{.ProjectID = project, .AccountID = in.account_id, .ResourceID = in.resource_id,
                               .ResourceName = in.resource_name, .Label = in.label, .Write = in.write};
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// One row per available entry of each provider, claude then codex.
void selection_rows(const userselect::Names& names, Value& out) {
  for (std::string_view id : kProviders) {
    auto p = names.find(std::string(id));
    if (p == names.end()) continue;
    for (const auto& name : p->second.Available) {
      // With github and halvorek available and github disabled, github gets enabled false and
      // halvorek true. A disabled name that is not available gets no row.
      out.push_back(Value{{"provider", id}, {"name", name}, {"enabled", !contains(p->second.Disabled, name)}});
    }
  }
}

morvalix::Result<Value> list(const Context& ctx, const tool::Call& call, const std::string& project) {
  // All three services are needed, even if only one part of the answer would suffer. Any failure
  // below likewise fails the whole list, so the agent never gets a partial one.
  if (!call.PluginReader || !call.MCPSelection || !call.SkillSelection) return fail(invalid());
  auto view = call.PluginReader->View(ctx);
  if (!view) return fail(view.error());
  Value accounts = Value::array();
  for (const auto& a : view->Accounts) {
    // For an account, enabled means that it is not broken.
    accounts.push_back(Value{{"id", a.id}, {"name", a.name}, {"service", a.service}, {"enabled", !a.broken}});
  }
  Value bindings = Value::array();
  for (const auto& b : view->Bindings) {
    // The view holds bindings of other projects too; without this line the agent would see them.
    if (b.project_id != project) continue;
    bindings.push_back(Value{{"id", b.id}, {"account_id", b.account_id}, {"service", b.service},
                             {"resource_id", b.resource_id}, {"resource_name", b.resource_name},
                             {"label", b.label}, {"write", b.write}});
  }
  auto mcp = call.MCPSelection->Get(ctx);
  if (!mcp) return fail(mcp.error());
  auto skills = call.SkillSelection->Get(ctx);
  if (!skills) return fail(skills.error());
  // The empty role asks for the servers of every role.
  auto servers = call.PluginReader->Servers(ctx, project, "");
  if (!servers) return fail(servers.error());

  Value mcp_rows = Value::array();
  selection_rows(*mcp, mcp_rows);
  // Plugin rows carry a source and a service where the user's own rows carry a provider, and a
  // server reported here counts as switched on.
  for (const auto& s : *servers) {
    mcp_rows.push_back(Value{{"name", s.Name}, {"service", s.Service}, {"enabled", true}, {"source", "plugin"}});
  }
  // Switched on, Context7 is already among the plugin servers.
  if (!view->Context7) mcp_rows.push_back(Value{{"name", "context7"}, {"enabled", false}, {"source", "plugin"}});
  Value skill_rows = Value::array();
  selection_rows(*skills, skill_rows);
  return Value{{"accounts", std::move(accounts)}, {"bindings", std::move(bindings)}, {"context7", view->Context7},
               {"mcp_servers", std::move(mcp_rows)}, {"skills", std::move(skill_rows)}};
}

// The account's display name and the resource for the card: the binding's
// own when it belongs to the project, else the arguments'.
morvalix::Result<Value> bindingNames(const Context& ctx, const tool::Call& call, const std::string& project,
                                     const input& in) {
  if (!call.PluginReader) return fail(invalid());
  auto view = call.PluginReader->View(ctx);
  if (!view) return fail(view.error());
  std::string account = in.account_id;
  std::string resource = in.resource_name;
  for (const auto& b : view->Bindings) {
    if (!in.binding_id.empty() && b.id == in.binding_id && b.project_id == project) {
      account = b.account_id;
      resource = b.resource_name;
    }
  }
  // Turns the account id into the name the user knows. An id that matches no account ends in
  // invalid_request, so no card is shown for it.
  for (const auto& a : view->Accounts) {
    if (a.id == account) return Value{{"account", a.name}, {"resource", resource}};
  }
  return fail(invalid());
}

using Prepare = std::function<morvalix::Result<Value>(const Context&, const tool::Call&, const std::string&,
                                                      const input&)>;

morvalix::Result<Value> prepareBind(const Context& ctx, const tool::Call& call, const std::string& project,
                                    const input& in) {
  // Also covers the write step, which uses PluginWriter without testing it.
  if (!call.PluginWriter) return fail(invalid());
  // Runs before the names are looked up, so a refusal by the service, such as an existing binding,
  // reaches the agent under its own code.
  if (auto c = call.PluginWriter->CheckBind(ctx, binding_input(project, in)); !c) return fail(c.error());
  auto names = bindingNames(ctx, call, project, in);
  if (!names) return fail(names.error());
  Value d = std::move(*names);
  d["label"] = in.label;
  d["write"] = in.write.value_or(false);
  return d;
}

morvalix::Result<Value> prepareUnbind(const Context& ctx, const tool::Call& call, const std::string& project,
                                      const input& in) {
  if (!call.PluginWriter || in.binding_id.empty()) return fail(invalid());
  // The project is checked here and only here: Unbind later gets the binding id alone, so without
  // this check a chat could remove another project's binding.
  if (auto c = call.PluginWriter->CheckUnbind(ctx, in.binding_id, project); !c) return fail(c.error());
  return bindingNames(ctx, call, project, in);
}

// Everything but mcp_toggle yields the skill selection, so call it for the two toggle actions
// only. The result may be null; prepareToggle tests it for both steps.
std::shared_ptr<tool::Selection> selection(const tool::Call& call, const input& in) {
  return in.action == "mcp_toggle" ? call.MCPSelection : call.SkillSelection;
}

userselect::ToggleInput toggle_input(const input& in) {
  // The false is never used in practice, since prepareToggle refuses a missing enabled before
  // either caller gets here.
  return userselect::ToggleInput{.Provider = in.provider, .Name = in.name, .Enabled = in.enabled.value_or(false)};
}

// The project goes unnamed because a toggle changes the workspace's selection, not the project's.
// The provider is left to CheckToggle.
morvalix::Result<Value> prepareToggle(const Context& ctx, const tool::Call& call, const std::string&,
                                      const input& in) {
  if (!in.enabled || in.name.empty()) return fail(invalid());
  auto sel = selection(call, in);
  if (!sel) return fail(invalid());
  if (auto c = sel->CheckToggle(ctx, toggle_input(in)); !c) return fail(c.error());
  return Value{{"name", in.name}, {"provider", in.provider}, {"enabled", *in.enabled}};
}

// The actions that need approval. A name missing from this table is refused, and list is absent
// because handle answers it earlier. A new entry also needs its own branch in write, which would
// otherwise treat it as a toggle.
const std::map<std::string, Prepare, std::less<>>& prepareActions() {
  static const std::map<std::string, Prepare, std::less<>> table = {
      {"bind", prepareBind},
      {"unbind", prepareUnbind},
      {"mcp_toggle", prepareToggle},
      {"skill_toggle", prepareToggle},
  };
  return table;
}

// The write after the user allowed it; the checks are the services' own.
morvalix::Result<Value> write(const Context& ctx, const tool::Call& call, const std::string& project,
                              const input& in) {
  if (in.action == "bind") {
    auto b = call.PluginWriter->Bind(ctx, binding_input(project, in));
    if (!b) return fail(b.error());
    // The binding is written out by its own JSON writer and then turned into a Value, so its
    // members are not listed a second time here.
    json::Writer w;
    write_json(w, *b);
    return chatops::detail::generic(w.str());
  }
  if (in.action == "unbind") {
    if (auto u = call.PluginWriter->Unbind(ctx, in.binding_id); !u) return fail(u.error());
    return Value{{"id", in.binding_id}, {"status", "unbound"}};
  }
  // Reached by both toggles. Reading enabled without a test is allowed because prepareToggle has
  // refused calls that lack it.
  if (auto t = selection(call, in)->Toggle(ctx, toggle_input(in)); !t) return fail(t.error());
  return Value{{"enabled", *in.enabled}};
}

morvalix::Result<tool::Result> handle(const Context& ctx, const tool::Call& call, std::string_view raw) {
  auto in = chatops::Decode<input>(raw);
  if (!in) return chatops::Result(in.error());
  // Resolved before the action is looked at, so even list fails in a chat without a known project.
  auto project = chatops::Project(ctx, call);
  if (!project) return chatops::Result(project.error());
  if (in->action == "list") {
    auto out = list(ctx, call, project->id);
    if (!out) return chatops::Result(out.error());
    return chatops::Result(*out);
  }
  auto prepare = prepareActions().find(in->action);
  if (prepare == prepareActions().end()) return chatops::Result(invalid());
  auto detail = prepare->second(ctx, call, project->id, *in);
  if (!detail) return chatops::Result(detail.error());
  (*detail)["kind"] = "plugins." + in->action;
  // A refused card returns here, before anything is written.
  if (auto ok = chatops::Approve(ctx, call, "plugins", *detail); !ok) return chatops::Result(ok.error());
  auto out = write(ctx, call, project->id, *in);
  if (!out) return chatops::Result(out.error());
  return chatops::Result(*out);
}

// Only action is required, since the other arguments depend on it; the prepare functions check
// those. The enum must match the keys of prepareActions plus list.
constexpr std::string_view kSchema =
    R"({"type":"object","additionalProperties":false,"required":["action"],"properties":{)"
    R"("action":{"type":"string","enum":["list","bind","unbind","mcp_toggle","skill_toggle"]},)"
    R"("account_id":{"type":"string"},)"
    R"("resource_id":{"type":"string"},)"
    R"("resource_name":{"type":"string"},)"
    R"("binding_id":{"type":"string"},)"
    R"("label":{"type":"string","maxLength":24},)"
    R"("write":{"type":"boolean"},)"
    R"("provider":{"type":"string","enum":["claude","codex"]},)"
    R"("name":{"type":"string"},)"
    R"("enabled":{"type":"boolean"}}})";

// Tells the agent which arguments each action needs, which the schema does not express.
constexpr std::string_view kDescription =
    "See and change this project's plugins. list reads the plugin account names, this project's bindings, and "
    "the MCP servers and skills with their enabled status. bind requires account_id, resource_id and "
    "resource_name, with optional label and write. unbind requires binding_id. mcp_toggle and skill_toggle "
    "require provider, name and enabled and change the workspace selections. All writes wait for the user's "
    "approval card; if the answer is action_denied, do not retry. Tokens are never accepted or returned.";

}  // namespace

const tool::Definition& Definition() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const tool::Definition d = tool::Define("plugins", std::string(kDescription), kSchema, handle);
  return d;
}

}  // namespace morvalix::mcp::plugintools
