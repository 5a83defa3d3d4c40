/*
 * Turns path macros set by the build into functions, so callers link against the same names in
 * every configuration. An optional program that was not built yields an empty string, which a
 * caller has to check for before starting it.
 */
#include "tests/support/programs.h"

namespace morvalix::testing::programs {

const char* server() { return MORVALIX_SERVER_PATH; }
const char* runner() { return MORVALIX_RUNNER_PATH; }
#ifdef MORVALIX_DESKTOP_PATH
// MORVALIX_DESKTOP_PATH decides for all three, so a build that defines it must define the other
// two macros as well.
const char* desktop() { return MORVALIX_DESKTOP_PATH; }
const char* service_standin() { return MORVALIX_SERVICE_STANDIN_PATH; }
const char* native_host_server() { return MORVALIX_NATIVE_HOST_SERVER_PATH; }
#else
const char* desktop() { return ""; }
const char* service_standin() { return ""; }
const char* native_host_server() { return ""; }
#endif
const char* standins() { return MORVALIX_STANDINS_PATH; }
#ifdef MORVALIX_TESSDRIVE_PATH
const char* tessdrive() { return MORVALIX_TESSDRIVE_PATH; }
#else
const char* tessdrive() { return ""; }
#endif

#ifdef MORVALIX_SCREENSHOT_PATH
const char* screenshot() { return MORVALIX_SCREENSHOT_PATH; }
#else
const char* screenshot() { return ""; }
#endif

#ifdef MORVALIX_XPROBE_PATH
const char* xprobe() { return MORVALIX_XPROBE_PATH; }
const char* simapp_bundle() { return MORVALIX_SIMAPP_BUNDLE; }
#else
const char* xprobe() { return ""; }
const char* simapp_bundle() { return ""; }
#endif

}  // namespace morvalix::testing::programs
