#include "tests/support/programs.h"

namespace morvalix::testing::programs {

const char* helper_standin() { return MORVALIX_HELPER_STANDIN_PATH; }

}  // namespace morvalix::testing::programs
