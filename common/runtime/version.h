// The build identity a process reports about itself: the release version and
// source commit of the build, its pid and whether the desktop supervisor
// started it. The runner's hello and the desktop's status use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::runtime {

struct Version {
  std::string version;
  std::string commit;
  std::uint32_t pid = 0;
  bool managed = false;

  bool operator==(const Version&) const = default;

  // Build constants, this process's pid, and managed exactly when
  // MORVALIX_MANAGED is "1".
  static Version current();
};

// {"version","commit","pid","managed"}, every member written.
void write_json(json::Writer& w, const Version& v);
std::string to_json(const Version& v);

// "version" and "commit" are required strings; "pid" defaults to 0 and
// "managed" to false; other members are ignored.
Result<Version> read_version(std::string_view text);

}  // namespace morvalix::runtime
