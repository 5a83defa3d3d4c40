// Lenient reading of the JSON-RPC records the endpoint receives: members of
// one object matched to names without regard to letter case (an exact match
// first, the last of duplicates winning), values kept as their written text.
// Stateless; safe from any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morvalix::mcp::rpc {

using Slot = std::pair<std::string_view, std::optional<std::string_view>*>;

// Fills each slot with the written text of its member (left empty when the
// member is absent). False when raw is not exactly one JSON object.
bool read_members(std::string_view raw, std::initializer_list<Slot> slots);

// A text member: absent or null read as empty; nothing when the member holds
// another JSON type.
std::optional<std::string> string_member(const std::optional<std::string_view>& raw);

}  // namespace morvalix::mcp::rpc
