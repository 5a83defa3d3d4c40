// The opencode CLI itself, for the checks that run it when one is installed
// ($MORVALIX_REAL_OPENCODE, else `opencode` on PATH): a wrapper that starts
// it signed out, in an empty home of its own, and without a network, in a
// namespace of its own whose only interface is loopback. Tests skip with the
// reason when there is no CLI or no such namespace.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

namespace morvalix::testing {

struct RealOpencodeMissing {
  std::string why;
};

// The wrapper's path (written into bin, the CLI's home under home), or why
// the check cannot run here.
inline std::variant<std::string, RealOpencodeMissing> real_opencode(const std::string& bin, const std::string& home) {
  std::string real;
  if (const char* v = std::getenv("MORVALIX_REAL_OPENCODE"); v && *v) {
    real = v;
  } else if (const char* path = std::getenv("PATH")) {
    std::istringstream dirs(path);
    for (std::string d; real.empty() && std::getline(dirs, d, ':');) {
      if (!d.empty() && d.find("tests/support/standin") == std::string::npos &&
          ::access((d + "/opencode").c_str(), X_OK) == 0) {
        real = d + "/opencode";
      }
    }
  }
  if (real.empty()) {
    return RealOpencodeMissing{"no opencode CLI installed: set MORVALIX_REAL_OPENCODE to the opencode of `npm install opencode-ai`"};
  }
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) {
    return RealOpencodeMissing{"cannot run the opencode CLI without a network here (unshare -rn is refused)"};
  }
  // Signed out: no provider key of the caller's and empty XDG folders (where
  // opencode keeps its sign-ins); proxies on a closed loopback port as well.
  const std::string wrapper = bin + "/opencode";
  std::ofstream(wrapper) << "#!/bin/sh\nexec env -u ANTHROPIC_API_KEY -u OPENAI_API_KEY -u GEMINI_API_KEY "
                         << "-u OPENROUTER_API_KEY HOME='" << home << "' XDG_CONFIG_HOME='" << home
                         << "/.config' XDG_DATA_HOME='" << home << "/.local/share' XDG_CACHE_HOME='" << home
                         << "/.cache' XDG_STATE_HOME='" << home
                         << "/.local/state' HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 unshare -rn '"
                         << real << "' \"$@\"\n";
  if (::chmod(wrapper.c_str(), 0755) != 0) return RealOpencodeMissing{"cannot write the wrapper " + wrapper};
  return wrapper;
}

}  // namespace morvalix::testing
