// Looking at a project folder: resolving a typed path, telling whether a
// folder is missing, inspecting it for the project dialog, its git state,
// branch lists and switches, and the one read-only git runner (`RunGit`) the
// rest of the server uses for repositories. Stateless: any thread of the
// blocking pool may call any of these at once, each with its own git process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/projects/exec.h"

namespace morvalix::projects {

inline constexpr Sentinel ErrUnknownBranch{"unknown branch"};

inline constexpr auto kGitReadLimit = std::chrono::seconds(3);
inline constexpr auto kGitFetchLimit = std::chrono::seconds(15);
inline constexpr auto kGitSwitchLimit = std::chrono::seconds(60);

// The git state of a checkout.
struct Git {
  std::string branch;     // "HEAD" when detached
  std::int64_t dirty = 0; // entries of the porcelain status
  bool operator==(const Git&) const = default;
};

struct BranchList {
  std::string current;
  std::vector<std::string> local;   // without "refs/heads/", newest commit first
  std::vector<std::string> remote;  // without "refs/remotes/", no ".../HEAD"
};

// The project dialog's answer for one typed path.
struct Inspection {
  std::string path;
  std::string name;
  bool exists = false;
  bool readable = false;
  std::optional<Git> git;
  std::optional<std::string> project_id;  // filled by the caller
};

void write_json(json::Writer& w, const Git& g);
void write_json(json::Writer& w, const BranchList& b);
void write_json(json::Writer& w, const Inspection& i);
template <class T>
std::string to_json(const T& v) {
  json::Writer w;
  write_json(w, v);
  return w.take();
}

// Runs `git -C folder args...` through the guarded runner (gitguard.h: no
// command the repository's own configuration names ever runs) bounded by
// `limit` and by `stop`. Returns standard output; a failed run gives
// "git <args[0]>: <cause>: <trimmed stderr>" with the exit status as code();
// a time-out or stop gives ErrDeadlineExceeded or ErrCanceled unwrapped.
Result<std::string> RunGit(std::stop_token stop, std::chrono::nanoseconds limit, const std::string& folder,
                           const std::vector<std::string>& args);
// The same; a failed run (not a time-out or stop) also leaves the standard
// output read so far in *partial, for callers that read output on failure.
Result<std::string> RunGit(std::stop_token stop, std::chrono::nanoseconds limit, const std::string& folder,
                           const std::vector<std::string>& args, std::string* partial);
// The same with at most `max_out` bytes of standard output kept; *cut
// tells whether git wrote more (the rest was read and dropped).
Result<std::string> RunGit(std::stop_token stop, std::chrono::nanoseconds limit, const std::string& folder,
                           const std::vector<std::string>& args, std::size_t max_out, bool* cut);

// Local and remote-tracking branches, optionally after a pruning fetch whose
// outcome is ignored.
Result<BranchList> Branches(std::stop_token stop, const std::string& folder, bool fetch);

// Switches to a listed local branch, or to a listed remote branch through its
// local namesake (created tracking it when absent). Unlisted names and names
// beginning with "-" give ErrUnknownBranch. Git refuses a switch that would
// overwrite local changes; that refusal is returned.
Result<void> Switch(std::stop_token stop, const std::string& folder, const std::string& branch, bool remote);

// Branch and changed-entry count; none when the folder is not a checkout
// with a current branch (no commit yet, not a repository, git failed).
std::optional<Git> GitInfo(std::stop_token stop, const std::string& folder);

// The commit HEAD points at; none on any failure.
std::optional<std::string> Head(std::stop_token stop, const std::string& folder);

// Whether `path` exists in `commit`. The commit must be an object id (hex);
// anything else answers false without running git.
bool ExistsAt(std::stop_token stop, const std::string& folder, const std::string& commit, const std::string& path);

// Inspection of a typed path; fails only when the path cannot be resolved.
Result<Inspection> Inspect(std::stop_token stop, const std::string& path);

// "~" and "~/..." into the home folder, made absolute, symbolic links
// resolved where the path exists.
Result<std::string> RealPath(const std::string& path);

// True for an empty path, one that cannot be examined, or one that is not a folder.
bool Missing(const std::string& path);

// The "name" of the folder's package.json when it is a non-empty text, else
// the fallback. Exposed for tests.
std::string packageName(const std::string& folder, const std::string& fallback);

}  // namespace morvalix::projects
