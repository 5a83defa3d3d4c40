// The runner's start-up: builds the runtime (one io_context served by one
// thread), enters the link loop, and ends the process (status 0) once a
// SIGINT or SIGTERM has stopped it.
#pragma once

namespace morvalix::runner::app {

int run();

}  // namespace morvalix::runner::app
