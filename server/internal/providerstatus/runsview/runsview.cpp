#include "server/internal/providerstatus/runsview/runsview.h"
