/*
 * Picks named members out of one JSON object and reads a member's raw text as a string.
 * read_members runs first and fills the caller's slots; string_member can then turn such a slot
 * into text.
 */
#include "server/internal/mcp/rpc.h"

#include <vector>

#include "common/jsonread/parse.h"

namespace morvalix::mcp::rpc {

namespace {
// Folds only the letters A to Z; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

bool read_members(std::string_view raw, std::initializer_list<Slot> slots) {
  auto members = jsonread::object_members(raw);
  // On failure the slots are left as they were.
  if (!members) return false;
  for (const auto& [name, slot] : slots) {
    // An exact spelling wins over a differently cased one; among equals the last.
    std::optional<std::string_view> exact, folded;
    // With the name "method", the object {"Method":1,"method":2,"METHOD":3} yields 2, although a
    // folded match comes later.
    for (const auto& m : *members) {
      if (m.key == name) {
        exact = m.value;
      } else if (ascii_iequal(m.key, name)) {
        folded = m.value;
      }
    }
    *slot = exact ? exact : folded;
  }
  return true;
}

std::optional<std::string> string_member(const std::optional<std::string_view>& raw) {
  if (!raw || *raw == "null") return std::string();
  // Any other first character means another JSON type, so it is refused without parsing.
  if (raw->empty() || raw->front() != '"') return std::nullopt;
  auto v = jsonread::parse(*raw);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace morvalix::mcp::rpc
