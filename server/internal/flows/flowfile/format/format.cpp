// Schema() and CheatSheet() are generated from the data files at build time
// (morvalix_embed_text); this object only anchors the library.
#include "server/internal/flows/flowfile/format/format.h"
