// The Codex CLI itself, for the checks that run it when one is installed
// ($MORVALIX_REAL_CODEX, else `codex` on PATH): a wrapper that starts it
// signed out, in an empty home of its own, and without a network, in a
// namespace of its own whose only interface is loopback. Tests skip with
// the reason when there is no CLI or no such namespace.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

namespace morvalix::testing {

struct RealCodexMissing {
  std::string why;
};

// The wrapper's path (written into bin, the CLI's home under home), or why
// the check cannot run here.
inline std::variant<std::string, RealCodexMissing> real_codex(const std::string& bin, const std::string& home) {
  std::string real;
  if (const char* v = std::getenv("MORVALIX_REAL_CODEX"); v && *v) {
    real = v;
  } else if (const char* path = std::getenv("PATH")) {
    std::istringstream dirs(path);
    for (std::string d; real.empty() && std::getline(dirs, d, ':');) {
      if (!d.empty() && ::access((d + "/codex").c_str(), X_OK) == 0) real = d + "/codex";
    }
  }
  if (real.empty()) {
    return RealCodexMissing{"no Codex CLI installed: set MORVALIX_REAL_CODEX to the codex of `npm install @openai/codex`"};
  }
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) {
    return RealCodexMissing{"cannot run the Codex CLI without a network here (unshare -rn is refused)"};
  }
  // Proxies on a closed loopback port as well, should anything still try.
  const std::string wrapper = bin + "/codex";
  std::ofstream(wrapper) << "#!/bin/sh\nCODEX_HOME='" << home
                         << "' HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 exec unshare -rn '" << real
                         << "' \"$@\"\n";
  if (::chmod(wrapper.c_str(), 0755) != 0) return RealCodexMissing{"cannot write the wrapper " + wrapper};
  return wrapper;
}

}  // namespace morvalix::testing
