// The version record every program reports: the release version and source
// commit given to the build, its process id and whether the desktop manages it.
#pragma once

#include <cstdint>
#include <string>

#include "common/json/json.h"

namespace morvalix::buildinfo {

struct Info {
  std::string version;
  std::string commit;
  std::int64_t pid = 0;   // left out when 0
  bool managed = false;   // left out when false
};

// This build's version and commit.
const std::string& Version();
const std::string& Commit();

// This process's record.
Info Current(bool managed);

void write_json(json::Writer& w, const Info& info);

}  // namespace morvalix::buildinfo
