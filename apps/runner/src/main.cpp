// morvalix-runner: holds the link to the local server and starts the agent
// tools. No arguments; every problem is a "runner: " line on standard error,
// and the runner waits and retries instead of exiting.
#include "apps/runner/src/app/app.h"

int main() { return morvalix::runner::app::run(); }
