/*
 * Decides whether a plan branch can go into the branch the user has checked out, without writing
 * to the checkout's files or object store. CheckMerge first settles the branch and any merge in
 * progress, then trial_merge computes the merged tree and hands the paths that differ from HEAD to
 * dirty_check, which looks for uncommitted work there. A refusal is a successful Result that
 * carries a reason; an error Result means that git or a step around it failed.
 */
#include <stdlib.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "common/text/text.h"
#include "server/internal/work/gitops/gitops.h"
#include "server/internal/work/gitops/internal.h"

namespace morvalix::work::gitops {
namespace {

// Pathspecs per "ls-files" call, so a large merge stays below the
// command-line limit.
constexpr std::size_t kPathspecBatch = 200;

// Leaves branch empty: CheckMerge fills it in only for answers that come from trial_merge, so
// earlier refusals are written without one.
MergeCheck refusal(std::string reason, std::optional<MergeDetail> detail = std::nullopt) {
  MergeCheck c;
  c.reason = std::move(reason);
  c.detail = std::move(detail);
  return c;
}

// A double-quoted string with C escapes: git reads an alternate object
// folder written that way literally, whatever characters its path holds.
std::string c_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        // Octal escapes have three digits so that a digit after them stays separate: byte 1
        // followed by "7" gives \0017. Because c is unsigned, bytes from 0x80 up are not mistaken
        // for control characters and pass unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\{:03o}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Whether a merge from the plan branch onto `current` would bring only
// commits made on the plan branch, none of the base branch's.
Result<bool> only_plan_commits(const Context& ctx, const std::string& checkout, const std::string& plan_branch,
                               const std::string& current, const std::string& base) {
  // Full ref names keep a tag or an option-like branch name from being read instead.
  const std::string p = "refs/heads/" + plan_branch;
  const std::string c = "refs/heads/" + current;
  const std::string b = "refs/heads/" + base;
  if (!git(ctx, checkout, {}, {"rev-parse", "--verify", "--quiet", b})) return false;
  // Excluding the base as well can only shrink the set, so equal counts mean that no base commit
  // comes along. A branch one commit behind the base, with one plan commit, gives 2 and 1 and is
  // turned down.
  auto with_base = git(ctx, checkout, {}, {"rev-list", "--no-merges", "--count", p, "^" + c});
  if (!with_base) return fail(with_base.error());
  auto without_base = git(ctx, checkout, {}, {"rev-list", "--no-merges", "--count", p, "^" + c, "^" + b});
  if (!without_base) return fail(without_base.error());
  return *with_base == *without_base;
}

Result<MergeCheck> dirty_check(const Context& ctx, const std::string& checkout, const std::vector<std::string>& changed) {
  std::string listed;
  auto add = [&](const Result<std::string>& out) -> Result<void> {
    if (!out) return fail(out.error());
    listed += *out;
    listed.push_back('\0');
    return {};
  };
  // Without rename detection a moved file is listed under both its old and its new path, and both
  // get compared.
  if (auto r = add(git(ctx, checkout, {}, {"diff", "--name-only", "--no-renames", "-z", "--"})); !r) return fail(r.error());
  if (auto r = add(git(ctx, checkout, {}, {"diff", "--cached", "--name-only", "--no-renames", "-z", "HEAD", "--"})); !r) {
    return fail(r.error());
  }
  if (auto r = add(git(ctx, checkout, {}, {"ls-files", "--others", "--exclude-standard", "-z"})); !r) return fail(r.error());
  // Ignored files matter only where the merge writes, so they are asked for by path: 450 changed
  // paths make batches of 200, 200 and 50. With no changed paths there is no call, as one without
  // pathspecs would list every ignored file.
  for (std::size_t i = 0; i < changed.size(); i += kPathspecBatch) {
    std::vector<std::string> args = {"ls-files", "--others", "--ignored", "--exclude-standard", "-z", "--"};
    // Taken literally, a file name holding * or [ does not act as a pattern.
    for (std::size_t k = i; k < std::min(changed.size(), i + kPathspecBatch); ++k) args.push_back(":(literal)" + changed[k]);
    if (auto r = add(git(ctx, checkout, {}, args)); !r) return fail(r.error());
  }

  const std::set<std::string> merged(changed.begin(), changed.end());
  auto touches = [&](const std::string& path) {
    if (merged.contains(path)) return true;
    // The path lies below a changed path.
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (merged.contains(path.substr(0, slash))) return true;
    }
    // A changed path lies below the path.
    const std::string folder = path + "/";
    // The slash keeps "newdirx" apart from "newdir", and in sorted order the first entry not below
    // "newdir/" is the only one that needs testing.
    auto it = merged.lower_bound(folder);
    return it != merged.end() && it->starts_with(folder);
  };
  std::vector<std::string> files;
  std::set<std::string> seen;
  for (auto& path : nulPaths(listed)) {
    // A file with both staged and unstaged edits appears in two listings but is reported once.
    if (!touches(path) || !seen.insert(path).second) continue;
    files.push_back(std::move(path));
  }
  if (files.empty()) return MergeCheck{.ok = true};
  MergeDetail d;
  d.files = std::move(files);
  return refusal("checkout_dirty", std::move(d));
}

Result<MergeCheck> trial_merge(const Context& ctx, const std::string& checkout, const std::string& plan_branch) {
  auto objects = git(ctx, checkout, {}, {"rev-parse", "--path-format=absolute", "--git-path", "objects"});
  if (!objects) return fail(objects.error());
  // Has to outlive the diff below, since the trial's tree may exist only in this folder.
  auto tmp = TempFolder::make(std::filesystem::temp_directory_path().string(), "tarnevo-merge-check-");
  if (!tmp) return fail(tmp.error());
  // New objects of the trial go to the temporary folder; the checkout's own
  // store is only read.
  const ExtraEnv env = {"GIT_OBJECT_DIRECTORY=" + tmp->path(), "GIT_ALTERNATE_OBJECT_DIRECTORIES=" + c_quoted(*objects)};

  std::string merged;
  bool conflicts = false;
  auto trial = git(ctx, checkout, env,
                   {"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z", "HEAD", "refs/heads/" + plan_branch});
  if (trial) {
    merged = *trial;
  } else if (exited_with(trial.error(), 1)) {
    // Exit status 1 is how merge-tree reports conflicts; the tree and the conflicted names are
    // still in its output, which the error carries.
    merged = trial.error().detail<GitFailure>()->out;
    conflicts = true;
  } else {
    return fail(trial.error());
  }
  auto items = nulPaths(merged);
  if (items.empty()) return fail(Error("merge-tree: no tree in the answer"));
  const std::string tree(text::trim_space(items.front()));
  std::vector<std::string> conflicted(items.begin() + 1, items.end());

  auto diff = git(ctx, checkout, env, {"diff", "--name-only", "--no-renames", "-z", "HEAD", tree, "--"});
  if (!diff) return fail(diff.error());
  auto dirty = dirty_check(ctx, checkout, nulPaths(*diff));
  // Uncommitted work is reported ahead of a conflict, so a file that is both edited and
  // conflicting gives checkout_dirty.
  if (!dirty || !dirty->ok) return dirty;
  if (conflicts) {
    MergeDetail d;
    d.files = std::move(conflicted);
    return refusal("merge_conflict", std::move(d));
  }
  return MergeCheck{.ok = true};
}

}  // namespace

