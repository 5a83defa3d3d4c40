/*
 * Moves a run's start record between JSON and RunStart, and derives from the struct what an agent
 * process may do and which variables it gets. Reading runs one ObjectReader per JSON object: reads
 * and failed checks are gathered in it, and its finish() decides whether the record stands.
 * Writing emits members in a fixed order and drops most empty ones, which the reader then fills
 * with the same defaults. restrict_read_only_role overwrites the fields that selects_builtin,
 * may_edit and may_shell consult, so those must be asked after it for the limits to count.
 */
#include "common/contract/run_start.h"

#include <algorithm>
#include <array>

#include "common/contract/wire.h"

namespace morvalix::contract {

namespace {

using jsonread::Null;
using jsonread::ObjectReader;
using jsonread::Strings;
using jsonread::Unknown;

// Indexed by the numeric value of Access, so the order must match the enum: "auto" at index 2 is
// Access::auto_. Reordering one side alone would change the meaning of every mode read or written.
constexpr std::array<std::string_view, 5> kAccess = {"ask", "edits", "auto", "full", "worker"};
// Paired with RoleName in the same way: "consult" at index 4 is RoleName::consult.
constexpr std::array<std::string_view, 7> kRoleNames = {"lead",    "analyst",  "developer", "qa",
                                                        "consult", "reviewer", "custom"};

// Exact, case-sensitive match whose index is cast back to the enum: "edits" is found at 1 in
// kAccess and becomes Access::edits. Anything else, the empty string included, fails as ErrRecord.
template <class E, std::size_t N>
Result<E> parse_closed(std::string_view s, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  return fail(Error("unknown value " + wire::quoted(s)).also(jsonread::ErrRecord));
}

// The literal ranges keep the result independent of the locale and refuse non-ASCII bytes. The
// empty test is needed because all_of is true for an empty range.
bool ascii_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

// No range check, so the value must be a declared enumerator.
std::string_view name(Access a) { return kAccess[static_cast<std::size_t>(a)]; }
Result<Access> parse_access(std::string_view s) { return parse_closed<Access>(s, kAccess); }
std::string_view name(RoleName r) { return kRoleNames[static_cast<std::size_t>(r)]; }
Result<RoleName> parse_role_name(std::string_view s) { return parse_closed<RoleName>(s, kRoleNames); }

EnvPairs BrowserEnv::env() const { return {{"MORVALIX_BROWSER_CDP", cdp}, {"MORVALIX_BROWSER_TOKEN", token}}; }

bool plugin_offered(const RunPlugin& p) {
  // Tested before the url, so a malformed or reserved name is refused whatever the url says.
  if (!ascii_name(p.name) || p.name == "halvorek") return false;
  if (p.url.starts_with("https://")) return true;
  // Plain http passes only with this literal loopback prefix; the text is compared, not resolved,
  // so a url with "localhost" is refused.
  return p.url.starts_with("http://127.0.0.1:") && p.url.find("/plugins/mcp/") != std::string::npos;
}

bool ToolSelection::allows(std::string_view n) const {
  // An unset list allows everything and a set but empty list allows nothing, so the two must not
  // be merged.
  return !names || std::find(names->begin(), names->end(), n) != names->end();
}

// The fixed names need an exact match; anything else, such as PATH, must belong to the prefixed
// family below.
bool RunEnv::name_allowed(std::string_view n) {
  static constexpr std::string_view kFixed[] = {"CI", "PORT", "COMPOSE_PROJECT_NAME", "MORVALIX_PORT",
                                                "MORVALIX_PLAN_ID"};
  for (auto f : kFixed) {
    if (n == f) return true;
  }
  constexpr std::string_view kPrefix = "MORVALIX_BROWSER_";
  // The size test refuses the bare prefix, whose empty suffix would pass all_of.
  // MORVALIX_BROWSER_X_1 passes on X_1, while MORVALIX_BROWSER_cdp fails on its small letters.
  if (!n.starts_with(kPrefix) || n.size() == kPrefix.size()) return false;
  return std::all_of(n.begin() + kPrefix.size(), n.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

Result<RunEnv> RunEnv::check(std::map<std::string, std::string> entries) {
  for (const auto& [k, v] : entries) {
    // Environment strings end at the first NUL, so a value holding one could not reach the process
    // whole.
    if (!name_allowed(k) || v.find('\0') != std::string::npos) {
      return fail(Error("invalid run environment").also(jsonread::ErrRecord));
    }
  }
  RunEnv e;
  // entries_ is private and filled nowhere else, so a non-empty RunEnv has passed the loop above.
  e.entries_ = std::move(entries);
  return e;
}

// read_run_start demands that these members are present but not that they hold text:
// "thread_id":"" reads well and is refused only here. The run's text may be empty.
bool RunStart::valid() const {
  return !run_id.empty() && !thread_id.empty() && !project_id.empty() && !provider.empty();
}

bool RunStart::selects_builtin(std::string_view group) const {
  if (!role_tools) return true;
  const auto& b = role_tools->builtin;
  // Once role_tools is present, an unset builtin selects nothing, the opposite of an unset list in
  // ToolSelection.
  return b && std::find(b->begin(), b->end(), group) != b->end();
}

// Both halves matter: without an access mode a run is read-only even if its list names "edit". Any
// mode satisfies the first half, Access::ask included.
bool RunStart::may_edit() const { return access.has_value() && selects_builtin("edit"); }
bool RunStart::may_shell() const { return access.has_value() && selects_builtin("bash"); }

EnvPairs RunStart::plugin_env() const {
  EnvPairs out;
  if (one_shot) return out;
  if (role && (role->name == RoleName::analyst || role->name == RoleName::consult)) return out;
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    const RunPlugin& p = plugins[i];
    // A skipped plugin still uses up its index. With a refused plugin at 0 and an offered one at
    // 1, the variable is MORVALIX_PLUGIN_1_TOKEN, so names stay tied to positions in plugins.
    if (!plugin_offered(p) || !p.token) continue;
    out.emplace_back("MORVALIX_PLUGIN_" + std::to_string(i) + "_TOKEN", *p.token);
  }
  return out;
}

// Replaces the server's selection instead of narrowing it; only the web_fetch choice is carried
// over. A second call changes nothing, because web_fetch is then found in the new list.
void RunStart::restrict_read_only_role() {
  if (!role || (role->name != RoleName::analyst && role->name != RoleName::consult)) return;
  // Must be computed before role_tools is replaced, since selects_builtin reads it.
  const bool web = role->name == RoleName::analyst && selects_builtin("web_fetch");
  access.reset();
  provider_session_id.reset();
  RoleTools tools;
  tools.builtin = std::vector<std::string>{"repo_read"};
  if (web) tools.builtin->push_back("web_fetch");
  // A set but empty list refuses every name; leaving names unset here would allow them all.
  tools.mcp.names = std::vector<std::string>{};
  tools.skills.names = std::vector<std::string>{};
  role_tools = std::move(tools);
}

// Folds the name in one pass: white space only sets a flag, and the blank is written when the next
// visible character arrives. mime and path go in unchanged.
std::string unviewable_attachment_line(std::string_view name, std::string_view mime, std::string_view path) {
  std::string folded;
  bool space = false;
  for (std::size_t i = 0; i < name.size();) {
    const text::Rune r = text::decode_rune(name, i);
    // Bytes that do not decode are never taken for white space and are copied as they are. The
    // code points listed are those with Unicode's White_Space property.
    const bool ws = r.valid && (r.cp == ' ' || (r.cp >= '\t' && r.cp <= '\r') || r.cp == 0x85 || r.cp == 0xA0 ||
                                r.cp == 0x1680 || (r.cp >= 0x2000 && r.cp <= 0x200A) || r.cp == 0x2028 ||
                                r.cp == 0x2029 || r.cp == 0x202F || r.cp == 0x205F || r.cp == 0x3000);
    if (ws) {
      space = true;
    } else {
      // For " a \t b " the first blank is dropped because folded is still empty, the middle run
      // gives one blank, and the last is never written, leaving "a b".
      if (space && !folded.empty()) folded += ' ';
      space = false;
      folded.append(name.substr(i, static_cast<std::size_t>(r.len)));
    }
    // The decoded length is the only thing that advances the loop, so it must be at least one even
    // for invalid bytes.
    i += static_cast<std::size_t>(r.len);
  }
  return "\nAttached file (not viewable by this engine): " + folded + " (" + std::string(mime) + ") \u2014 " +
         std::string(path);
}

// Duplicate names are kept, not merged, so precedence rests on order alone and the caller must
// apply the pairs in sequence.
EnvPairs RunStart::process_env() const {
  EnvPairs out = env.pairs();
  if (browser) {
    for (auto& p : browser->env()) out.push_back(std::move(p));
  }
  // Copied because the cache belongs to this object; the browser and plugin pairs come from fresh
  // vectors and can be moved.
  if (tool_cache) out.insert(out.end(), tool_cache->begin(), tool_cache->end());
  for (auto& p : plugin_env()) out.push_back(std::move(p));
  return out;
}

// ---- reading (runner) ----

namespace {

// The reads are not checked one by one; p is meaningful only once finish() has succeeded. This
// pattern holds for the other record readers too.
Result<ProfilePrompt> read_profile(const json::Ordered& v) {
  ObjectReader r(v, "project_profile", Unknown::ignore);
  ProfilePrompt p;
  p.version = r.req<std::uint64_t>("version");
  p.text = r.req<std::string>("text");
  if (auto d = r.finish(); !d) return fail(d.error());
  return p;
}

Result<BrowserEnv> read_browser(const json::Ordered& v) {
  ObjectReader r(v, "browser", Unknown::ignore);
  BrowserEnv b;
  b.cdp = r.req<std::string>("cdp");
  b.token = r.req<std::string>("token");
  if (auto d = r.finish(); !d) return fail(d.error());
  return b;
}

Result<McpAccess> read_mcp(const json::Ordered& v) {
  ObjectReader r(v, "mcp", Unknown::ignore);
  McpAccess m;
  m.url = r.req<std::string>("url");
  m.token = r.req<std::string>("token");
  if (auto d = r.finish(); !d) return fail(d.error());
  return m;
}

// The name and url are not judged here: a plugin called "bad name" still reads, and plugin_offered
// leaves it out later.
Result<RunPlugin> read_plugin(const json::Ordered& v) {
  ObjectReader r(v, "plugin", Unknown::ignore);
  RunPlugin p;
  p.name = r.req<std::string>("name");
  p.url = r.req<std::string>("url");
  p.token = r.opt<std::string>("token");
  // A null token counts as absent, but a null deny refuses the record; the default here serves
  // only a missing member.
  p.deny = r.get_or<Strings>("deny", {});
  p.note = r.get_or<std::string>("note", "");
  if (auto d = r.finish(); !d) return fail(d.error());
  return p;
}

Result<RunRole> read_role(const json::Ordered& v) {
  ObjectReader r(v, "role", Unknown::ignore);
  RunRole role;
  auto n = r.req<std::string>("name");
  role.instructions = r.req<std::string>("instructions");
  // Without this guard a name that failed to read would still go to parse_role_name. The error
  // goes through r.fail, so finish() remains the one exit for bad members.
  if (r.ok()) {
    auto rn = parse_role_name(n);
    if (!rn) {
      r.fail("name", rn.error());
    } else {
      role.name = *rn;
    }
  }
  if (auto d = r.finish(); !d) return fail(d.error());
  return role;
}

Result<RunAttachment> read_attachment(const json::Ordered& v) {
  ObjectReader r(v, "attachment", Unknown::ignore);
  RunAttachment a;
  a.path = r.req<std::string>("path");
  a.name = r.req<std::string>("name");
  a.mime = r.req<std::string>("mime");
  auto k = r.req<std::string>("kind");
  // kind is the last member read, so ok() here covers all four.
  if (r.ok()) {
    auto kind = parse_attachment_kind(k);
    if (!kind) {
      r.fail("kind", kind.error());
    } else {
      a.kind = *kind;
    }
  }
  if (auto d = r.finish(); !d) return fail(d.error());
  return a;
}

// Checks only the shape, an object of strings; RunEnv::check decides on names. A value such as 1
// is refused, not converted, and the map sorts the names whatever their order in the JSON.
Result<std::map<std::string, std::string>> read_env_map(const json::Ordered& v) {
  if (!v.is_object()) return fail(Error("want object, got " + std::string(jsonread::type_name(v))).also(jsonread::ErrRecord));
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return fail(Error("invalid run environment").also(jsonread::ErrRecord));
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

}  // namespace

Result<ToolSelection> read_tool_selection(const json::Ordered& v) {
  if (v.is_string() && v.get_ref<const std::string&>() == "all") return ToolSelection{};
  auto names = jsonread::convert<Strings>(v);
  // The array test stands beside the conversion so that null or an object fails whatever convert
  // makes of it.
  if (!v.is_array() || !names) return fail(Error("expected \"all\" or an array of names").also(jsonread::ErrRecord));
  return ToolSelection{std::move(*names)};
}

Result<RoleTools> read_role_tools(const json::Ordered& v) {
  ObjectReader r(v, "role_tools", Unknown::ignore);
  RoleTools t;
  t.builtin = r.req<Strings>("builtin");
  // A missing member keeps the default selection, which means all. Null::refuse stops an explicit
  // null from being taken for that.
  if (auto m = r.record("mcp", read_tool_selection, Null::refuse)) t.mcp = *m;
  if (auto s = r.record("skills", read_tool_selection, Null::refuse)) t.skills = *s;
  if (auto d = r.finish(); !d) return fail(d.error());
  return t;
}

Result<ToolSelection> read_stored_selection(std::string_view raw) {
  const std::string_view t = text::trim_space(raw);
  // Both the bare word and its quoted JSON form are accepted, since this takes raw text and not a
  // parsed value.
  if (t == "all" || t == "\"all\"") return ToolSelection{};
  // Text that does not parse and arrays such as [1] fall through to the final error, so every
  // refusal carries the same message.
  if (t.starts_with("[")) {
    auto v = jsonread::parse(t);
    if (v) {
      auto names = jsonread::convert<Strings>(*v);
      if (names) return ToolSelection{std::move(*names)};
    }
  }
  return fail("expected all or names");
}

// Members the runner sets itself, such as one_shot and tool_cache, are not read and keep their
// defaults even if the JSON has keys of those names.
Result<RunStart> read_run_start(const json::Ordered& v) {
  ObjectReader r(v, "run.start", Unknown::ignore);
  RunStart s;
  s.user_instructions = r.get_or<std::string>("user_instructions", "");
  s.project_profile = r.record("project_profile", read_profile);
  // Here null is an error, whereas project_profile, role_tools, browser, mcp and role take null as
  // absent.
  if (auto env = r.record("env", read_env_map, Null::refuse)) {
    auto checked = RunEnv::check(std::move(*env));
    if (!checked) {
      r.fail("env", checked.error());
    } else {
      s.env = std::move(*checked);
    }
  }
  s.role_tools = r.record("role_tools", read_role_tools);
  s.write_scope = r.get_or<Strings>("write_scope", {});
  s.browser = r.record("browser", read_browser);
  s.run_id = r.req<std::string>("run_id");
  s.thread_id = r.req<std::string>("thread_id");
  s.project_id = r.req<std::string>("project_id");
  s.provider = r.req<std::string>("provider");
  s.model = r.opt<std::string>("model");
  s.effort = r.opt<std::string>("effort");
  s.text = r.req<std::string>("text");
  s.provider_session_id = r.opt<std::string>("provider_session_id");
  s.cwd = r.opt<std::string>("cwd");
  if (auto a = r.opt<std::string>("access")) {
    auto access = parse_access(*a);
    if (!access) {
      r.fail("access", access.error());
    } else {
      s.access = *access;
    }
  }
  s.context = r.opt<std::string>("context");
  s.attachments = r.records("attachments", read_attachment).value_or(std::vector<RunAttachment>{});
  s.memory = r.opt<std::string>("memory");
  s.mcp = r.record("mcp", read_mcp);
  s.user_mcp_disabled = r.get_or<Strings>("user_mcp_disabled", {});
  s.user_skills_disabled = r.get_or<Strings>("user_skills_disabled", {});
  s.plugins = r.records("plugins", read_plugin).value_or(std::vector<RunPlugin>{});
  s.role = r.record("role", read_role);
  // Failures recorded by the reads above surface here, so the value_or defaults never turn a bad
  // list into an accepted empty one.
  if (auto d = r.finish(); !d) return fail(d.error());
  return s;
}

// ---- writing (server) ----

namespace {
// Unset and empty strings look the same on the wire, so "" comes back from the reader as nullopt.
void text_member(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (v && !v->empty()) w.member(key, *v);
}
void list_member(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) wire::strings_member(w, key, v);
}
// Mirrors read_tool_selection: unset names become "all" and an empty list becomes [], which must
// stay distinct because [] allows nothing.
void selection(json::Writer& w, const ToolSelection& s) {
  if (!s.names) {
    w.string("all");
    return;
  }
  w.begin_array();
  for (const auto& n : *s.names) w.string(n);
  w.end_array();
}
}  // namespace

void write(json::Writer& w, const RoleTools& t) {
  w.begin_object().key("builtin");
  if (t.builtin) {
    w.begin_array();
    for (const auto& b : *t.builtin) w.string(b);
    w.end_array();
  } else {
    w.null();
  }
  selection(w.key("mcp"), t.mcp);
  selection(w.key("skills"), t.skills);
  w.end_object();
}

void write(json::Writer& w, const RunAttachment& a) {
  w.begin_object().member("path", a.path).member("name", a.name).member("mime", a.mime);
  w.member("kind", name(a.kind)).end_object();
}

void write(json::Writer& w, const RunStart& s) {
  w.begin_object();
  if (!s.user_instructions.empty()) w.member("user_instructions", s.user_instructions);
  if (s.project_profile) {
    w.key("project_profile").begin_object();
    w.key("version").unsigned_integer(s.project_profile->version);
    w.member("text", s.project_profile->text).end_object();
  }
  if (!s.cid.empty()) w.member("cid", s.cid);
  if (!s.env.empty()) {
    w.key("env").begin_object();
    for (const auto& [k, v] : s.env.entries()) w.member(k, v);
    w.end_object();
  }
  if (s.role_tools) write(w.key("role_tools"), *s.role_tools);
  list_member(w, "write_scope", s.write_scope);
  if (s.browser) {
    w.key("browser").begin_object().member("cdp", s.browser->cdp).member("token", s.browser->token).end_object();
  }
  w.member("kind", "run.start");
  // These members are written even when empty, because read_run_start requires them to be present.
  w.member("run_id", s.run_id).member("thread_id", s.thread_id).member("project_id", s.project_id);
  w.member("provider", s.provider);
  text_member(w, "model", s.model);
  text_member(w, "effort", s.effort);
  w.member("text", s.text);
  text_member(w, "provider_session_id", s.provider_session_id);
  text_member(w, "cwd", s.cwd);
  if (s.access) w.member("access", name(*s.access));
  text_member(w, "context", s.context);
  if (!s.attachments.empty()) {
    w.key("attachments").begin_array();
    for (const auto& a : s.attachments) write(w, a);
    w.end_array();
  }
  text_member(w, "memory", s.memory);
  if (s.mcp) w.key("mcp").begin_object().member("url", s.mcp->url).member("token", s.mcp->token).end_object();
  list_member(w, "user_mcp_disabled", s.user_mcp_disabled);
  list_member(w, "user_skills_disabled", s.user_skills_disabled);
  if (!s.plugins.empty()) {
    w.key("plugins").begin_array();
    for (const auto& p : s.plugins) {
      w.begin_object().member("name", p.name).member("url", p.url);
      // A token written as "" would read back as set, and plugin_env would then export an empty
      // variable for it.
      if (p.token && !p.token->empty()) w.member("token", *p.token);
      list_member(w, "deny", p.deny);
      if (!p.note.empty()) w.member("note", p.note);
      w.end_object();
    }
    w.end_array();
  }
  if (s.role) {
    w.key("role").begin_object().member("name", name(s.role->name)).member("instructions", s.role->instructions);
    w.end_object();
  }
  w.end_object();
}

std::optional<Access> role_run_access(std::string_view thread_mode, std::string_view ceiling, std::string_view role) {
  // Declared from least to most permissive, because std::min below compares these values.
  enum Level { read_only, ask, edits, approve, full };
  // Text that matches no line below leaves the level at read_only, so an unknown or empty mode or
  // ceiling grants no access.
  Level thread = read_only;
  if (thread_mode == "ask") thread = ask;
  if (thread_mode == "auto") thread = approve;
  if (thread_mode == "full") thread = full;
  Level cap = read_only;
  if (ceiling == "ask") cap = ask;
  if (ceiling == "edits") cap = edits;
  if (ceiling == "approve") cap = approve;
  if (ceiling == "full") cap = full;
  // Thread "auto" is approve (3) and ceiling "edits" is 2, so the minimum is edits.
  switch (std::min(thread, cap)) {
    case read_only: return std::nullopt;
    case ask: return Access::ask;
    case edits: return Access::edits;
    case approve:
      // approve has no Access value of its own, so the role picks one: a full thread under an
      // approve ceiling gives worker to a developer and auto_ to a reviewer.
      return role == "developer" || role == "qa" || role == "custom" ? Access::worker : Access::auto_;
    case full: return Access::full;
  }
  return std::nullopt;
}

}  // namespace morvalix::contract
