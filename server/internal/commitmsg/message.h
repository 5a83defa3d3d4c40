// Commit messages of the team-work engine carry trailers naming their plan and
// task, so a commit can be traced back to the plan it belongs to.
#pragma once

#include <string>
#include <string_view>

namespace morvalix::commitmsg {

std::string Format(std::string_view message, std::string_view fallback, std::string_view plan_id,
                   std::string_view task_id);

}  // namespace morvalix::commitmsg
