/*
 * Reads an agent's JSON into plain structs: capability flags from the initialize result, and a
 * model list from a session's configuration. For the list, option finds the entry, grouped_choices
 * flattens it and info turns each choice into a ModelInfo, with model_parts splitting bracketed
 * variants. Members of an unexpected type are skipped or replaced by a default, so bad input gives
 * a shorter list and not an error.
 */
#include "apps/runner/src/providers/acp/catalog.h"

#include "apps/runner/src/providers/members.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::acp {

namespace {

using providers::at;

// A choice needs a string value; a missing name falls back to that value.
std::optional<Choice> choice(const json::Value& item, const std::optional<std::string>& group) {
  const auto& v = at(item, "value");
  if (!v.is_string()) return std::nullopt;
  const auto& n = at(item, "name");
  return Choice{v.get<std::string>(), n.is_string() ? n.get<std::string>() : v.get<std::string>(), group};
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

struct Efforts {
  std::vector<contract::EffortInfo> list;
  std::optional<std::string> fallback;
};

// The base name comes from the choice's name, the variant from its value. Value "p/m[high,fast]"
// with name "M" gives "M (high, fast)" in group "p".
contract::ModelInfo info(const Choice& c, const std::string& current, const Efforts& efforts) {
  contract::ModelInfo m;
  m.id = c.value;
  auto [base, part] = model_parts(c.value);
  if (!part) {
    m.name = c.name;
  } else {
    std::string name_base = model_parts(c.name).first;
    // Empty brackets, as in "m[]", add nothing to the name.
    if (part->empty()) {
      m.name = name_base;
    } else {
      std::vector<std::string> pieces;
      std::string_view rest = *part;
      while (true) {
        const auto comma = rest.find(',');
        pieces.push_back(trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      m.name = name_base + " (" + text::join(pieces, ", ") + ")";
    }
  }
  // A group given by the agent wins over the text before the first slash.
  if (c.group) {
    m.group = c.group;
  } else if (auto slash = c.value.find('/'); slash != std::string::npos) {
    m.group = c.value.substr(0, slash);
  }
  m.is_default = c.value == current;
  // The session lists efforts only for its current model, so the other models get none.
  if (m.is_default) {
    m.efforts = efforts.list;
    m.default_effort = efforts.fallback;
  }
  return m;
}

}  // namespace

// A flag is set only by a JSON true. Resume differs: an object is enough, even an empty one.
Agent from_init(const json::Value& result) {
  const auto& caps = at(result, "agentCapabilities");
  Agent a;
  a.image = at(at(caps, "promptCapabilities"), "image") == true;
  a.mcp_http = at(at(caps, "mcpCapabilities"), "http") == true;
  a.load_session = at(caps, "loadSession") == true;
  a.resume = at(at(caps, "sessionCapabilities"), "resume").is_object();
  return a;
}

// The result refers into config, or to a static null, so config must outlive it. The category is
// tried on all options before any id is, so an alias never hides an option that states its
// category.
const json::Value& option(const json::Value& config, std::string_view category) {
  static const json::Value kNull;
  if (!config.is_array()) return kNull;
  for (const auto& o : config) {
    if (const auto& c = at(o, "category"); c.is_string() && c.get<std::string>() == category) return o;
  }
  std::string_view alias = category == "thought_level" ? "effortLevel" : category == "model" ? "model" : "";
  if (alias.empty()) return kNull;
  for (const auto& o : config) {
    if (const auto& id = at(o, "id"); id.is_string() && id.get<std::string>() == alias) return o;
  }
  return kNull;
}

// An item with its own "options" array is a group and only lends its label to its members; any
// other item is a choice without a group. Groups are read one level deep.
std::vector<Choice> grouped_choices(const json::Value& opt) {
  std::vector<Choice> out;
  const auto& items = at(opt, "options");
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (const auto& members = at(item, "options"); members.is_array()) {
      std::optional<std::string> label;
      if (const auto& n = at(item, "name"); n.is_string() && !n.get<std::string>().empty()) {
        label = n.get<std::string>();
      } else if (const auto& g = at(item, "group"); g.is_string()) {
        label = g.get<std::string>();
      }
      for (const auto& m : members) {
        if (auto c = choice(m, label)) out.push_back(std::move(*c));
      }
    } else if (auto c = choice(item, std::nullopt)) {
      out.push_back(std::move(*c));
    }
  }
  return out;
}

// Splits "m[a]" into "m" and "a", and "m[]" into "m" and an empty part, which is not the same as
// no part. Text with more than one bracket pair, such as "a[b][c]", is returned whole.
std::pair<std::string, std::optional<std::string>> model_parts(const std::string& t) {
  const auto open = t.find('[');
  if (open == std::string::npos || open + 1 >= t.size() || t.back() != ']') return {t, std::nullopt};
  const std::string inner = t.substr(open + 1, t.size() - open - 2);
  if (inner.find_first_of("[]") != std::string::npos) return {t, std::nullopt};
  return {t.substr(0, open), inner};
}

std::vector<contract::ModelInfo> models(const json::Value& object) {
  const auto& config = at(object, "configOptions");
  Efforts efforts;
  // Efforts are gathered first because info copies them into the current model.
  if (const auto& effort = option(config, "thought_level"); !effort.is_null()) {
    for (auto& c : grouped_choices(effort)) {
      contract::EffortInfo e{c.value, std::nullopt};
      if (c.name != c.value) e.description = c.name;
      efforts.list.push_back(std::move(e));
    }
    if (const auto& cur = at(effort, "currentValue"); cur.is_string()) efforts.fallback = cur.get<std::string>();
  }
  std::vector<contract::ModelInfo> out;
  // Once a model option exists its list is final, even when empty; the older shape is not
  // consulted.
  if (const auto& model = option(config, "model"); !model.is_null()) {
    const auto& cur = at(model, "currentValue");
    const std::string current = cur.is_string() ? cur.get<std::string>() : std::string();
    for (const auto& c : grouped_choices(model)) out.push_back(info(c, current, efforts));
    return out;
  }
  const auto& shape = at(object, "models");
  const auto& cur = at(shape, "currentModelId");
  const std::string current = cur.is_string() ? cur.get<std::string>() : std::string();
  const auto& available = at(shape, "availableModels");
  if (!available.is_array()) return out;
  for (const auto& m : available) {
    const auto& id = at(m, "modelId");
    if (!id.is_string()) continue;
    const auto& n = at(m, "name");
    Choice c{id.get<std::string>(), n.is_string() ? n.get<std::string>() : id.get<std::string>(), std::nullopt};
    out.push_back(info(c, current, efforts));
  }
  return out;
}

}  // namespace morvalix::runner::providers::acp
