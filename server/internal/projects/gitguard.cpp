#include "server/internal/projects/gitguard.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace morvalix::projects {
namespace {

using Clock = std::chrono::steady_clock;

// After the caller's own options, so that they outrank every file and the
// caller alike (the last value of a key wins). See kProgramKeys.
constexpr std::string_view kFixedConfig[] = {
    "core.hooksPath=/dev/null",
    "core.fsmonitor=false",
    "log.showSignature=false",
    "merge.verifySignatures=false",
    "commit.gpgSign=false",
    "tag.gpgSign=false",
    "push.gpgSign=false",
    "gpg.program=",
    "gpg.openpgp.program=",
    "gpg.x509.program=",
    "gpg.ssh.program=",
    "gpg.ssh.defaultKeyCommand=",
    "submodule.recurse=false",
    "fetch.recurseSubmodules=false",
    "push.recurseSubmodules=no",
    "status.submoduleSummary=false",
    "diff.submodule=short",
    "diff.ignoreSubmodules=dirty",
    "protocol.allow=never",
    "protocol.file.allow=always",
    "protocol.git.allow=always",
    "protocol.http.allow=always",
    "protocol.https.allow=always",
    "protocol.ssh.allow=always",
    "protocol.ext.allow=never",
    "http.cookieFile=",
    "http.saveCookies=false",
};
constexpr std::string_view kAllowedProtocols[] = {"file", "git", "http", "https", "ssh", "ext"};

// The subcommands the server runs, all built into git: no alias and no
// git-<name> program on the PATH can stand in for one of them.
constexpr std::string_view kSubcommands[] = {
    "add",       "branch",     "cat-file",   "check-ignore", "commit",       "config",   "diff",
    "diff-tree", "fetch",      "for-each-ref", "init",       "log",          "ls-files", "ls-tree",
    "merge",     "merge-base", "merge-tree", "pull",         "push",         "read-tree", "reset",
    "restore",   "rev-list",   "rev-parse",  "rm",           "show",         "show-ref", "status",
    "switch",    "symbolic-ref", "update-index", "var",      "worktree",
};

// git's own three-way text merge, written as a command, in place of a merge
// driver the repository names (git has no value that unsets one).
constexpr std::string_view kPlainMergeDriver = "git merge-file --marker-size=%L %A %O %B";
// What git runs for an alternate when no command is configured.
constexpr std::string_view kPlainAlternateRefs =
    "f() { git --git-dir=\"$1\" for-each-ref --format=\"%(objectname)\"; }; f";

// External diff programs and textconv have no inert value, only a switch
// per command; submodule work trees are checked by running git inside them,
// under their own configuration, so their dirtiness is not looked at.
// Status takes only the last of these.
constexpr std::string_view kDiffFamily[] = {"diff", "diff-tree", "log", "show"};
constexpr std::array<std::string_view, 3> kDiffGuards = {"--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty"};

bool one_of(std::string_view s, std::span<const std::string_view> list) {
  return std::ranges::find(list, s) != list.end();
}

// One key of the listing: "section.name" or "section.sub.name", the section
// and name in lower case as git prints them.
struct Entry {
  std::string_view scope, key, value;
  std::string_view section, sub, name;
  bool has_sub = false;
  bool user() const { return scope == "global" || scope == "system"; }
  // Included files take the scope of the file that includes them.
  bool repository() const { return scope != "global" && scope != "system" && scope != "command"; }
};

std::vector<std::string_view> nul_fields(std::string_view listing) {
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < listing.size();) {
    std::size_t end = listing.find('\0', i);
    if (end == std::string_view::npos) end = listing.size();
    parts.push_back(listing.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

std::vector<Entry> parse_listing(std::string_view listing) {
  const std::vector<std::string_view> parts = nul_fields(listing);
  std::vector<Entry> out;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    Entry e;
    e.scope = parts[i];
    std::string_view item = parts[i + 1];
    if (const auto nl = item.find('\n'); nl != std::string_view::npos) {
      e.value = item.substr(nl + 1);
      item = item.substr(0, nl);
    }
    e.key = item;
    const auto first = item.find('.'), last = item.rfind('.');
    if (first == std::string_view::npos) continue;
    e.section = item.substr(0, first);
    e.name = item.substr(last + 1);
    if (first != last) {
      e.has_sub = true;
      e.sub = item.substr(first + 1, last - first - 1);
    }
    out.push_back(e);
  }
  return out;
}

// The inert value of a repository key that names a program, or nothing for
// keys outside the listing's part of kProgramKeys. A key whose program
// cannot be named away (diff drivers) has a rule with no fallback.
struct Rule {
  bool applies = false;
  std::optional<std::string_view> fallback;
};

Rule rule_for(const Entry& e) {
  const std::string_view s = e.section, n = e.name;
  if (e.has_sub) {
    if (s == "filter" && (n == "clean" || n == "smudge" || n == "process")) return {true, ""};
    if (s == "filter" && n == "required") return {true, "false"};
    if (s == "merge" && n == "driver") return {true, kPlainMergeDriver};
    if (s == "remote" && n == "vcs") return {true, ""};
    if (s == "trailer" && (n == "command" || n == "cmd")) return {true, ""};
    if (s == "diff" && (n == "command" || n == "textconv")) return {true, std::nullopt};
    if (s == "protocol" && n == "allow" && !one_of(e.sub, kAllowedProtocols)) return {true, "never"};
    // A URL's own key outranks the plain one of kFixedConfig however late
    // that comes, so each is answered with the same URL.
    if (s == "http" && n == "cookiefile") return {true, ""};
    if (s == "http" && n == "savecookies") return {true, "false"};
    return {};
  }
  if (s == "core" && n == "alternaterefscommand") return {true, kPlainAlternateRefs};
  if (s == "core" && n == "sshcommand") return {true, "ssh"};
  if (s == "diff" && n == "external") return {true, std::nullopt};
  if (s == "alias") return {true, ""};
  return {};
}

bool is_helper(const Entry& e) { return e.section == "credential" && e.name == "helper"; }

// git keeps the first upload-pack or receive-pack it reads for a remote,
// the repository's before any later one: only the command line can replace
// it. `name` is the key's last part in lower case.
bool names_remote_program(std::string_view listing, std::string_view name) {
  return std::ranges::any_of(parse_listing(listing), [&](const Entry& e) {
    return e.repository() && e.has_sub && e.section == "remote" && e.name == name;
  });
}

std::optional<std::string_view> user_value(std::span<const Entry> entries, std::string_view key) {
  std::optional<std::string_view> v;
  for (const auto& e : entries) {
    if (e.user() && e.key == key) v = e.value;
  }
  return v;
}

std::vector<std::string> guarded_environment(std::vector<std::string> neutral, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (auto& e : current_environment()) {
    if (e.starts_with("GIT_")) continue;
    env.push_back(std::move(e));
  }
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  // The variables win over core.editor, sequence.editor, core.askPass,
  // core.pager and core.gitProxy: ":" is git's own "no editor", an empty
  // askpass falls through to the terminal prompt switched off above, and an
  // empty proxy command is no proxy.
  env.emplace_back("GIT_EDITOR=:");
  env.emplace_back("GIT_SEQUENCE_EDITOR=:");
  env.emplace_back("GIT_ASKPASS=");
  env.emplace_back("GIT_PAGER=cat");
  env.emplace_back("GIT_PROXY_COMMAND=");
  env.emplace_back("GIT_PROTOCOL_FROM_USER=0");
  std::ranges::move(neutral, std::back_inserter(env));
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

// The caller's options ahead of the subcommand, and where it stands; a
// subcommand outside kSubcommands, or another global option, is refused.
struct Split {
  std::size_t sub = 0;
  std::vector<std::string> selectors;  // --git-dir / --work-tree: whose configuration is listed
};

Result<Split> split_call(const std::vector<std::string>& args) {
  Split s;
  while (s.sub < args.size()) {
    const std::string& a = args[s.sub];
    if (a == "-c" && s.sub + 1 < args.size()) {
      s.sub += 2;
      continue;
    }
    // Only keeps git from taking the index lock for a refresh; nothing runs.
    // Paths taken literally change no configuration either.
    if (a == "--no-optional-locks" || a == "--literal-pathspecs") {
      ++s.sub;
      continue;
    }
    if (!a.starts_with("--git-dir=") && !a.starts_with("--work-tree=")) break;
    s.selectors.push_back(a);
    ++s.sub;
  }
  if (s.sub == args.size() || !one_of(args[s.sub], kSubcommands)) return fail(Error("git subcommand not allowed"));
  return s;
}

// The repository's git folder, from the origin of the first key of its own
// configuration file ("file:.git/config", relative to the folder, or an
// absolute path), as `git config --list --show-scope --show-origin -z`
// prints it. Rewritten into the listing NeutralisingEnv reads.
struct Listed {
  std::string listing;  // scope NUL key [LF value] NUL ...
  std::string git_dir;  // empty when the listing names no local file
  // Each repository value of core.worktree, made absolute: git takes a
  // relative one from the folder of the file that sets it.
  std::vector<std::filesystem::path> worktrees;
};

std::filesystem::path origin_file(std::string_view origin, const std::string& folder) {
  std::filesystem::path file(origin.substr(5));
  return file.is_absolute() ? file : std::filesystem::path(folder) / file;
}

Listed split_origins(std::string_view raw, const std::string& folder) {
  Listed out;
  const std::vector<std::string_view> parts = nul_fields(raw);
  for (std::size_t i = 0; i + 2 < parts.size(); i += 3) {
    out.listing.append(parts[i]).push_back('\0');
    out.listing.append(parts[i + 2]).push_back('\0');
    const std::string_view scope = parts[i], item = parts[i + 2];
    if ((scope == "local" || scope == "worktree") && parts[i + 1].starts_with("file:") &&
        item.starts_with("core.worktree\n")) {
      std::filesystem::path tree(item.substr(14));
      if (tree.is_relative()) tree = origin_file(parts[i + 1], folder).parent_path() / tree;
      out.worktrees.push_back(std::move(tree));
    }
    if (!out.git_dir.empty() || parts[i] != "local" || !parts[i + 1].starts_with("file:")) continue;
    const std::filesystem::path file = origin_file(parts[i + 1], folder);
    if (file.filename() != "config") continue;
    out.git_dir = file.parent_path().string();
  }
  return out;
}

// The configuration files of the repository's submodules: git started
// inside one (the status that "add" and "stash" run there) reads the
// submodule's own configuration, so its program keys are neutralised too.
std::vector<std::string> submodule_configs(const std::string& git_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  const std::filesystem::path modules = std::filesystem::path(git_dir) / "modules";
  if (git_dir.empty() || !std::filesystem::is_directory(modules, ec)) return out;
  // A submodule's name may hold "/", and submodules nest: every git folder
  // below modules counts, but not the object store or refs inside one.
  for (auto it = std::filesystem::recursive_directory_iterator(modules, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) && !it->is_symlink(ec) &&
        (name == "objects" || name == "refs" || name == "logs" || name == "hooks" || name == "info")) {
      it.disable_recursion_pending();
      continue;
    }
    if (name != "config" && name != "config.worktree") continue;
    if (!it->is_regular_file(ec) || !std::filesystem::exists(it->path().parent_path() / "HEAD", ec)) continue;
    out.push_back(it->path().string());
  }
  return out;
}

// Where git would write besides the folder. A work tree named by core.worktree
// or a git folder named by a ".git" file may lie anywhere: a switch or a
// reset would then write outside the checkout, a commit take files from
// there. Both are refused unless they are the checkout's own: the work tree
// its top folder, the git folder inside it, the private folder of a linked
// worktree that names this checkout back, or a submodule's folder in the
// superproject's .git/modules. Only the file system is looked at: no
// process is started for it.
namespace fs = std::filesystem;

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

bool inside(const fs::path& path, const fs::path& dir) {
  const auto rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

// The folder holding the ".git" entry git finds from `folder`, and that entry.
struct Top {
  fs::path dir, entry;
};

std::optional<Top> find_top(const fs::path& folder) {
  std::error_code ec;
  for (fs::path at = folder;; at = at.parent_path()) {
    const fs::path entry = at / ".git";
    if (fs::symlink_status(entry, ec).type() != fs::file_type::not_found && !ec) return Top{at, entry};
    if (at == at.parent_path()) return std::nullopt;
  }
}

bool own_git_file(const Top& top) {
  std::string line = first_line(top.entry);
  if (!line.starts_with("gitdir: ")) return true;  // git refuses such a file itself
  fs::path dir(line.substr(8));
  if (dir.is_relative()) dir = top.dir / dir;
  dir = canonical_or_same(dir);
  if (inside(dir, top.dir)) return true;
  // A linked worktree: git keeps the way back in the private folder.
  if (dir.parent_path().filename() == "worktrees") {
    fs::path back(first_line(dir / "gitdir"));
    if (!back.empty() && canonical_or_same(back) == top.entry) return true;
  }
  // A submodule: its folder sits in .git/modules of a folder holding it.
  for (fs::path at = top.dir.parent_path(); at != at.parent_path(); at = at.parent_path()) {
    if (inside(dir, at / ".git" / "modules")) return true;
  }
  if (inside(dir, fs::path("/") / ".git" / "modules")) return true;
  return false;
}

Result<void> check_trees(const std::string& folder, const Listed& keys) {
  const fs::path at = canonical_or_same(folder);
  const auto top = find_top(at);
  if (!top) return {};
  std::error_code ec;
  if (fs::symlink_status(top->entry, ec).type() == fs::file_type::regular && !own_git_file(*top)) {
    return fail(ErrOutsideTree);
  }
  for (const auto& tree : keys.worktrees) {
    if (canonical_or_same(tree) != top->dir) return fail(ErrOutsideTree);
  }
  return {};
}

// The other side of a local transport. git hands it none of the "-c"
// options and no GIT_CONFIG_* variable: it runs under the other
// repository's own configuration, hooks and core.alternateRefsCommand
// included, unless its command line says otherwise.
constexpr std::string_view kGuardedPack =
    "git -c core.hooksPath=/dev/null -c core.alternateRefsCommand= -c core.fsmonitor=false -c receive.autogc=false ";

// Whether git reaches `url` through the local transport: file:// or a path
// (no ":" before the first "/"), not "host:path", "<scheme>://" or
// "<helper>::".
bool local_url(std::string_view url) {
  if (url.starts_with("file://")) return true;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return !url.empty();
  const auto slash = url.find('/');
  return slash != std::string_view::npos && slash < colon;
}

// The remote a push, fetch or pull goes to: its first argument that is
// not an option, else what the current branch names, else "origin".
std::string target_remote(const std::vector<std::string>& args, std::size_t sub, std::span<const Entry> entries,
                          const std::string& git_dir) {
  for (std::size_t i = sub + 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (i + 1 < args.size()) return args[i + 1];
      break;
    }
    // The options the server passes that take their value apart.
    if (a == "-o" || a == "--push-option" || a == "--repo") {
      if (a == "--repo" && i + 1 < args.size()) return args[i + 1];
      ++i;
      continue;
    }
    if (a.starts_with("--repo=")) return a.substr(7);
    if (!a.starts_with("-")) return a;
  }
  std::string branch;
  if (!git_dir.empty()) {
    const std::string head = first_line(fs::path(git_dir) / "HEAD");
    if (head.starts_with("ref: refs/heads/")) branch = head.substr(16);
  }
  auto last = [&](const std::string& key) {
    std::optional<std::string> v;
    for (const auto& e : entries) {
      if (e.key == key) v = std::string(e.value);
    }
    return v;
  };
  const std::string lower_branch = "branch." + branch + ".";
  if (args[sub] == "push") {
    if (auto r = last(lower_branch + "pushremote"); r && !branch.empty()) return *r;
    if (auto r = last("remote.pushdefault")) return *r;
  }
  if (auto r = last(lower_branch + "remote"); r && !branch.empty()) return *r;
  return "origin";
}

// The addresses git would use for the remote, rewritten as url.<base>.
// insteadOf (for a push, pushInsteadOf first) says: the longest base wins.
std::vector<std::string> remote_urls(std::string_view remote, bool push, std::span<const Entry> entries) {
  std::vector<std::string> urls, pushurls;
  for (const auto& e : entries) {
    if (e.section != "remote" || !e.has_sub || e.sub != remote) continue;
    if (e.name == "url") urls.emplace_back(e.value);
    if (e.name == "pushurl") pushurls.emplace_back(e.value);
  }
  if (push && !pushurls.empty()) urls = std::move(pushurls);
  if (urls.empty()) urls.emplace_back(remote);  // a URL or path given as it stands
  auto rewrite = [&](const std::string& url, std::string_view name) -> std::optional<std::string> {
    std::string_view best;
    bool found = false;
    for (const auto& e : entries) {
      if (e.section == "url" && e.has_sub && e.name == name && url.starts_with(e.value) &&
          (!found || e.value.size() > best.size())) {
        best = e.value;
        found = true;
      }
    }
    if (!found) return std::nullopt;
    for (const auto& e : entries) {
      if (e.section == "url" && e.has_sub && e.name == name && e.value == best) {
        return std::string(e.sub) + url.substr(best.size());
      }
    }
    return std::nullopt;
  };
  for (auto& url : urls) {
    if (push) {
      if (auto r = rewrite(url, "pushinsteadof")) {
        url = *r;
        continue;
      }
    }
    if (auto r = rewrite(url, "insteadof")) url = *r;
  }
  return urls;
}

bool goes_local(const std::vector<std::string>& args, std::size_t sub, std::span<const Entry> entries,
                const std::string& git_dir) {
  const bool push = args[sub] == "push";
  const std::string remote = target_remote(args, sub, entries, git_dir);
  return std::ranges::any_of(remote_urls(remote, push, entries), [](const std::string& u) { return local_url(u); });
}

}  // namespace

std::vector<std::string> NeutralisingEnv(std::string_view listing) {
  const std::vector<Entry> entries = parse_listing(listing);
  // Passed as GIT_CONFIG_KEY_n / GIT_CONFIG_VALUE_n rather than "-c", whose
  // "name=value" cannot carry a driver name that holds "=". They come after
  // every file and before the fixed "-c" options.
  std::vector<std::pair<std::string, std::string>> set;
  auto put = [&](std::string_view key, std::string_view value) {
    const bool seen = std::ranges::any_of(set, [&](const auto& kv) { return kv.first == key; });
    if (!seen) set.emplace_back(key, value);
  };
  bool helpers = false;
  for (const auto& e : entries) {
    if (!e.repository()) continue;
    if (is_helper(e)) {
      helpers = true;
      continue;
    }
    const Rule r = rule_for(e);
    if (!r.applies) continue;
    if (auto mine = user_value(entries, e.key)) {
      put(e.key, *mine);
    } else if (r.fallback) {
      put(e.key, *r.fallback);
    }
  }
  if (helpers) {
    // Helpers form a list that an empty value clears; the user's own follow
    // in their order, each under its own key (a URL's helpers only for it).
    set.emplace_back("credential.helper", "");
    for (const auto& e : entries) {
      if (e.user() && is_helper(e)) set.emplace_back(e.key, e.value);
    }
  }
  std::vector<std::string> env;
  if (auto ssh = user_value(entries, "core.sshcommand")) env.push_back("GIT_SSH_COMMAND=" + std::string(*ssh));
  if (set.empty()) return env;
  env.push_back("GIT_CONFIG_COUNT=" + std::to_string(set.size()));
  for (std::size_t i = 0; i < set.size(); ++i) {
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + set[i].first);
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + set[i].second);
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
  auto split = split_call(call.args);
  if (!split) {
    res.status = fail(split.error());
    return res;
  }
  const std::size_t sub = split->sub;

