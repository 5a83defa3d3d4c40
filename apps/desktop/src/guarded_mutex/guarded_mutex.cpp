#include "apps/desktop/src/guarded_mutex/guarded_mutex.h"
