/*
 * Carries provider descriptions between typed records and JSON. One write overload turns the
 * runner's record into text; read_provider splits that text into members and fills the server's
 * record, keeping models and auth as compact JSON text; the other write overload puts that record
 * back into JSON. The kept texts are parsed only when logged_in or model_list is called, and each
 * call parses again. Read failures come back as errors wrapped with the member's name, whereas
 * those two accessors turn unreadable text into false or an empty list.
 */
#include "common/contract/provider.h"

#include "common/contract/wire.h"
#include "common/log/log.h"

namespace morvalix::contract {

namespace {

// Pairs flags with names by position, so a caller's array must follow the order of kNames. An
// unset flag writes nothing, while one set to false is written as false; the reader can thus tell
// "no" from "not stated".
void write_flags(json::Writer& w, const std::optional<bool>* flags) {
  static constexpr std::string_view kNames[] = {"incremental_text",     "structured_tool_events", "explicit_resume",
                                                "native_cancel",        "interactive_approval",   "usage_fields"};
  // The count must equal the length of kNames and of the array in both write overloads. The
  // parameter is a bare pointer, so the compiler does not check this; a new flag has to be added
  // in all these places.
  for (std::size_t i = 0; i < 6; ++i) {
    if (flags[i]) w.member(kNames[i], *flags[i]);
  }
}

void write_mcp_server(json::Writer& w, const UserMcpServer& s) {
  w.begin_object().member("name", s.name);
  wire::opt_member(w, "type", s.type);
  w.end_object();
}

void write_skill(json::Writer& w, const UserSkill& s) {
  w.begin_object().member("name", s.name).member("description", s.description).member("source", s.source).end_object();
}

}  // namespace

// The order of the calls is the order of the bytes, which the tests compare exactly. Here id
// follows the two catalogs, while the server's form puts it ahead of them.
void write(json::Writer& w, const ProviderInfo& p) {
  w.begin_object();
  if (p.binary_path) {
    if (text::valid_utf8(*p.binary_path)) {
      w.member("binary_path", *p.binary_path);
    } else {
      log::warn("provider binary path is not valid utf-8; described as not found", {{"provider", p.id}});
    }
  }
  // The runner's list is not optional, so an empty one is written as [] and the server reads it as
  // present but empty.
  w.key("user_mcp").begin_object().key("available").begin_array();
  for (const auto& s : p.user_mcp.available) write_mcp_server(w, s);
  w.end_array();
  wire::opt_member(w, "error", p.user_mcp.error);
  w.end_object();
  w.key("user_skills").begin_object().key("available").begin_array();
  for (const auto& s : p.user_skills.available) write_skill(w, s);
  w.end_array();
  wire::opt_member(w, "error", p.user_skills.error);
  w.end_object();
  w.member("id", p.id);
  const auto& c = p.capabilities;
  const std::optional<bool> flags[] = {c.incremental_text,     c.structured_tool_events, c.explicit_resume,
                                       c.native_cancel,        c.interactive_approval,   c.usage_fields};
  w.key("capabilities").begin_object();
  write_flags(w, flags);
  // A list that is set but empty is written as []. The server keeps no such difference and leaves
  // an empty list out when it writes.
  if (c.attachments) {
    w.key("attachments").begin_array();
    for (auto k : *c.attachments) w.string(name(k));
    w.end_array();
  }
  w.end_object();
  w.key("models").begin_array();
  for (const auto& m : p.models) {
    w.begin_object().member("id", m.id).member("name", m.name);
    wire::opt_member(w, "group", m.group);
    wire::opt_member(w, "version", m.version);
    wire::opt_member(w, "description", m.description);
    // Written even when false, as efforts is written even when empty; the optional members around
    // them appear only when set.
    w.member("is_default", m.is_default);
    w.key("efforts").begin_array();
    for (const auto& e : m.efforts) {
      w.begin_object().member("id", e.id);
      wire::opt_member(w, "description", e.description);
      w.end_object();
    }
    w.end_array();
    wire::opt_member(w, "default_effort", m.default_effort);
    w.end_object();
  }
  w.end_array();
  w.key("auth").begin_object().member("logged_in", p.auth.logged_in);
  wire::opt_member(w, "method", p.auth.method);
  w.end_object();
  w.end_object();
}

namespace {

// The getters do not report failure one by one; finish() does, so s must not be used before that
// check. The reader has an empty record name because read_provider adds the context, as in "read
// provider: user_mcp".
Result<UserMcpServer> read_mcp_server(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "", jsonread::Unknown::ignore);
  UserMcpServer s;
  s.name = r.get_or<std::string>("name", "", jsonread::Null::absent);
  s.type = r.opt<std::string>("type");
  if (auto d = r.finish(); !d) return fail(d.error());
  return s;
}

Result<UserSkill> read_skill(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "", jsonread::Unknown::ignore);
  UserSkill s;
  s.name = r.get_or<std::string>("name", "", jsonread::Null::absent);
  s.description = r.get_or<std::string>("description", "", jsonread::Null::absent);
  s.source = r.get_or<std::string>("source", "", jsonread::Null::absent);
  if (auto d = r.finish(); !d) return fail(d.error());
  return s;
}

