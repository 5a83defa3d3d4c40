// One request of a request file turned into one result: its {{…}}
// variables expanded from the selected environment and earlier named
// results, the write rules and the approval applied, the request sent with
// the client, the answer read within its bounds and the expectations
// judged; and the shaping of a result before it is returned or recorded.
// Runs on the caller's thread, under the lock of the session whose named
// results it reads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "server/internal/apitool/apitool.h"
#include "server/internal/apitool/env/env.h"
#include "server/internal/apitool/run/client.h"

namespace morvalix::apitool::run {

// The body a result keeps.
inline constexpr std::size_t kBodyLimit = 262144;

// Where the variables of one request take their values from.
struct Expansion {
  const env::Environment& environment;
  // Full, unshaped results of the session's earlier named requests.
  const std::map<std::string, apitool::Result>& named;
  // The project's remembered private values.
  const std::vector<std::string>& secrets;
  // Set when a variable refers to a named result that did not succeed.
  bool skip = false;
};

// The result of one request; never fails: every failure is a result of state
// "error" or "skip" with its code.
apitool::Result execute(const Context& ctx, Client& client, const apitool::Request& request, const RunInput& in,
                        Expansion& x);

// The result as callers and the history get it: the body masked and clipped.
apitool::Result output(apitool::Result r, const std::vector<std::string>& secrets);

}  // namespace morvalix::apitool::run
