/*
 * Supplies the parts of the selection service that depend on the item kind, namely key and JSON
 * form, and the check a selection passes before it is stored. Checked refuses the whole selection
 * on the first bad list, then builds the result from the known providers.
 */
#include <algorithm>
#include <set>

#include "server/internal/userselect/userselect.h"

namespace morvalix::userselect {

const std::string& SelectionName(const contract::UserMcpServer& s) { return s.name; }
const std::string& SelectionName(const contract::UserSkill& s) { return s.name; }

void write_item(json::Writer& w, const contract::UserMcpServer& s) {
  w.begin_object().member("name", s.name);
  if (s.type && !s.type->empty()) w.member("type", *s.type);
  w.end_object();
}

void write_item(json::Writer& w, const contract::UserSkill& s) {
  w.begin_object().member("name", s.name).member("description", s.description).member("source", s.source).end_object();
}

bool Valid(const ProviderNames& provider, const std::vector<std::string>& list, std::string_view reserved) {
  std::set<std::string_view> seen;
  for (const auto& name : list) {
    // The error test sits inside the loop, so a provider with an error still accepts an empty list
    // and refuses any name.
    if (!provider.Error.empty() || name == reserved || seen.contains(name)) return false;
    if (std::find(provider.Available.begin(), provider.Available.end(), name) == provider.Available.end()) return false;
    seen.insert(name);
  }
  return true;
}

Result<Selection> Checked(const Names& settings, const Selection& sel, std::string_view reserved) {
  for (const auto& [id, list] : sel) {
    auto p = settings.find(id);
    if (p == settings.end() || !Valid(p->second, list, reserved)) return fail(ErrInvalid);
  }
  Selection out;
  for (std::string_view id : kProviders) {
    // A provider missing from the selection gets an empty list: {} becomes {claude: [], codex:
    // []}.
    auto list = sel.find(std::string(id));
    out.emplace(id, list != sel.end() ? list->second : std::vector<std::string>{});
  }
  return out;
}

}  // namespace morvalix::userselect
