/*
 * Writes tool results and definitions as JSON, decodes raw arguments into a tool's fields, and
 * answers small questions about scopes, names and text length. For decoding, both DecodeInto forms
 * go through decode_into, which parses the text, pairs each key with a Member and lets fill write
 * through that member's pointer. Nothing is kept between calls. A decode that fails partway leaves
 * the fields filled before the failure changed, so the caller must not use them after an error.
 */
#include "server/internal/mcp/tool/tool.h"

#include <algorithm>
#include <limits>

#include "common/jsonread/parse.h"
#include "common/text/text.h"

namespace morvalix::mcp::tool {

void write_json(json::Writer& w, const Result& r) {
  w.begin_object();
  if (r.Meta.is_object() && !r.Meta.empty()) w.key("_meta").value(r.Meta);
  w.key("content").begin_array();
  for (const auto& c : r.Content) {
    w.begin_object();
    w.member("type", c.Type);
    // Empty parts are left out, so a text item with an empty text is written as its type alone.
    if (!c.Text.empty()) w.member("text", c.Text);
    if (!c.Data.empty()) w.member("data", c.Data);
    if (!c.MimeType.empty()) w.member("mimeType", c.MimeType);
    w.end_object();
  }
  w.end_array();
  if (r.IsError) w.member("isError", true);
  w.end_object();
}

Result Text(std::string text) {
  Result r;
  r.Content.push_back(Content{"text", std::move(text), "", ""});
  return r;
}

Result JSON(const json::Value& v) { return Text(json::encode(v)); }
Result JSON(const json::Ordered& v) { return Text(json::encode(v)); }

void write_json(json::Writer& w, const Definition& d) {
  w.begin_object();
  w.member("name", d.Name);
  w.member("description", d.Description);
  w.key("inputSchema").value(d.InputSchema);
  if (!d.Annotations.empty()) {
    w.key("annotations").begin_object();
    for (const auto& [k, v] : d.Annotations) w.member(k, v);
    w.end_object();
  }
  w.end_object();
}

Definition Define(std::string name, std::string description, std::string_view schema, Handler handle) {
  Definition d;
  d.Name = std::move(name);
  d.Description = std::move(description);
  auto parsed = jsonread::parse(schema);
  d.InputSchema = parsed ? std::move(*parsed) : json::Ordered(nullptr);
  d.Handle = std::move(handle);
  return d;
}

// The flow user is known by its role or by its thread id, and either is enough: a thread
// "flow-user:7" is no project chat whatever its role.
bool ProjectChat(const Scope& s) {
  return !s.ThreadID.empty() && s.PlanID.empty() && s.TaskID.empty() && !s.Terminal && s.Role != "flow_user" &&
         !s.ThreadID.starts_with("flow-user:");
}

store::MemorySearchScope historyScope(const Scope& s) {
  store::MemorySearchScope m;
  m.project_id = s.MemoryProjectID;
  m.run_id = s.RunID;
  m.thread_id = s.ThreadID;
  m.role = s.Role;
  m.plan_id = s.PlanID;
  return m;
}

namespace {

// Folds only A to Z, independent of the locale; bytes of non-ASCII letters must be equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Stores one member's value in its field; false when the JSON type does not fit.
bool fill(const Member::Field& field, const json::Ordered& v) {
  // The field's pointer type picks the branch. A json::Value field takes a value of whatever JSON
  // type, re-parsed from its encoded text because the source is a json::Ordered.
  return std::visit(
      [&v](auto* f) -> bool {
        using F = std::remove_pointer_t<decltype(f)>;
        if constexpr (std::is_same_v<F, std::string>) {
          if (!v.is_string()) return false;
          *f = v.get<std::string>();
        } else if constexpr (std::is_same_v<F, std::int64_t>) {
          if (v.is_number_integer() && !v.is_number_unsigned()) {
            *f = v.get<std::int64_t>();
          } else if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            // Unsigned values can exceed the signed range: 9223372036854775808 is one too many and
            // is refused instead of wrapping to a negative number.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
            *f = static_cast<std::int64_t>(u);
          } else {
            return false;
          }
        } else if constexpr (std::is_same_v<F, bool>) {
          if (!v.is_boolean()) return false;
          *f = v.get<bool>();
        } else if constexpr (std::is_same_v<F, std::vector<std::string>>) {
          if (!v.is_array()) return false;
          // Collected aside, so a list with a wrong element leaves the field as it was.
          std::vector<std::string> out;
          out.reserve(v.size());
          for (const auto& e : v) {
            if (e.is_null()) {
              // A null element becomes an empty string, so later elements keep their positions:
              // ["a",null,"b"] gives three entries.
              out.emplace_back();
            } else if (e.is_string()) {
              out.push_back(e.get<std::string>());
            } else {
              return false;
            }
          }
          *f = std::move(out);
        } else {
          *f = json::Value::parse(json::encode(v));
        }
        return true;
      },
      field);
}

template <class Range>
morvalix::Result<void> decode_into(std::string_view raw, const Range& members) {
  std::string_view text = raw;
  if (text.empty()) text = "{}";
  if (text == "null") return fail(ErrInvalid);
  // Duplicate keys are read the way lenient peers read them: the last wins.
  auto parsed = jsonread::parse(text, {.duplicates = jsonread::Duplicates::last_wins});
  if (!parsed) return fail(ErrInvalid);
  // Reached when null has spaces around it, as the test above matches only the bare text; the
  // fields then stay as they were.
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) return fail(ErrInvalid);
  for (const auto& [key, value] : parsed->items()) {
    const Member* match = nullptr;
    for (const auto& m : members) {
      if (m.name == key) {
        match = &m;
        break;
      }
    }
    // Runs only after the whole list had no exact match, so an exact name wins wherever it stands.
    // Keys that differ only in case can fill the same field, and the later one wins:
    // {"name":"a","NAME":"b"} leaves "b".
    if (match == nullptr) {
      for (const auto& m : members) {
        if (ascii_iequal(m.name, key)) {
          match = &m;
          break;
        }
      }
    }
    if (match == nullptr || value.is_null()) continue;
    if (!fill(match->field, value)) return fail(ErrInvalid);
  }
  return {};
}

}  // namespace

morvalix::Result<void> DecodeInto(std::string_view raw, std::initializer_list<Member> members) {
  return decode_into(raw, members);
}
morvalix::Result<void> DecodeInto(std::string_view raw, const std::vector<Member>& members) {
  return decode_into(raw, members);
}

bool IsChatName(std::string_view name) { return std::ranges::find(ChatNames, name) != std::end(ChatNames); }
bool IsStaffName(std::string_view name) { return std::ranges::find(StaffNames, name) != std::end(StaffNames); }

std::size_t Chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Steps by whole code points, so "a\xC3\xA9", three bytes, counts as 2. The loop relies on a
    // decoded length of at least one to reach the end.
    i += static_cast<std::size_t>(text::decode_rune(s, i).len);
    ++n;
  }
  return n;
}

}  // namespace morvalix::mcp::tool
