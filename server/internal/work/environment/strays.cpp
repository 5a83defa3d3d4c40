// Stopping the processes a plan's agents left running in its trees. Built to
// be safe on the user's own machine: only the server user's processes, only
// inside trees proven to lie under the worktrees folder without a link on the
// way, never the server, its ancestors, runners or container engines, and
// every process identified again right before its signal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/fs/fs.h"
#include "server/internal/work/environment/environment.h"
#include "server/internal/work/environment/internal.h"
#include "server/internal/work/gitops/gitops.h"

namespace morvalix::work::environment {

namespace {

// A process's start environment is read up to this much: the kernel's own
// bound on arguments and environment together is far below it.
constexpr std::size_t kMaxEnviron = 8u << 20;

std::vector<std::string> fieldsOf(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

std::optional<std::int64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string joinFields(const std::vector<std::string>& f, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < f.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += f[i];
  }
  return out;
}

std::string lastElementLower(const std::string& command) {
  auto slash = command.rfind('/');
  std::string base = slash == std::string::npos ? command : command.substr(slash + 1);
  for (auto& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return base;
}

bool containerEngine(const std::string& name) {
  return name.find("docker") != std::string::npos || name.find("containerd") != std::string::npos;
}

bool serverSide(const std::string& name) {
  return name == "server" || name == "runner" || name.starts_with("morvalix") || containerEngine(name);
}

// The path of target below base when it lies there ("." for base itself).
std::optional<std::string> below(const std::string& base, const std::string& target) {
  std::string b = gitops::clean_path(base);
  std::string t = gitops::clean_path(target);
  if (t == b) return ".";
  if (b == "/") return t.size() > 1 ? std::optional(t.substr(1)) : std::nullopt;
  if (t.size() > b.size() && t.starts_with(b) && t[b.size()] == '/') return t.substr(b.size() + 1);
  return std::nullopt;
}

std::size_t elements(const std::string& rel) {
  std::size_t n = 0;
  std::string_view v = rel;
  while (!v.empty()) {
    auto slash = v.find('/');
    auto part = v.substr(0, slash);
    if (!part.empty() && part != ".") ++n;
    if (slash == std::string_view::npos) break;
    v.remove_prefix(slash + 1);
  }
  return n;
}

bool local(const std::string& rel) {
  if (rel.empty() || rel.front() == '/') return false;
  return rel != ".." && !rel.starts_with("../") && rel.find("/../") == std::string::npos && !rel.ends_with("/..");
}

// Walks from pid up through parents, protecting each process and noting its
// group; stops at a pid missing from the list, at 1, or at one seen before.
void protectChain(const ProcessList& list, std::int64_t pid, std::set<std::int64_t>& out,
                  std::set<std::int64_t>& groups) {
  std::set<std::int64_t> seen;
  while (pid > 1 && !seen.contains(pid)) {
    seen.insert(pid);
    auto it = list.find(pid);
    if (it == list.end()) return;
    out.insert(pid);
    groups.insert(it->second.group);
    pid = it->second.parent;
  }
}

bool dockerDescendant(const ProcessList& list, std::int64_t pid) {
  std::set<std::int64_t> seen;
  while (pid > 1 && !seen.contains(pid)) {
    seen.insert(pid);
    auto it = list.find(pid);
    if (it == list.end()) return false;
    if (containerEngine(lastElementLower(it->second.command))) return true;
    pid = it->second.parent;
  }
  return false;
}

}  // namespace

ProcessList parseProcesses(std::string_view ps_output) {
  ProcessList out;
  std::istringstream in{std::string(ps_output)};
  for (std::string line; std::getline(in, line);) {
    auto f = fieldsOf(line);
    if (f.size() <= 9) continue;
    auto pid = decimal(f[0]), parent = decimal(f[1]), group = decimal(f[2]), uid = decimal(f[3]);
    if (!pid || !parent || !group || !uid) continue;
    out[*pid] = StrayProcess{*pid, *parent, *group, *uid, joinFields(f, 4, 9), joinFields(f, 9, f.size())};
  }
  return out;
}

std::map<std::int64_t, std::string> cwdFields(std::string_view lsof_output) {
  std::map<std::int64_t, std::string> out;
  std::int64_t current = 0;
  std::istringstream in{std::string(lsof_output)};
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("p")) {
      current = decimal(std::string_view(line).substr(1)).value_or(0);
      if (current > 0) out[current] = "";
    } else if (line.starts_with("n") && current > 0) {
      out[current] = line.substr(1);
    }
  }
  return out;
}

