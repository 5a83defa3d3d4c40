// The life of the server: start-up in a fixed order, serving both listeners,
// and the orderly stop on SIGINT/SIGTERM or a failure.
#pragma once

#include "common/error/error.h"
#include "server/cmd/server/config.h"

namespace morvalix::server {

// Returns after an orderly stop (no error) or a failure.
Result<void> run(config cfg);

}  // namespace morvalix::server
