// What team members (workers) and role runs share: the built-in role presets
// offered when adding a specialist, the selection with which a worker names
// the user MCP servers, skills or plugins it may use, and the access mode of
// a role run (Profile). Pure functions; no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/store/team_types.h"

namespace morvalix::runs::roles {

// "all" (all == true) or exactly the listed names; the stored worker record's type.
using Selection = store::Selection;
using Tools = store::Tools;

inline constexpr Sentinel ErrSelection{"expected all or names"};

bool Allows(const Selection& s, std::string_view name);
// Exactly the JSON string "all", or an array of strings.
Result<Selection> ReadSelection(std::string_view raw);
void WriteSelection(json::Writer& w, const Selection& s);

struct Preset {
  std::string key;
  std::string name;
  std::string description;
  std::string instructions;
  std::string permission;
  Tools tools;
  std::int64_t glyph = 0;
  std::string color;
};

// The six presets, fresh on every call.
std::vector<Preset> Presets();
void WritePreset(json::Writer& w, const Preset& p);
// The JSON list that GET /v1/team/role-presets answers.
std::string EncodePresets();

// Permission levels in ascending order.
inline constexpr std::string_view kLevels[] = {"read_only", "ask", "edits", "approve", "full"};

// The access mode of a role run: the lower of the thread's access ("ask",
// "auto", "full") and the worker's permission ceiling; "" for read-only,
// "worker" (worker flag) or "auto" for approve.
std::string Profile(std::string_view thread_access, std::string_view ceiling, bool worker);

}  // namespace morvalix::runs::roles
