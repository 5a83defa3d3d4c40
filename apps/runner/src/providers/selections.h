// A role's choice of the user's own MCP servers and skills for one run: the
// tool is asked what the user has, the run's disabled lists are extended with
// what the role leaves out, and the names the role asks for but the user
// lacks are reported as warnings. Runs on the run's task before the child
// starts; changes only the run record it is given.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/runs/emitter.h"
#include "common/contract/run_start.h"
#include "common/error/error.h"

namespace morvalix::runner::providers::selections {

inline constexpr Sentinel ErrSkills{"role skill selection failed: skills/list"};
inline constexpr Sentinel ErrMcp{"role MCP selection failed"};

// Nothing for reading roles and runs without role tools. Errors: ErrSkills,
// or ErrMcp wrapping the listing's error.
boost::asio::awaitable<Result<void>> apply(std::string program, std::string provider, contract::RunStart& run,
                                           const runs::Emitter& emitter);

}  // namespace morvalix::runner::providers::selections
