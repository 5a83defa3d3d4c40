// Where the build put the programs that tests and benchmarks start, and the
// stand-in agent CLIs. The paths are compiled into programs.cpp alone: the
// objects that use them hold no path of the build folder, so the compiler
// cache serves them in any checkout.
#pragma once

namespace morvalix::testing::programs {

const char* server();
const char* runner();
// Empty when the build has no desktop program.
const char* desktop();
// A service pair of another version (tests/support/service_standin.cpp);
// empty like desktop().
const char* service_standin();
// The native host test server (tests/support/native_host_server.cpp); empty
// like desktop().
const char* native_host_server();
const char* standins();
// Empty when the build has no simulator helper.
const char* tessdrive();
// The simulator helper's stand-in (tests/support/helper_standin.cpp). Its
// path lives in an object of its own (morvalix_helper_standin_path), so that
// the server's tests need not wait for the programs above to build.
const char* helper_standin();

// The desktop's screenshot program; empty like desktop().
const char* screenshot();

// The X client that paints a device's screen (tests/support/xprobe.cpp);
// empty like tessdrive().
const char* xprobe();
// The demo app's bundle folder (tests/support/simapp); empty like tessdrive().
const char* simapp_bundle();

}  // namespace morvalix::testing::programs

#define MORVALIX_SERVER_BIN (::morvalix::testing::programs::server())
#define MORVALIX_RUNNER_BIN (::morvalix::testing::programs::runner())
#define MORVALIX_STANDIN_PATH (::morvalix::testing::programs::standins())
