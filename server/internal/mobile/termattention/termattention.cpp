#include "server/internal/mobile/termattention/termattention.h"

#include <set>

#include "common/jsonread/parse.h"
#include "common/text/text.h"

namespace morvalix::mobile::termattention {
namespace {

// A string member; null leaves the field as it was, as the desktop's own
// encoder may write an absent name as null. Any other type refuses.
bool read_string(const json::Ordered& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_item(const json::Ordered& v, Item& item) {
  if (v.is_null()) return false;  // reads as an item with no id
  if (!v.is_object()) return false;
  std::string since;
  for (const auto& [key, value] : v.items()) {
    std::string* field = nullptr;
    if (key == "id") field = &item.ID;
    else if (key == "project_id") field = &item.ProjectID;
    else if (key == "name") field = &item.Name;
    else if (key == "cli") field = &item.CLI;
    else if (key == "state") field = &item.State;
    else if (key == "since") field = &since;
    else return false;
    if (!read_string(value, *field)) return false;
  }
  if (text::trim_space(item.ID).empty() || text::trim_space(item.ProjectID).empty()) return false;
  if (item.CLI != "claude" && item.CLI != "codex") return false;
  if (item.State != "idle" && item.State != "approval") return false;
  auto t = timefmt::parse_rfc3339(since);
  if (!t) return false;
  item.Since = *t;
  return true;
}

}  // namespace

Decoded Decode(std::string_view raw) {
  // A repeated key keeps its last value, as the desktop's peers decode maps.
  auto doc = jsonread::parse(raw, {.duplicates = jsonread::Duplicates::last_wins});
  if (!doc || !doc->is_array()) return {};
  Decoded out;
  std::set<std::string> seen;
  out.items.reserve(doc->size());
  for (const auto& v : *doc) {
    Item item;
    if (!read_item(v, item) || !seen.insert(item.ID).second) return {};
    out.items.push_back(std::move(item));
  }
  out.ok = true;
  return out;
}

json::Ordered to_json(const Item& item) {
  json::Ordered o = json::Ordered::object();
  o["id"] = item.ID;
  o["project_id"] = item.ProjectID;
  o["name"] = item.Name;
  o["cli"] = item.CLI;
  o["state"] = item.State;
  o["since"] = timefmt::rfc3339_nano(item.Since);
  return o;
}

bool operator==(const Item& a, const Item& b) {
  return a.ID == b.ID && a.ProjectID == b.ProjectID && a.Name == b.Name && a.CLI == b.CLI && a.State == b.State &&
         a.Since == b.Since;
}

}  // namespace morvalix::mobile::termattention
