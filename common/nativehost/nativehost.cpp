/*
 * Turns the link's records into JSON text and back. The encode overloads write through
 * json::Writer; the readers split a frame into its top-level members with Members, choose the
 * record by "type" and convert the members that record uses. Raw values such as params and result
 * are carried as text in both directions. Errors while reading are built by unreadable and so
 * match ErrFrame. The readers do not call Request::valid, so whoever takes a request has to ask
 * for those checks separately.
 */
#include "common/nativehost/nativehost.h"

#include <algorithm>
#include <vector>

#include "common/json/json.h"
#include "common/jsonread/reader.h"

namespace morvalix::nativehost {

namespace {

bool wire_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Both bounds are inclusive and count bytes; a byte outside ASCII fails in wire_char.
bool wire_text(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), wire_char);
}

morvalix::Error unreadable(std::string_view why) {
  return morvalix::Error(ErrFrame).wrap(std::string("read frame: ") + std::string(why));
}

// The top-level members of one frame, their values as written.
class Members {
 public:
  static Result<Members> read(std::string_view text) {
    auto members = jsonread::object_members(text, kMaxDepth);
    if (!members) return fail(unreadable(members.error().message()));
    // Compares each key with those before it, since raw returns the first match and would hide a
    // later value. With the keys type, version, version, the entry at i = 2 equals the one at j =
    // 1 and the frame is refused.
    for (std::size_t i = 0; i < members->size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if ((*members)[i].key == (*members)[j].key) return fail(unreadable("duplicate member " + (*members)[i].key));
      }
    }
    Members m;
    m.list_ = std::move(*members);
    return m;
  }

  // Gives the value's JSON text, so a null member yields the text "null", while nullopt means that
  // the key is absent.
  std::optional<std::string_view> raw(std::string_view key) const {
    for (const auto& m : list_) {
      if (m.key == key) return m.value;
    }
    return std::nullopt;
  }

  // The member converted to T; nothing when absent (or null, unless
  // required), an error when it has another type.
  template <class T>
  Result<std::optional<T>> get(std::string_view key, bool required) const {
    auto text = raw(key);
    if (!text) {
      if (required) return fail(unreadable(std::string(key) + " missing"));
      return std::optional<T>{};
    }
    // Each value is parsed here, when it is asked for, so members of no interest to the record are
    // not converted.
    auto v = jsonread::parse(*text, {.max_depth = kMaxDepth});
    if (!v) return fail(unreadable(v.error().message()));
    if (v->is_null()) {
      if (required) return fail(unreadable(std::string(key) + " null"));
      return std::optional<T>{};
    }
    auto c = jsonread::convert<T>(*v);
    if (!c) return fail(unreadable(std::string(key) + ": " + c.error().message()));
    return std::optional<T>(std::move(*c));
  }

 private:
  std::vector<jsonread::RawMember> list_;
};

// Reads a string member into out; absent leaves it empty unless required.
Result<void> text_member(const Members& m, std::string_view key, bool required, std::string& out) {
  auto v = m.get<std::string>(key, required);
  if (!v) return fail(v.error());
  // An optional member that is null counts as absent, so out keeps what it held. The readers pass
  // fields of a fresh record, which are still empty.
  if (*v) out = std::move(**v);
  return {};
}

std::optional<std::string> raw_member(const Members& m, std::string_view key) {
  auto v = m.raw(key);
  if (!v) return std::nullopt;
  // Copies the text, so the record stays valid after the reader's Members object is gone.
  return std::string(*v);
}

Result<std::string> frame_type(const Members& m) {
  auto t = m.get<std::string>("type", true);
  if (!t) return fail(t.error());
  // The member is required, so a successful get holds a value and the second dereference is sound.
  return std::move(**t);
}

}  // namespace

bool Request::valid() const {
  constexpr std::string_view kGuestPrefix = "ng_";
  if (!wire_text(id, 1, 128)) return false;
  // The minimum of 4 demands a byte after the three of the prefix: "ng_" fails, "ng_x" passes.
  if (!wire_text(guest_id, 4, 128) || !std::string_view(guest_id).starts_with(kGuestPrefix)) return false;
  const std::string_view actions[] = {kActionCDP, kActionOpen, kActionClose, kActionPrepare, kActionControl};
  if (std::find(std::begin(actions), std::end(actions), action) == std::end(actions)) return false;
  // The project is free text, limited in length alone, and is looked at just for "open".
  if (action == kActionOpen && (project_id.empty() || project_id.size() > 512)) return false;
  return true;
}

std::string encode(const Hello& h) {
  json::Writer w;
  w.begin_object().member("type", "hello").key("version").unsigned_integer(h.version).end_object();
  return w.take();
}

