/*
 * Returns two folder paths fixed at compile time by macros.
 */
#include "tests/support/paths.h"

namespace morvalix::testing::paths {

const char* source_dir() { return MORVALIX_SOURCE_PATH; }
const char* binary_dir() { return MORVALIX_BINARY_PATH; }

}  // namespace morvalix::testing::paths
