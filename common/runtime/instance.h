// The installation flavour ("stable" or "dev") a desktop or runner process
// belongs to, and where that instance keeps its files. Pure functions of the
// environment and their arguments; callable from any thread. The server keeps
// its own copy of the presets (server/internal/instance); the values agree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::runtime {

// Error codes shown and forwarded unchanged by callers.
inline constexpr Sentinel ErrInstanceInvalid{"instance_invalid"};
inline constexpr Sentinel ErrNoConfigDir{"no_config_dir"};

struct Instance {
  std::string name;
  std::uint16_t port = 0;
  std::string database;
  std::filesystem::path data_dir;
  std::string identifier;

  bool operator==(const Instance&) const = default;

  // From MORVALIX_INSTANCE (unset: "stable") and the user configuration folder.
  static Result<Instance> current();
  // "" and "stable" give the stable instance, "dev" the dev one (exact,
  // case-sensitive); anything else is ErrInstanceInvalid. Creates nothing.
  static Result<Instance> resolve(std::string_view name, const std::filesystem::path& config_dir);

  // MORVALIX_CONNECTION_FILE when set (even empty), else data_dir/connection.json.
  std::filesystem::path connection_path() const;
};

// {"name","port","database","data_dir","identifier"} in that order.
void write_json(json::Writer& w, const Instance& i);

}  // namespace morvalix::runtime
