// morvalix-server: the local service. Configuration comes from the
// environment and the instance preset; the only arguments are --version and
// --help, each answered without touching the data folder.
#include <fmt/core.h>

#include <cstdio>
#include <string_view>

#include "common/buildinfo/buildinfo.h"
#include "common/log/log.h"
#include "server/cmd/server/config.h"
#include "server/cmd/server/heap_trim.h"
#include "server/cmd/server/run.h"

namespace {

constexpr std::string_view kUsage = "usage: morvalix-server [--version | --help]";

// An argument the server does not know must not start a server on the
// default folder: the caller meant something else.
constexpr int kBadUsage = 2;

}  // namespace

int main(int argc, char** argv) {
  using namespace morvalix;
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && arg == "--version") {
      fmt::print("morvalix-server {}\n", buildinfo::Version());
      return 0;
    }
    if (argc == 2 && (arg == "--help" || arg == "-h")) {
      fmt::print("{}\n\nThe local Morvalix service. Its settings come from the environment.\n", kUsage);
      return 0;
    }
    // Two known arguments together are as wrong as an unknown one.
    const bool known = arg == "--version" || arg == "--help" || arg == "-h";
    fmt::print(stderr, "morvalix-server: unexpected argument \"{}\"\n{}\n", known ? argv[2] : argv[1], kUsage);
    return kBadUsage;
  }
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
