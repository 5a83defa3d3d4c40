// A role start request as JSON with its field names as keys, environment
// values redacted where they look secret; and read back (unknown members
// ignored). The form a run's runtime record and a plan's retry records keep.
#pragma once

#include <string>
#include <string_view>

#include "common/error/error.h"
#include "server/internal/runs/records.h"

namespace morvalix::runs {

std::string EncodeRoleStart(const RoleStart& r);
Result<RoleStart> DecodeRoleStart(std::string_view text);

}  // namespace morvalix::runs
