// The agent slot limits' ranges, for the routes that check them.
#pragma once

#include "server/internal/work/engine/settings.h"
