// morvalix-hook: see apps/desktop/src/hook/hook.h.
#include "apps/desktop/src/hook/hook.h"

// All the work is in hook::main; its result becomes the exit status.
int main(int argc, char** argv) { return morvalix::desktop::hook::main(argc, argv); }
