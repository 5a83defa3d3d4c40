/*
 * Shortens long texts inside an envelope's JSON payload and rebuilds the payload around them.
 * Trimmed picks the envelope types, splits the payload into a map of names to written text, lets
 * field replace a long member and add its markers, then joins the map again. Envelope falls back
 * to its input when nothing changed, and the Backlog overloads apply it to each entry in order.
 */
#include "server/internal/replay/trim/trim.h"

#include <map>
#include <string>

#include "common/json/json.h"
#include "common/jsonread/parse.h"

namespace morvalix::replay::trim {

namespace {

enum class Mode { head, tail };

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Needs s longer than kMaxTextBytes: the head reads s[kMaxTextBytes], and the tail's subtraction
// would wrap round on a shorter text.
std::string cut(const std::string& s, Mode mode) {
  if (mode == Mode::head) {
    std::size_t end = kMaxTextBytes;
    while (end > 0 && continuation(static_cast<unsigned char>(s[end]))) --end;
    return s.substr(0, end);
  }
  // Moving forward can only shorten the tail: 16387 bytes give a start of 3, and a continuation
  // byte there moves it to 4, which keeps 16383.
  std::size_t start = s.size() - kMaxTextBytes;
  while (start < s.size() && continuation(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

// Members by name with their written text; a key given twice keeps its last
// value, as the readers of these payloads do.
using Members = std::map<std::string, std::string>;

// Cuts one string member over the limit and records what was cut. True when
// the member changed.
bool field(Members& m, const std::string& name, Mode mode) {
  auto it = m.find(name);
  if (it == m.end()) return false;
  auto v = jsonread::parse(it->second, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  if (s.size() <= kMaxTextBytes) return false;
  std::string kept = cut(s, mode);
  if (mode == Mode::head) {
    // Inserting into a std::map leaves `it` valid, so the cut text can still be stored through it
    // below.
    m["text_truncated"] = "true";
    m["text_bytes"] = std::to_string(s.size());
  } else {
    m["truncated"] = "true";
    m["output_bytes"] = std::to_string(s.size());
  }
  std::string quoted;
  json::append_string(quoted, kept);
  it->second = std::move(quoted);
  return true;
}

}  // namespace

std::optional<contract::Envelope> Trimmed(const contract::Envelope& e) {
  // Decoded JSON text is no longer than its written form, so a payload this small cannot hold a
  // text over the limit and is not parsed.
  if (e.payload.size() <= kMaxTextBytes) return std::nullopt;
  const bool accepted = e.type == "run.accepted";
  if (!accepted && !e.type.starts_with("tool.")) return std::nullopt;
  auto raw = jsonread::object_members(e.payload);
  if (!raw) return std::nullopt;
  Members m;
  for (auto& mem : *raw) m[mem.key] = std::string(mem.value);
  bool changed = false;
  if (accepted) {
    changed = field(m, "text", Mode::head);
  } else {
    changed = field(m, "output", Mode::tail);
    // The call stands left of ||, so output_delta is cut even when output already was.
    changed = field(m, "output_delta", Mode::tail) || changed;
  }
  if (!changed) return std::nullopt;
  // Members in ascending key order (std::map), values in their written form.
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, k);
    out += ':';
    auto c = jsonread::compact(v);
    out += c ? *c : v;
  }
  out += '}';
  contract::Envelope t = e;
  t.payload = std::move(out);
  return t;
}

contract::Envelope Envelope(const contract::Envelope& e) {
  auto t = Trimmed(e);
  return t ? std::move(*t) : e;
}

std::vector<contract::Envelope> Backlog(const std::vector<contract::Envelope>& list) {
  std::vector<contract::Envelope> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(Envelope(e));
  return out;
}

std::optional<std::vector<contract::Envelope>> Backlog(const std::optional<std::vector<contract::Envelope>>& list) {
  if (!list) return std::nullopt;
  return Backlog(*list);
}

}  // namespace morvalix::replay::trim
