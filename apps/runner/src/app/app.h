// The runner's start-up: builds the runtime (one io_context served by a few
// threads), enters the link loop, and returns the exit status once a SIGINT
// or SIGTERM has stopped it.
#pragma once

namespace morvalix::runner::app {

int run();

}  // namespace morvalix::runner::app
