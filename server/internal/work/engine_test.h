// The engine's test fixture, for the tests of the services built on it.
#pragma once

#include "server/internal/work/engine/engine_test.h"
