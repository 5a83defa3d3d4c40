#include "server/internal/notes/merge/merge.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "common/text/text.h"
#include "server/internal/work/gitops/gitops.h"

namespace morvalix::notes::merge {

namespace {

// Whether a note's project folder is there to ask. A symbolic link counts as
// missing: the project's own folder is never one, and git must not be sent
// wherever a link points.
Result<bool> folderPresent(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
    return fail(Error(fmt::format("project folder {}: {}", path, ec.message())).with_code(ec.value()));
  }
  if (st.type() == std::filesystem::file_type::not_found || st.type() == std::filesystem::file_type::symlink) {
    return false;
  }
  return true;
}

// Whether commit is an ancestor of rev; a failure of git itself is an error.
Result<bool> isAncestor(const Context& ctx, const std::string& dir, const std::string& commit,
                        const std::string& rev) {
  auto r = work::gitops::Git(ctx, dir, {"merge-base", "--is-ancestor", "--end-of-options", commit, rev});
  if (r) return true;
  if (auto a = ancestryError(r.error()); !a) return fail(a.error());
  return false;
}

}  // namespace

bool objectName(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

Result<void> ancestryError(const Error& err) {
  if (work::gitops::exited_with(err, 1)) return {};
  return fail(err);
}

Result<void> Checker::Check(const Context& ctx) {
  auto notes = plans_.PendingPlanNotes(ctx);
  if (!notes) return fail(notes.error());
  std::optional<Error> failed;
  for (const auto& note : *notes) {
    if (auto e = ctx.err()) return fail(*e);
    auto r = checkNote(ctx, note);
    if (r) continue;
    Error e = r.error().wrap(fmt::format("plan note {}", note.id));
    failed = failed ? Error::join(*failed, e) : e;
  }
  if (failed) return fail(*failed);
  return {};
}

Result<void> Checker::checkNote(const Context& ctx, const store::PendingPlanNote& note) {
  if (note.base_branch.empty() || note.path.empty()) return {};
  // A stored commit is the server's own record, but the text reaches git's
  // command line: anything but a full object name is refused unasked.
  if (!objectName(note.commit_sha)) return fail(Error(ErrInvalidCommit).wrap("commit " + text::quote(note.commit_sha)));
  auto present = folderPresent(note.path);
  if (!present) return fail(present.error());
  if (!*present) return {};
  const std::string ref = "refs/heads/" + note.base_branch;
  auto tip = work::gitops::Git(ctx, note.path, {"rev-parse", "--verify", "--end-of-options", ref});
  if (!tip) return fail(tip.error());
  // The tip is tested as well as the name: a branch moved between the two
  // calls is only marked at a tip that really holds the commit.
  for (const std::string& rev : {ref, *tip}) {
    auto in = isAncestor(ctx, note.path, note.commit_sha, rev);
    if (!in) return fail(in.error());
    if (!*in) return {};
  }
  return plans_.MarkPlanNoteMerged(ctx, note.id, *tip);
}

}  // namespace morvalix::notes::merge
