// morvalix-screenshot: see apps/desktop/src/screenshot/screenshot.h.
#include "apps/desktop/src/screenshot/screenshot.h"

// Passes the command line to run and returns its exit status.
int main(int argc, char** argv) { return morvalix::desktop::screenshot::run(argc, argv); }
