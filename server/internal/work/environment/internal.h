// Helpers shared by the files of the environment package.
#pragma once

#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/projects/exec.h"

namespace morvalix::work::environment {

// What a failed command printed on its standard output, carried on its error
// (lsof answers "found nothing" with status 1 and no output).
struct CommandFailure : ErrorDetail {
  std::string out;
};

// Runs the program without a shell, bounded by ctx's deadline and stopped
// when ctx ends.
projects::ExecResult runProgram(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

}  // namespace morvalix::work::environment
