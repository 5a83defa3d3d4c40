/*
 * Rewrites raw accessibility trees into nodes that share one set of fields, and refuses them while
 * they show nothing usable. normalize takes the roots in order, node rebuilds each from its
 * children upward because a type can depend on them, and ready then looks for content in the
 * result. One ready root is enough for the whole list to be returned.
 */
#include "tessdrive/src/core/accessibility_tree.h"

#include <array>
#include <utility>

namespace morvalix::tessdrive::core::accessibility_tree {

namespace {

using nlohmann::json;

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes = {{
    {"StaticText", "text"},
    {"TextField", "text_field"},
    {"SecureTextField", "secure_text_field"},
    {"CheckBox", "checkbox"},
    {"ScrollArea", "scroll_view"},
    {"Application", "application"},
    {"Group", "group"},
    {"Button", "button"},
    {"Image", "image"},
    {"Slider", "slider"},
    {"Sheet", "alert"},
}};

// The first of the keys whose value is a string; `fallback` otherwise.
std::string string_of(const json& raw, const char* key, const char* other, std::string fallback) {
  for (const char* k : {key, other}) {
    if (auto it = raw.find(k); it != raw.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

bool positive(const json& frame, const char* key) {
  auto it = frame.find(key);
  return it != frame.end() && it->is_number() && it->get<double>() > 0;
}

}  // namespace

// Expects children that are already normalized: a Group holding a RadioButton is a tab_bar because
// that child's type has become "tab". The table's own "Group" entry is reached only when neither
// tab test matches.
std::string normalized_type(std::string_view raw, std::string_view label, const json& children) {
  if (raw == "RadioButton") return "tab";
  if (raw == "TabBar") return "tab_bar";
  if (raw == "Group") {
    if (label == "Tab Bar") return "tab_bar";
    for (const auto& child : children) {
      if (child.value("type", "") == "tab") return "tab_bar";
    }
  }
  for (const auto& [from, to] : kTypes) {
    if (raw == from) return std::string(to);
  }
  // Types outside the table are lowercased in ASCII, so "Unknown" becomes "unknown", the name
  // ready tests for.
  std::string lower(raw);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

json node(const json& raw, const std::string& path) {
  json children = json::array();
  if (auto it = raw.find("children"); it != raw.end() && it->is_array()) {
    std::size_t i = 0;
    for (const auto& child : *it) {
      if (child.is_object()) children.push_back(node(child, path + "." + std::to_string(i)));
      // Skipped children are counted too, so a path keeps the raw position: in [5, {}] under "0"
      // the object is "0.1".
      ++i;
    }
  }
  const std::string label = string_of(raw, "AXLabel", "label", "");
  const std::string value = string_of(raw, "AXValue", "value", "");
  const std::string id = string_of(raw, "AXUniqueId", "identifier", path);
  auto type_it = raw.find("type");
  const std::string raw_type = type_it != raw.end() && type_it->is_string() ? type_it->get<std::string>() : "Unknown";
  json frame = json{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}};
  if (auto it = raw.find("frame"); it != raw.end() && it->is_object()) frame = *it;
  bool enabled = true;
  if (auto it = raw.find("enabled"); it != raw.end() && it->is_boolean()) enabled = it->get<bool>();
  // Visibility is inferred from a frame with a positive size, unless the raw node states it as a
  // boolean.
  bool visible = positive(frame, "width") && positive(frame, "height");
  if (auto it = raw.find("visible"); it != raw.end() && it->is_boolean()) visible = it->get<bool>();
  json out = json::object();
  // Must come before children is moved from on the next statement.
  out["type"] = normalized_type(raw_type, label, children);
  out["children"] = std::move(children);
  out["enabled"] = enabled;
  out["frame"] = std::move(frame);
  out["id"] = id;
  out["label"] = label;
  out["text"] = value.empty() ? label : value;
  out["value"] = value;
  out["visible"] = visible;
  return out;
}

bool ready(const json& n) {
  for (const auto& child : n.at("children")) {
    if (ready(child)) return true;
  }
  const auto& type = n.at("type");
  // Containers and unknown types do not count by themselves, even with text; only a descendant can
  // make them ready.
  if (type == "application" || type == "group" || type == "unknown") return false;
  if (!n.at("text").get_ref<const std::string&>().empty()) return true;
  return n.at("visible").get<bool>();
}

RPCResult<json> normalize(const json& roots) {
  json out = json::array();
  bool any = false;
  if (roots.is_array()) {
    std::size_t i = 0;
    for (const auto& raw : roots) {
      // A root that is not an object refuses the whole list, whereas such a child is merely
      // skipped.
      if (!raw.is_object()) return refuse(HelperCode::notReady);
      out.push_back(node(raw, std::to_string(i++)));
      any = any || ready(out.back());
    }
  }
  // Also reached for input that is not an array and for an empty one.
  if (!any) return refuse(HelperCode::notReady);
  return out;
}

}  // namespace morvalix::tessdrive::core::accessibility_tree