void write_json(json::Writer& w, const MergeDetail& d) {
  w.begin_object();
  if (!d.current.empty()) w.member("current", d.current);
  if (!d.expected.empty()) w.member("expected", d.expected);
  if (!d.files.empty()) {
    w.key("files").begin_array();
    for (const auto& f : d.files) w.string(f);
    w.end_array();
  }
  w.end_object();
}

void write_json(json::Writer& w, const MergeCheck& c) {
  w.begin_object();
  w.member("ok", c.ok);
  if (!c.reason.empty()) w.member("reason", c.reason);
  // A detail that is present but empty is still written, as {}, which is what a merge in progress
  // gives.
  if (c.detail) {
    w.key("detail");
    write_json(w, *c.detail);
  }
  if (!c.branch.empty()) w.member("branch", c.branch);
  w.end_object();
}

Result<MergeCheck> CheckMerge(const Context& ctx, const std::string& checkout, const store::PlanWork& work) {
  if (work.base_branch.empty()) return refusal("base_unknown");
  auto current = sourceBranch(ctx, checkout);
  if (!current) return fail(current.error());
  if (current->empty()) return refusal("checkout_detached", MergeDetail{.expected = work.base_branch});
  // Another branch is accepted as long as merging the plan there would not also bring in commits
  // of the base.
  if (*current != work.base_branch) {
    auto only = only_plan_commits(ctx, checkout, work.branch, *current, work.base_branch);
    if (!only) return fail(only.error());
    if (!*only) return refusal("checkout_branch_mismatch", MergeDetail{.current = *current, .expected = work.base_branch});
  }
  if (git(ctx, checkout, {}, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"})) {
    return refusal("checkout_merge_in_progress", MergeDetail{});
  }
  auto check = trial_merge(ctx, checkout, work.branch);
  if (!check) return fail(check.error());
  check->branch = *current;
  return check;
}

}  // namespace morvalix::work::gitops