std::set<std::uint64_t> listeningInodes(std::string_view proc_net_tcp, std::int64_t first, std::int64_t last) {
  // Columns: slot, local address ("0100007F:1F90", the port in hex after the
  // colon), remote address, state (0A is LISTEN), queues, timer, retransmits,
  // uid, timeout, inode.
  constexpr std::string_view kListen = "0A";
  std::set<std::uint64_t> out;
  std::istringstream in{std::string(proc_net_tcp)};
  for (std::string line; std::getline(in, line);) {
    auto f = fieldsOf(line);
    if (f.size() < 10 || f[3] != kListen) continue;
    const auto colon = f[1].rfind(':');
    if (colon == std::string::npos) continue;
    const std::string hex = f[1].substr(colon + 1);
    if (hex.empty() || hex.size() > 4 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
    const std::int64_t port = std::stoll(hex, nullptr, 16);
    const auto inode = decimal(f[9]);
    if (port < first || port > last || !inode || *inode == 0) continue;
    out.insert(static_cast<std::uint64_t>(*inode));
  }
  return out;
}

Result<std::vector<std::string>> safeTrees(const Scope& scope) {
  if (scope.Root.empty()) return std::vector<std::string>{};
  if (!scope.Root.starts_with("/") || gitops::clean_path(scope.Root) == "/") return fail(ErrUnsafeStrayRoot);
  std::error_code ec;
  auto resolved = std::filesystem::canonical(scope.Root, ec);
  if (ec) return fail(errno_error("resolve stray root", ec.value()));
  const std::string root = resolved.string();
  std::vector<std::string> out;
  for (const auto& tree : scope.Trees) {
    // Trees may be named under the root as configured or as resolved.
    auto rel = below(scope.Root, tree);
    if (!rel) rel = below(root, tree);
    if (!rel || !local(*rel) || *rel == "." || elements(*rel) < 2) continue;
    std::string joined = gitops::clean_path(root + "/" + *rel);
    if (!gitops::SafePath(root, joined)) continue;
    out.push_back(joined);
  }
  return out;
}

bool ownsCWD(const std::vector<std::string>& trees, const std::string& dir) {
  if (!dir.starts_with("/")) return false;
  for (const auto& tree : trees) {
    auto rel = below(tree, dir);
    if (!rel || (*rel != "." && !local(*rel))) continue;
    if (gitops::SafePath(tree, dir)) return true;
  }
  return false;
}

bool startedFor(std::string_view environ, std::string_view plan_id) {
  if (plan_id.empty()) return false;
  const std::string entry = "MORVALIX_PLAN_ID=" + std::string(plan_id);
  while (!environ.empty()) {
    const auto end = environ.find('\0');
    if (environ.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    environ.remove_prefix(end + 1);
  }
  return false;
}

std::set<std::int64_t> protectedProcesses(const ProcessList& list, std::int64_t own_pid) {
  std::set<std::int64_t> out = {1};
  std::set<std::int64_t> groups;
  protectChain(list, own_pid, out, groups);
  for (const auto& [pid, p] : list)
    if (serverSide(lastElementLower(p.command))) protectChain(list, pid, out, groups);
  for (const auto& [pid, p] : list)
    if (groups.contains(p.group) || dockerDescendant(list, pid)) out.insert(pid);
  return out;
}

Result<void> waitStrays(const Context& ctx, std::chrono::nanoseconds d) {
  if (SleepFor(ctx, std::stop_token{}, std::chrono::duration_cast<std::chrono::steady_clock::duration>(d))) return {};
  return fail(ctx.err().value_or(Error(ErrCanceled)));
}

Result<std::string> StrayCleaner::run(const Context& ctx, const std::string& program,
                                      const std::vector<std::string>& args) {
  Context bounded = ctx.with_timeout(kStrayCommandLimit);
  auto out = commands->Output(bounded, program, args);
  if (!out && program == "lsof" && out.error().code() == 1 && !bounded.done()) {
    // lsof says "found nothing" with status 1 and no output, and "found
    // some" with status 1 and what it found (a listed process that ended).
    const auto* f = out.error().detail<CommandFailure>();
    return f == nullptr ? std::string() : f->out;
  }
  return out;
}

Result<ProcessList> StrayCleaner::processes(const Context& ctx) {
  auto out = run(ctx, "ps", {"-axo", "pid=,ppid=,pgid=,uid=,lstart=,comm="});
  if (!out) return fail(out.error().wrap("stray process list"));
  return parseProcesses(*out);
}

Result<std::map<std::int64_t, std::string>> StrayCleaner::cwds(const Context& ctx,
                                                               const std::vector<std::int64_t>& pids) {
  if (pids.empty()) return std::map<std::int64_t, std::string>{};
  std::string list;
  for (auto p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
  auto out = run(ctx, "lsof", {"-a", "-p", list, "-d", "cwd", "-Fn"});
  if (!out) return fail(out.error());
  return cwdFields(*out);
}

std::pair<std::map<std::int64_t, std::string>, std::optional<Error>> StrayCleaner::discover(
    const Context& ctx, const std::vector<std::int64_t>& ports, std::set<std::int64_t>& listeners) {
  std::map<std::int64_t, std::string> out;
  std::optional<Error> failures;
  auto add = [&](const Error& e) { failures = failures ? Error::join(*failures, e) : e; };
  std::vector<std::int64_t> unknown;
  if (auto all = folders())
    out = std::move(*all);
  else
    add(all.error());
  for (auto base : ports) {
    if (!validBase(base)) continue;
    auto found = listening(base, base + kBlockSize - 1);
    if (!found) {
      add(found.error());
      continue;
    }
    // Listeners whose folder the full listing already gave are not asked again.
    for (auto pid : *found) {
      listeners.insert(pid);
      if (!out.contains(pid)) unknown.push_back(pid);
    }
  }
  if (auto dirs = cwds(ctx, unknown)) {
    for (auto& [pid, dir] : *dirs) out[pid] = std::move(dir);
  } else {
    add(dirs.error());
  }
  return {std::move(out), std::move(failures)};
}

Result<void> StrayCleaner::stop(const Context& ctx, const std::vector<std::string>& trees, int sig,
                                const std::vector<StrayProcess>& selected) {
  // One process list and one folder query per round; each process is still
  // identified again right before its signal.
  auto fresh = processes(ctx);
  if (!fresh) return fail(fresh.error());
  const auto guarded = protectedProcesses(*fresh, pid);
  std::vector<StrayProcess> same;
  std::vector<std::int64_t> pids;
  for (const auto& p : selected) {
    auto it = fresh->find(p.pid);
    // A pid reused by another process since the selection is left alone.
    if (it == fresh->end() || !it->second.same(p) || guarded.contains(p.pid)) continue;
    same.push_back(p);
    pids.push_back(p.pid);
  }
  auto dirs = cwds(ctx, pids);
  if (!dirs) return fail(dirs.error());
  std::optional<Error> failures;
  for (const auto& p : same) {
    auto dir = dirs->find(p.pid);
    if (dir == dirs->end() || !ownsCWD(trees, dir->second)) continue;
    auto sent = signal(p.pid, sig);
    if (!sent && sent.error().code() != ESRCH) failures = failures ? Error::join(*failures, sent.error()) : sent.error();
  }
  if (failures) return fail(*failures);
  return {};
}

Result<void> StrayCleaner::kill(const Context& ctx, const Scope& scope) {
  auto trees = safeTrees(scope);
  if (!trees) return fail(trees.error());
  if (trees->empty()) return {};
  auto list = processes(ctx);
  if (!list) return fail(list.error());
  if (!list->contains(pid)) return fail(Error("stray cleanup cannot identify its own process group"));
  auto guarded = protectedProcesses(*list, pid);
  std::set<std::int64_t> listeners;
  auto [found, failures] = discover(ctx, scope.Ports, listeners);
  auto add = [&](const Error& e) { failures = failures ? Error::join(*failures, e) : e; };

  std::vector<StrayProcess> selected;
  for (const auto& [candidate, dir] : found) {
    auto it = list->find(candidate);
    if (it == list->end() || it->second.uid != uid || guarded.contains(candidate)) continue;
    if (!ownsCWD(*trees, dir)) continue;
    if (!listeners.contains(candidate)) {
      const auto env = environ(candidate);
      if (!env || !startedFor(*env, scope.PlanID)) continue;
    }
    selected.push_back(it->second);
  }
  if (!selected.empty()) {
    if (auto r = stop(ctx, *trees, SIGTERM, selected); !r) add(r.error());
    if (auto waited = wait(ctx, kStrayGrace); !waited) {
      add(waited.error());
      return fail(*failures);
    }
    if (auto r = stop(ctx, *trees, SIGKILL, selected); !r) add(r.error());
  }
  if (failures) return fail(*failures);
  return {};
}

namespace {

// The numeric entries of a /proc folder: the processes, or a process's
// descriptors.
std::vector<std::string> numericEntries(const std::string& dir, std::error_code& ec) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::move(name));
  }
  return out;
}

std::optional<std::string> linkTarget(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

// Read straight from /proc: lsof looks at every process's memory map and
// descriptors to answer the same question, which on a host full of large
// processes costs a tenth of a second of CPU per clean-up.
Result<std::map<std::int64_t, std::string>> procFolders() {
  std::error_code ec;
  auto pids = numericEntries("/proc", ec);
  if (ec) return fail(errno_error("list processes", ec.value()));
  std::map<std::int64_t, std::string> out;
  for (const auto& pid : pids) {
    // A process that ended meanwhile, or another user's, has no readable folder.
    if (auto dir = linkTarget("/proc/" + pid + "/cwd")) out[std::stoll(pid)] = std::move(*dir);
  }
  return out;
}

Result<std::set<std::int64_t>> procListening(std::int64_t first, std::int64_t last) {
  std::set<std::uint64_t> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A host without IPv6 has no tcp6 table.
    auto text = fs::read_file(table);
    if (!text) continue;
    inodes.merge(listeningInodes(*text, first, last));
  }
  std::set<std::int64_t> out;
  // Nothing listens on the block: no process's descriptors need a look.
  if (inodes.empty()) return out;
  std::error_code ec;
  auto pids = numericEntries("/proc", ec);
  if (ec) return fail(errno_error("list processes", ec.value()));
  for (const auto& pid : pids) {
    const std::string fds = "/proc/" + pid + "/fd";
    std::error_code fd_ec;
    for (const auto& fd : numericEntries(fds, fd_ec)) {
      auto target = linkTarget(fds + "/" + fd);
      if (!target || !target->starts_with("socket:[") || !target->ends_with("]")) continue;
      const auto inode = decimal(std::string_view(*target).substr(8, target->size() - 9));
      if (inode && inodes.contains(static_cast<std::uint64_t>(*inode))) {
        out.insert(std::stoll(pid));
        break;
      }
    }
  }
  return out;
}

}  // namespace

Result<void> KillStrays(const Context& ctx, const Scope& scope) {
  ProcessCommands commands;
  StrayCleaner cleaner;
  cleaner.commands = &commands;
  cleaner.signal = [](std::int64_t pid, int sig) -> Result<void> {
    if (::kill(static_cast<pid_t>(pid), sig) != 0) return fail(errno_error("signal stray process", errno));
    return {};
  };
  cleaner.wait = waitStrays;
  cleaner.environ = [](std::int64_t pid) -> std::optional<std::string> {
    // The kernel gives a file of size 0; read it to its end. A process that
    // exits meanwhile fails the read (ESRCH), which spares it like any
    // unreadable one; a stream would throw from its buffer instead.
    fs::Fd fd(::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    auto data = fs::read_up_to(fd.get(), kMaxEnviron);
    if (!data) return std::nullopt;
    return std::move(*data);
  };
  cleaner.folders = procFolders;
  cleaner.listening = procListening;
  cleaner.pid = ::getpid();
  cleaner.uid = ::getuid();
  return cleaner.kill(ctx, scope);
}

}  // namespace morvalix::work::environment
