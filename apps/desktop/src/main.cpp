// morvalix-desktop: the program the user starts. It opens the window "main",
// supervises the instance's morvalix-server and morvalix-runner, which lie
// beside it, and stops them, runner first, when it ends.
#include <string_view>

#include "apps/desktop/src/shell/run.h"

int main(int argc, char** argv) {
  // A helper process of the web engine is started with "--type=...": it has
  // nothing to show or supervise.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--type=")) return 0;
  }
  return morvalix::desktop::shell::run(argc, argv);
}
