// What the frontmost app's accessibility elements become for the server:
// nodes with a stable id, a display text, a small type vocabulary, a frame
// and visibility. Raw elements are the nested objects a device's reader
// makes ("children", "AXLabel", "AXValue", "AXUniqueId", "type", "frame",
// "enabled", "visible" and their plain-named fallbacks). Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessdrive/src/core/rpc_failure.h"

namespace morvalix::tessdrive::core::accessibility_tree {

// The normalized roots, root i with the path "i"; not_ready when no node
// is ready, an empty list included.
RPCResult<nlohmann::json> normalize(const nlohmann::json& roots);

// One raw element at `path` ("0.2.1"), its children first.
nlohmann::json node(const nlohmann::json& raw, const std::string& path);

// Some node of the branch shows something: a ready child, or a node that is
// no application, group or unknown and has text or is visible.
bool ready(const nlohmann::json& node);

// The vocabulary word of a raw type, given the node's label and its
// normalized children.
std::string normalized_type(std::string_view raw, std::string_view label, const nlohmann::json& children);

}  // namespace morvalix::tessdrive::core::accessibility_tree
