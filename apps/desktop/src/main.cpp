// morvalix-desktop: the program the user starts. It supervises the
// instance's morvalix-server and morvalix-runner, which lie beside it, and
// stops them, runner first, when it is told to end (SIGINT or SIGTERM).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "apps/desktop/src/lifecycle/supervisor/supervisor.h"

int main(int argc, char** argv) {
  // A helper process of the web engine is started with "--type=...": it has
  // nothing to supervise.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--type=")) return 0;
  }
  // Blocked before any thread starts, so every thread leaves the two signals
  // to sigwait below; the services start with an empty mask of their own.
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGINT);
  sigaddset(&ends, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ends, nullptr);

  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) {
    std::fprintf(stderr, "Halvorek desktop failed: sidecar_missing\n");
    return 1;
  }
  morvalix::desktop::lifecycle::Runtime runtime(self.parent_path());
  runtime.start();
  runtime.watch();
  int sig = 0;
  sigwait(&ends, &sig);
  runtime.stop();
  return 0;
}
