// The commands that build on other steps: run (a subflow) and check (a
// picture left with a question for a judge).
#pragma once

#include "server/internal/flows/run/command/command.h"

namespace morvalix::flows::run::composition {

// Runs the subflow and keeps its report in the step; a subflow that did not
// pass gives the step its status and code, a failed one its error too.
command::Outcome Run(const command::Context& c);
// Files the screen and leaves the step "awaiting_judgement"; the question
// stays the step's input, for the history to ask.
command::Outcome Check(const command::Context& c);

}  // namespace morvalix::flows::run::composition
