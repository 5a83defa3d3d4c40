// The commands that look at the screen without touching it: see, not_see and
// wait_for. Each waits through the run loop until the screen has settled with
// the element there (or, for not_see, gone).
#pragma once

#include "server/internal/flows/run/command/command.h"

namespace morvalix::flows::run::assertion {

// The element is there: "assertion_failed" once the screen settles without it.
command::Outcome See(const command::Context& c);
// The element is not there: "assertion_failed" once it settles with it.
command::Outcome NotSee(const command::Context& c);
// Like See, failing with "element_not_found".
command::Outcome WaitFor(const command::Context& c);

}  // namespace morvalix::flows::run::assertion
