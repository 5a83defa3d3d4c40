#include "apps/desktop/src/terminal/integration.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace morvalix::desktop::terminal {

namespace {

namespace fs = std::filesystem;

// Each file of ours runs the user's file of the same name with ZDOTDIR set
// to the user's folder (their files may read or change it), then points
// ZDOTDIR back at ours so that zsh reads our next file. The .zshrc leaves
// ZDOTDIR at the user's folder: a login shell's .zlogin and any zsh started
// inside the terminal then find the user's own files. The user's file runs
// at the top level: inside a function its typeset and local declarations
// would end with the function.
std::string zsh_run(std::string_view file) {
  return "__morvalix_ours=$ZDOTDIR\n"
         "ZDOTDIR=${MORVALIX_USER_ZDOTDIR:-$HOME}\n"
         "[[ -r $ZDOTDIR/" + std::string(file) + " ]] && source \"$ZDOTDIR/" + std::string(file) + "\"\n"
         "MORVALIX_USER_ZDOTDIR=$ZDOTDIR\n"
         "ZDOTDIR=$__morvalix_ours\n"
         "unset __morvalix_ours\n";
}

constexpr std::string_view kZshMarks = R"(__morvalix_precmd() {
  local st=$?
  [[ -n $__morvalix_ran ]] && printf '\e]133;D;%s\a' "$st"
  __morvalix_ran=
  printf '\e]7;file://%s%s\a\e]133;A\a' "${HOST}" "${PWD//[%]/%25}"
}
__morvalix_preexec() {
  __morvalix_ran=1
  printf '\e]133;C\a'
}
autoload -Uz add-zsh-hook
add-zsh-hook precmd __morvalix_precmd
add-zsh-hook preexec __morvalix_preexec
)";

// The DEBUG trap marks the start of a command line once; PROMPT_COMMAND
// (ours last, so the user's own entries do not count as commands) marks its
// end and the folder.
constexpr std::string_view kBashRc = R"([ -r "$HOME/.bashrc" ] && . "$HOME/.bashrc"
__morvalix_prompt() {
  local st=$?
  [ -n "$__morvalix_ran" ] && [ "$__morvalix_ran" != skip ] && printf '\e]133;D;%s\a' "$st"
  printf '\e]7;file://%s%s\a\e]133;A\a' "${HOSTNAME}" "${PWD//[%]/%25}"
  __morvalix_ran=
}
__morvalix_debug() {
  [ -n "$__morvalix_ran" ] && return
  case "$BASH_COMMAND" in __morvalix_prompt*) return ;; esac
  __morvalix_ran=1
  printf '\e]133;C\a'
}
PROMPT_COMMAND="${PROMPT_COMMAND:+$PROMPT_COMMAND;}__morvalix_prompt"
__morvalix_ran=skip
trap '__morvalix_debug' DEBUG
)";

Result<void> write_private(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error("create " + path.filename().string(), errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail(errno_error("write " + path.filename().string(), e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(errno_error("close " + path.filename().string(), errno));
  return {};
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<Integration> Integration::create(const fs::path& root) {
  std::string templ = (root / "morvalix-terminal-XXXXXX").string();
  // mkdtemp makes the folder 0700.
  if (!::mkdtemp(templ.data())) return fail(errno_error("shell integration folder", errno));
  Integration out{fs::path(templ)};
  const fs::path zsh = out.dir_ / "zsh";
  if (::mkdir(zsh.c_str(), 0700) != 0) return fail(errno_error("shell integration folder", errno));
  const struct {
    const char* name;
    std::string text;
  } files[] = {
      {"zsh/.zshenv", zsh_run(".zshenv")},
      {"zsh/.zprofile", zsh_run(".zprofile")},
      {"zsh/.zshrc", zsh_run(".zshrc") + std::string(kZshMarks) + "ZDOTDIR=${MORVALIX_USER_ZDOTDIR:-$HOME}\n"},
      {"bashrc", std::string(kBashRc)},
  };
  for (const auto& f : files) {
    if (auto w = write_private(out.dir_ / f.name, f.text); !w) return fail(w.error().wrap("shell integration"));
  }
  return out;
}

Integration::~Integration() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Start Integration::plan(const std::string& shell, Env env) const {
  const std::string name = base_name(shell);
  Start s;
  if (name == "zsh") {
    // The user's own folder: theirs when they set one, else the home.
    auto z = env.find("ZDOTDIR");
    auto home = env.find("HOME");
    env["MORVALIX_USER_ZDOTDIR"] = z != env.end() ? z->second : (home != env.end() ? home->second : "");
    env["ZDOTDIR"] = (dir_ / "zsh").string();
    s.argv = {name};
  } else if (name == "bash") {
    s.argv = {name, "--rcfile", (dir_ / "bashrc").string()};
  } else {
    s.argv = {name};
  }
  s.env = std::move(env);
  return s;
}

}  // namespace morvalix::desktop::terminal
