// morvalix-server: the local service. It takes no arguments; configuration
// comes from the environment and the instance preset.
#include "common/log/log.h"
#include "server/cmd/server/config.h"
#include "server/cmd/server/heap_trim.h"
#include "server/cmd/server/run.h"

int main() {
  using namespace morvalix;
  server::TuneHeap();
  auto cfg = server::loadConfig();
  if (!cfg) {
    log::error("server stopped", {{"err", cfg.error()}});
    return 1;
  }
  if (auto r = server::run(std::move(*cfg)); !r) {
    log::error("server stopped", {{"err", r.error()}});
    return 1;
  }
  return 0;
}