std::string encode(const Response& r) {
  json::Writer w;
  w.begin_object().member("type", "response").member("id", r.id);
  // The stored text goes out as it is, so it must already be valid JSON.
  if (r.result) w.key("result").raw(*r.result);
  if (r.error) w.key("error").begin_object().member("code", r.error->code).end_object();
  w.end_object();
  return w.take();
}

std::string encode(const Event& e) {
  json::Writer w;
  w.begin_object().member("type", "event").member("guest_id", e.guest_id).member("method", e.method);
  // The key is written even for empty params, with null as its value, because an empty raw value
  // would break the JSON. Such an event reads back with params "null", not empty.
  w.key("params").raw(e.params.empty() ? std::string_view("null") : std::string_view(e.params));
  w.end_object();
  return w.take();
}

std::string encode(const Ready& r) {
  json::Writer w;
  w.begin_object().member("type", "ready").key("version").integer(r.version).end_object();
  return w.take();
}

std::string encode(const Request& r) {
  json::Writer w;
  w.begin_object().member("type", "request").member("id", r.id).member("action", r.action).member("guest_id",
                                                                                                   r.guest_id);
  if (!r.project_id.empty()) w.member("project_id", r.project_id);
  // Left out when empty, unlike in an event, so a request with empty params reads back unchanged.
  if (!r.params.empty()) w.key("params").raw(r.params);
  w.end_object();
  return w.take();
}

std::string encode(const Cancel& c) {
  json::Writer w;
  w.begin_object().member("type", "cancel").member("id", c.id).end_object();
  return w.take();
}

Result<Outgoing> read_outgoing(std::string_view text) {
  auto m = Members::read(text);
  if (!m) return fail(m.error());
  auto type = frame_type(*m);
  if (!type) return fail(type.error());
  if (*type == "hello") {
    auto v = m->get<std::uint64_t>("version", false);
    if (!v) return fail(v.error());
    // An absent or null version becomes 0, not the record's default of kVersion, so the caller can
    // tell it from a hello that names version 1.
    return Hello{.version = v->value_or(0)};
  }
  if (*type == "response") {
    Response r;
    if (auto t = text_member(*m, "id", false, r.id); !t) return fail(t.error());
    r.result = raw_member(*m, "result");
    if (auto raw = m->raw("error")) {
      auto parsed = jsonread::parse(*raw, {.max_depth = kMaxDepth});
      if (!parsed) return fail(unreadable(parsed.error().message()));
      // A null error leaves r.error unset. Anything else has to be an object; when its code is
      // absent or null, r.error is still set, with an empty code.
      if (!parsed->is_null()) {
        jsonread::ObjectReader er(*parsed, "error", jsonread::Unknown::ignore);
        Error e{.code = er.get_or<std::string>("code", "", jsonread::Null::absent)};
        // A code of the wrong type is reported by finish, not by get_or, so e is used only after
        // this check.
        if (auto done = er.finish(); !done) return fail(unreadable(done.error().message()));
        r.error = std::move(e);
      }
    }
    return r;
  }
  if (*type == "event") {
    Event e;
    if (auto t = text_member(*m, "guest_id", false, e.guest_id); !t) return fail(t.error());
    if (auto t = text_member(*m, "method", false, e.method); !t) return fail(t.error());
    e.params = raw_member(*m, "params").value_or("");
    return e;
  }
  return fail(unreadable("unknown type \"" + *type + "\""));
}

Result<Incoming> read_incoming(std::string_view text) {
  auto m = Members::read(text);
  if (!m) return fail(m.error());
  auto type = frame_type(*m);
  if (!type) return fail(type.error());
  if (*type == "ready") {
    // Required, unlike in a hello. The signed type lets -1 read as a number here, while a hello
    // refuses it.
    auto v = m->get<std::int64_t>("version", true);
    if (!v) return fail(v.error());
    return Ready{.version = **v};
  }
  if (*type == "request") {
    Request r;
    // These three must be present as strings but may still be empty or malformed; Request::valid
    // judges their content.
    if (auto t = text_member(*m, "id", true, r.id); !t) return fail(t.error());
    if (auto t = text_member(*m, "action", true, r.action); !t) return fail(t.error());
    if (auto t = text_member(*m, "guest_id", true, r.guest_id); !t) return fail(t.error());
    if (auto t = text_member(*m, "project_id", false, r.project_id); !t) return fail(t.error());
    r.params = raw_member(*m, "params").value_or("");
    return r;
  }
  if (*type == "cancel") {
    Cancel c;
    if (auto t = text_member(*m, "id", true, c.id); !t) return fail(t.error());
    return c;
  }
  return fail(unreadable("unknown type \"" + *type + "\""));
}

}  // namespace morvalix::nativehost
