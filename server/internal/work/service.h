// The work engine's public interface, for the services built on it; the
// engine itself lives in engine/ and its stages beside it.
#pragma once

#include "server/internal/work/engine/engine.h"