// Both catalogs have the same two members and differ only in their element type, so the element
// reader is passed in. A null error reads as the empty string, which write takes to mean no error.
template <class Catalog, class F>
Result<Catalog> read_catalog(const json::Ordered& v, F item) {
  jsonread::ObjectReader r(v, "", jsonread::Unknown::ignore);
  Catalog c;
  c.available = r.records("available", item, jsonread::Null::absent);
  c.error = r.get_or<std::string>("error", "", jsonread::Null::absent);
  if (auto d = r.finish(); !d) return fail(d.error());
  return c;
}

Result<ServerCapabilities> read_capabilities(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "", jsonread::Unknown::ignore);
  ServerCapabilities c;
  c.incremental_text = r.opt<bool>("incremental_text");
  c.structured_tool_events = r.opt<bool>("structured_tool_events");
  c.explicit_resume = r.opt<bool>("explicit_resume");
  c.native_cancel = r.opt<bool>("native_cancel");
  c.interactive_approval = r.opt<bool>("interactive_approval");
  c.usage_fields = r.opt<bool>("usage_fields");
  // Kept as strings instead of AttachmentKind, so a kind that the enum does not name still passes
  // through to write. Missing, null and [] all end as an empty list.
  c.attachments = r.get_or<jsonread::Strings>("attachments", {}, jsonread::Null::absent);
  if (auto d = r.finish(); !d) return fail(d.error());
  return c;
}

}  // namespace

Result<Provider> read_provider(std::string_view text) {
  auto members = jsonread::object_members(text);
  if (!members) return fail(members.error().wrap("read provider"));
  Provider p;
  for (const auto& m : *members) {
    Result<void> r;
    // Parsing waits until this is called. The models and auth branch leaves the loop step before
    // that, so no tree is built for them and a number such as 1.0 keeps its written form.
    auto value = [&]() -> Result<json::Ordered> { return wire::parse_frame(m.value); };
    if (m.key == "models" || m.key == "auth") {
      // Kept as text; a null reads as absent like every other member.
      auto c = jsonread::compact(m.value, false);
      // Compacting also removes white space, so the comparison with "null" below is exact.
      if (!c) return fail(c.error().wrap("read provider: " + m.key));
      (m.key == "models" ? p.models : p.auth) = *c == "null" ? std::string() : *c;
      continue;
    }
    // This runs before the key is looked at, so even a member that is then ignored must hold a
    // value that parses.
    auto v = value();
    if (!v) return fail(v.error().wrap("read provider"));
    // A null leaves the member's default in place: a null id reads as "", a null user_mcp as a
    // catalog with no list and no error.
    if (v->is_null()) continue;
    if (m.key == "binary_path" || m.key == "id") {
      auto s = jsonread::convert<std::string>(*v);
      if (!s) return fail(s.error().wrap("read provider: " + m.key));
      (m.key == "id" ? p.id : p.binary_path) = *s;
    } else if (m.key == "user_mcp") {
      auto c = read_catalog<ServerMcpCatalog>(*v, read_mcp_server);
      if (!c) return fail(c.error().wrap("read provider: user_mcp"));
      p.user_mcp = std::move(*c);
    } else if (m.key == "user_skills") {
      auto c = read_catalog<ServerSkillsCatalog>(*v, read_skill);
      if (!c) return fail(c.error().wrap("read provider: user_skills"));
      p.user_skills = std::move(*c);
    } else if (m.key == "capabilities") {
      auto c = read_capabilities(*v);
      if (!c) return fail(c.error().wrap("read provider: capabilities"));
      p.capabilities = std::move(*c);
    }
  }
  return p;
}

