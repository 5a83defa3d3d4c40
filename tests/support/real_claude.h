// The Claude Code CLI itself, for the checks that run it when one is
// installed ($MORVALIX_REAL_CLAUDE, else `claude` on PATH): a wrapper that
// starts it signed out, in an empty home of its own, and without a network,
// in a namespace of its own whose only interface is loopback. Tests skip
// with the reason when there is no CLI or no such namespace.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

namespace morvalix::testing {

struct RealClaudeMissing {
  std::string why;
};

// The wrapper's path (written into bin, the CLI's home under home), or why
// the check cannot run here.
inline std::variant<std::string, RealClaudeMissing> real_claude(const std::string& bin, const std::string& home) {
  std::string real;
  if (const char* v = std::getenv("MORVALIX_REAL_CLAUDE"); v && *v) {
    real = v;
  } else if (const char* path = std::getenv("PATH")) {
    std::istringstream dirs(path);
    for (std::string d; real.empty() && std::getline(dirs, d, ':');) {
      // The tests' own stand-in is not the CLI.
      if (!d.empty() && d.find("tests/support/standin") == std::string::npos &&
          ::access((d + "/claude").c_str(), X_OK) == 0) {
        real = d + "/claude";
      }
    }
  }
  if (real.empty()) {
    return RealClaudeMissing{
        "no Claude Code CLI installed: set MORVALIX_REAL_CLAUDE to the claude of `npm install @anthropic-ai/claude-code`"};
  }
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) {
    return RealClaudeMissing{"cannot run the Claude Code CLI without a network here (unshare -rn is refused)"};
  }
  // The team's sandboxed runs ask the tool for its sandbox and refuse to run
  // without one: the sandbox is bubblewrap with socat for its proxies.
  if (std::system("command -v bwrap >/dev/null 2>&1 && command -v socat >/dev/null 2>&1") != 0) {
    return RealClaudeMissing{
        "the Claude Code CLI's sandbox needs bubblewrap and socat, which are not installed (apt-get install bubblewrap "
        "socat)"};
  }
  // Signed out: no key or token of the caller's, an empty home and settings
  // folder; proxies on a closed loopback port as well, should anything still
  // try.
  const std::string wrapper = bin + "/claude";
  std::ofstream(wrapper) << "#!/bin/sh\nexec env -u ANTHROPIC_API_KEY -u ANTHROPIC_AUTH_TOKEN -u CLAUDE_CODE_OAUTH_TOKEN "
                         << "HOME='" << home << "' CLAUDE_CONFIG_DIR='" << home << "/.claude' XDG_CONFIG_HOME='" << home
                         << "/.config' HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 unshare -rn '"
                         << real << "' \"$@\"\n";
  if (::chmod(wrapper.c_str(), 0755) != 0) return RealClaudeMissing{"cannot write the wrapper " + wrapper};
  return wrapper;
}

}  // namespace morvalix::testing
