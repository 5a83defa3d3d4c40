// The checkout and build folders, for unit tests that read their test data or
// start a program of the build. The paths are compiled into paths.cpp alone,
// so no other test object carries them on its command line: the compiler
// cache (and a test binary's precompiled header, which it hashes with the
// command line) then serves every test of a checkout at any path.
#pragma once

namespace morvalix::testing::paths {

const char* source_dir();
const char* binary_dir();

}  // namespace morvalix::testing::paths

#define MORVALIX_SOURCE_DIR (::morvalix::testing::paths::source_dir())
#define MORVALIX_BINARY_DIR (::morvalix::testing::paths::binary_dir())