// The text "null" gives no providers. The first element that fails ends the read, and those
// already read are dropped with it.
Result<std::vector<Provider>> read_providers(std::string_view array_text) {
  std::vector<Provider> out;
  if (array_text == "null") return out;
  auto elems = jsonread::array_elements(array_text);
  if (!elems) return fail(elems.error().wrap("read providers"));
  for (auto e : *elems) {
    auto p = read_provider(e);
    // Not wrapped again, since read_provider has already put "read provider" into the message.
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// Both kept texts are checked before the first byte is written, so a bad one returns an error and
// leaves the writer as it was. Moving begin_object up would leave a half-written object behind on
// failure.
Result<void> write(json::Writer& w, const Provider& p) {
  std::string models, auth;
  if (!p.models.empty()) {
    // The field is public and may have been set without read_provider, so its text is checked
    // here; raw below is handed only the result.
    auto c = jsonread::compact(p.models);
    if (!c) return fail(c.error().wrap("write provider " + p.id + ": models"));
    models = std::move(*c);
  }
  if (!p.auth.empty()) {
    auto c = jsonread::compact(p.auth);
    if (!c) return fail(c.error().wrap("write provider " + p.id + ": auth"));
    auth = std::move(*c);
  }
  w.begin_object();
  if (!p.binary_path.empty()) w.member("binary_path", p.binary_path);
  w.member("id", p.id);
  // Three cases: no list and no error leaves the catalog out; no list with the error "x" gives
  // {"available":null,"error":"x"}; an empty list gives {"available":[]}. The skills below follow
  // the same rule.
  if (p.user_mcp.available || !p.user_mcp.error.empty()) {
    w.key("user_mcp").begin_object().key("available");
    if (p.user_mcp.available) {
      w.begin_array();
      for (const auto& s : *p.user_mcp.available) write_mcp_server(w, s);
      w.end_array();
    } else {
      w.null();
    }
    if (!p.user_mcp.error.empty()) w.member("error", p.user_mcp.error);
    w.end_object();
  }
  if (p.user_skills.available || !p.user_skills.error.empty()) {
    w.key("user_skills").begin_object().key("available");
    if (p.user_skills.available) {
      w.begin_array();
      for (const auto& s : *p.user_skills.available) write_skill(w, s);
      w.end_array();
    } else {
      w.null();
    }
    if (!p.user_skills.error.empty()) w.member("error", p.user_skills.error);
    w.end_object();
  }
  const auto& c = p.capabilities;
  const std::optional<bool> flags[] = {c.incremental_text,     c.structured_tool_events, c.explicit_resume,
                                       c.native_cancel,        c.interactive_approval,   c.usage_fields};
  w.key("capabilities").begin_object();
  write_flags(w, flags);
  if (!c.attachments.empty()) wire::strings_member(w, "attachments", c.attachments);
  w.end_object();
  // The text is already JSON, so it goes in raw; writing it as a member would quote it as a
  // string.
  if (!models.empty()) w.key("models").raw(models);
  if (!auth.empty()) w.key("auth").raw(auth);
  w.end_object();
  return {};
}

bool Provider::logged_in() const {
  // Parsing refuses repeated keys by default. Here the last one counts, so a repeat does not turn
  // the whole text into "not logged in". An empty auth does not parse and gives false.
  auto v = jsonread::parse(auth, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v || !v->is_object()) return false;
  auto it = v->find("logged_in");
  return it != v->end() && it->is_boolean() && it->get<bool>();
}

std::vector<Provider::Model> Provider::model_list() const {
  std::vector<Model> out;
  auto v = jsonread::parse(models, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v || !v->is_array()) return out;
  for (const auto& m : *v) {
    // One element that is not an object discards the whole list, including models already read.
    // Inside an object the rule is milder: a missing or mistyped member just reads as its default.
    if (!m.is_object()) return {};
    Model x;
    // A member that is missing or not a string gives "", so {"id":3} still yields a model, with an
    // empty id.
    auto str = [&](const char* k) {
      auto it = m.find(k);
      return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    x.id = str("id");
    x.version = str("version");
    auto d = m.find("is_default");
    x.is_default = d != m.end() && d->is_boolean() && d->get<bool>();
    auto e = m.find("efforts");
    if (e != m.end() && e->is_array()) {
      for (const auto& eff : *e) {
        // Entries without a string id are skipped: [{"id":"high"},{"description":"x"},"low"] gives
        // only "high". The contains test must come before the lookup, because the element is const
        // and a missing key cannot be added.
        if (eff.is_object() && eff.contains("id") && eff["id"].is_string()) x.efforts.push_back(eff["id"].get<std::string>());
      }
    }
    out.push_back(std::move(x));
  }
  return out;
}

// An unset list and an empty one give the same result here; only the catalog itself tells them
// apart.
std::vector<std::string> Provider::mcp_names() const {
  std::vector<std::string> out;
  if (user_mcp.available) {
    for (const auto& s : *user_mcp.available) out.push_back(s.name);
  }
  return out;
}

std::vector<std::string> Provider::skill_names() const {
  std::vector<std::string> out;
  if (user_skills.available) {
    for (const auto& s : *user_skills.available) out.push_back(s.name);
  }
  return out;
}

}  // namespace morvalix::contract