  ExecRequest req;
  req.program = "git";
  req.args = {"-C", call.folder};

  // The options that choose the repository also choose whose configuration
  // is listed; the listing itself runs no program.
  // The listings are bounded as the command is, but never cut short: a
  // listing missing keys would let a program the guard must neutralise run.
  ExecRequest list = req;
  list.max_out = call.past_max == PastMax::fail ? call.max_out : 0;
  list.past_max = PastMax::fail;
  list.env = guarded_environment({}, {});
  list.args.insert(list.args.end(), split->selectors.begin(), split->selectors.end());
  for (auto a : {"config", "--list", "--show-scope", "--show-origin", "-z"}) list.args.emplace_back(a);
  ExecResult listed = run_program(stop, limit, list);
  if (!listed.status) return listed;
  Listed keys = split_origins(listed.out, call.folder);
  for (const auto& file : submodule_configs(keys.git_dir)) {
    ExecRequest sub_list = list;
    sub_list.args = {"config", "--file", file, "--includes", "--list", "-z"};
    ExecResult got = run_program(stop, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()), sub_list);
    if (!got.status) return got;
    for (auto item : nul_fields(got.out)) keys.listing.append("submodule").append(1, '\0').append(item).append(1, '\0');
  }
  // The caller's own --git-dir or --work-tree chooses the trees itself.
  if (split->selectors.empty()) {
    if (auto ok = check_trees(call.folder, keys); !ok) {
      res.status = fail(ok.error());
      return res;
    }
  }
  req.env = guarded_environment(NeutralisingEnv(keys.listing), call.extra_env);

  req.args.insert(req.args.end(), call.args.begin(), call.args.begin() + static_cast<std::ptrdiff_t>(sub));
  for (auto o : kFixedConfig) {
    req.args.emplace_back("-c");
    req.args.emplace_back(o);
  }
  const std::string& name = call.args[sub];
  req.args.push_back(name);
  const bool transfer = name == "fetch" || name == "pull" || name == "push";
  const bool local = transfer && goes_local(call.args, sub, parse_listing(keys.listing), keys.git_dir);
  if (local) {
    req.args.push_back((name == "push" ? "--receive-pack=" : "--upload-pack=") + std::string(kGuardedPack) +
                       (name == "push" ? "receive-pack" : "upload-pack"));
  } else if ((name == "fetch" || name == "pull") && names_remote_program(keys.listing, "uploadpack")) {
    req.args.emplace_back("--upload-pack=git-upload-pack");
  } else if (name == "push" && names_remote_program(keys.listing, "receivepack")) {
    req.args.emplace_back("--receive-pack=git-receive-pack");
  } else if (one_of(name, kDiffFamily)) {
    req.args.insert(req.args.end(), kDiffGuards.begin(), kDiffGuards.end());
  } else if (name == "status") {
    req.args.emplace_back(kDiffGuards.back());
  }
  req.args.insert(req.args.end(), call.args.begin() + static_cast<std::ptrdiff_t>(sub) + 1, call.args.end());
  req.max_out = call.max_out;
  req.past_max = call.past_max;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  return run_program(stop, left, req);
}

}  // namespace morvalix::projects
