// The one copy of the JSON library's value types that every other object
// links against (json.h declares them extern). An object of its own: it is
// the heaviest of the library, and an edit to the encoder need not wait for it.
#include "common/json/json.h"

MORVALIX_JSON_INSTANCES()
