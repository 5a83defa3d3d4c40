#include "server/internal/projects/gitguard.h"

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <string_view>
#include <utility>

namespace morvalix::projects {
namespace {

using Clock = std::chrono::steady_clock;

// Ahead of every command. Hooks and the file-system monitor are commands the
// configuration names and have no off switch per driver, so they are
// replaced outright; "ext::" would run a command taken from a remote URL.
constexpr std::string_view kFixedOptions[] = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
                                              "-c", "protocol.ext.allow=never"};

// git's own three-way text merge, written as a command of ours, in place of
// a merge driver the repository names (git has no way to unset one).
constexpr std::string_view kPlainMergeDriver = "git merge-file --marker-size=%L %A %O %B";

// External diff programs and textconv cannot be unset by configuration, only
// switched off per command; submodule work trees are checked by running git
// inside them, under their own configuration, so their dirtiness is not
// looked at. Status takes only the last of these.
constexpr std::string_view kDiffFamily[] = {"diff", "log", "show", "whatchanged"};
constexpr std::array<std::string_view, 3> kDiffGuards = {"--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty"};

bool one_of(std::string_view s, std::span<const std::string_view> list) {
  return std::ranges::find(list, s) != list.end();
}

std::vector<std::string> guarded_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (auto& e : current_environment()) {
    if (e.starts_with("GIT_")) continue;
    env.push_back(std::move(e));
  }
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  // The variables win over core.editor, sequence.editor and core.askPass:
  // ":" is git's own "no editor", and an empty askpass falls through to the
  // terminal prompt switched off above.
  env.emplace_back("GIT_EDITOR=:");
  env.emplace_back("GIT_SEQUENCE_EDITOR=:");
  env.emplace_back("GIT_ASKPASS=");
  // The caller's entries replace earlier ones of the same name: the first
  // of two would win in the child's getenv.
  for (const auto& e : extra) {
    if (const auto eq = e.find('='); eq != std::string::npos) {
      const std::string name = e.substr(0, eq + 1);
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
    }
    env.push_back(e);
  }
  return env;
}

}  // namespace

std::vector<std::string> NeutralisingEnv(std::string_view listing) {
  std::set<std::string> filters, merges, remotes;
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < listing.size();) {
    std::size_t end = listing.find('\0', i);
    if (end == std::string_view::npos) end = listing.size();
    parts.push_back(listing.substr(i, end - i));
    i = end + 1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    const std::string_view scope = parts[i], key = parts[i + 1];
    // Included files take the scope of the file that includes them.
    if (scope != "local" && scope != "worktree") continue;
    const auto first = key.find('.'), last = key.rfind('.');
    if (first == std::string_view::npos || first == last) continue;
    const std::string_view section = key.substr(0, first);
    const std::string sub(key.substr(first + 1, last - first - 1));
    const std::string_view name = key.substr(last + 1);
    if (section == "filter" && (name == "clean" || name == "smudge" || name == "process" || name == "required")) {
      filters.insert(sub);
    } else if (section == "merge" && name == "driver") {
      merges.insert(sub);
    } else if (section == "remote" && (name == "uploadpack" || name == "receivepack")) {
      remotes.insert(sub);
    }
  }
  // Passed as GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n rather than "-c", whose
  // "name=value" cannot carry a driver name that holds "=".
  std::vector<std::pair<std::string, std::string_view>> set;
  for (const auto& f : filters) {
    // An empty command is git's "no filter"; a required filter that does
    // not run would fail the command instead.
    set.emplace_back("filter." + f + ".clean", "");
    set.emplace_back("filter." + f + ".smudge", "");
    set.emplace_back("filter." + f + ".process", "");
    set.emplace_back("filter." + f + ".required", "false");
  }
  for (const auto& m : merges) set.emplace_back("merge." + m + ".driver", kPlainMergeDriver);
  for (const auto& r : remotes) {
    set.emplace_back("remote." + r + ".uploadpack", "git-upload-pack");
    set.emplace_back("remote." + r + ".receivepack", "git-receive-pack");
  }
  std::vector<std::string> env;
  if (set.empty()) return env;
  env.push_back("GIT_CONFIG_COUNT=" + std::to_string(set.size()));
  for (std::size_t i = 0; i < set.size(); ++i) {
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + set[i].first);
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + std::string(set[i].second));
  }
  return env;
}

ExecResult RunGuardedGit(std::stop_token stop, std::chrono::nanoseconds limit, const GitCall& call) {
  const auto deadline = Clock::now() + limit;
  ExecResult res;
  // "-C" with an empty value keeps the server's own working folder.
  if (call.folder.empty()) {
    res.status = fail(Error("empty folder"));
    return res;
  }
  // Global options before the subcommand; the ones that choose the
  // repository also choose whose configuration is listed.
  std::size_t sub = 0;
  std::vector<std::string> selectors;
  while (sub < call.args.size()) {
    const std::string& a = call.args[sub];
    if (a == "-c" && sub + 1 < call.args.size()) {
      sub += 2;
      continue;
    }
    if (a.starts_with("--git-dir=") || a.starts_with("--work-tree=")) selectors.push_back(a);
    if (!a.starts_with("-")) break;
    ++sub;
  }

  ExecRequest req;
  req.program = "git";
  for (auto o : kFixedOptions) req.args.emplace_back(o);
  req.args.emplace_back("-C");
  req.args.push_back(call.folder);
  req.env = guarded_environment(call.extra_env);

  ExecRequest list = req;
  list.args.insert(list.args.end(), selectors.begin(), selectors.end());
  for (auto a : {"config", "--list", "--show-scope", "--name-only", "-z"}) list.args.emplace_back(a);
  ExecResult listed = run_program(stop, limit, list);
  if (!listed.status) return listed;
  auto neutral = NeutralisingEnv(listed.out);
  req.env.insert(req.env.end(), neutral.begin(), neutral.end());

  req.args.insert(req.args.end(), call.args.begin(), call.args.begin() + static_cast<std::ptrdiff_t>(sub));
  if (sub < call.args.size()) {
    const std::string& name = call.args[sub];
    req.args.push_back(name);
    if (one_of(name, kDiffFamily)) {
      req.args.insert(req.args.end(), kDiffGuards.begin(), kDiffGuards.end());
    } else if (name == "status") {
      req.args.emplace_back(kDiffGuards.back());
    }
    req.args.insert(req.args.end(), call.args.begin() + static_cast<std::ptrdiff_t>(sub) + 1, call.args.end());
  }
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  return run_program(stop, left, req);
}

}  // namespace morvalix::projects
