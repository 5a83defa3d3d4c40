/*
 * Answers questions about a project's working folder and changes it by running git and parsing its
 * NUL-separated output. Readers such as ReadStatus, Log and Detail pass the output through
 * nul_list and split_n into plain structs, which the write_json overloads turn into JSON. File
 * contents are read directly, through Open, which keeps the path beneath the folder. Paths and
 * commit ids from callers are checked before they reach a git command line. Every git call has a
 * time limit and an output cap, and each reader decides what a capped output means for it.
 */
#include "server/internal/repo/repo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "common/text/text.h"
#include "server/internal/projects/projects.h"

namespace morvalix::repo {
namespace {

using projects::RunGit;

// Hash, subject, author, author time, and the plan and task trailers'
// values (several joined by ","), separated by the unit separator.
constexpr std::string_view kLogFormat =
    "--format=%H%x1f%s%x1f%an%x1f%at%x1f%(trailers:key=Morvalix-Plan,valueonly,separator=%x2C)"
    "%x1f%(trailers:key=Morvalix-Task,valueonly,separator=%x2C)";
// The %x1f of kLogFormat; parseCommit and Detail split on it, so the two must change together.
constexpr char kUnit = '\x1f';
// What any other git call may write before the rest is dropped: far beyond
// a real listing, well short of what would strain the server.
constexpr std::size_t kMaxGitOutput = 64u << 20;
// Diff only asks whether ls-files prints anything, so a small cap is enough there.
constexpr std::size_t kMaxListedProbe = 64u << 10;
// Covers both trailer keys read by kLogFormat, whose values are shown as members of their own
// instead of in the body.
constexpr std::string_view kAppTrailerPrefix = "Morvalix-";
// Folders the walk of a folder that is no repository never enters.
constexpr std::string_view kSkippedFolders[] = {".git", "node_modules"};

// git's "-z" output: cut at NUL bytes after one trailing NUL is dropped.
std::vector<std::string_view> nul_list(std::string_view out) {
  // The parts are views into `out`, whose buffer must outlive them. Empty output gives no part at
  // all, where a plain split would give one empty record.
  std::vector<std::string_view> parts;
  if (out.empty()) return parts;
  if (out.back() == '\0') out.remove_suffix(1);
  for (std::size_t i = 0;;) {
    const std::size_t end = out.find('\0', i);
    if (end == std::string_view::npos) {
      parts.push_back(out.substr(i));
      return parts;
    }
    parts.push_back(out.substr(i, end - i));
    i = end + 1;
  }
}

// Split at `sep` into at most n parts, the last one holding the rest.
std::vector<std::string_view> split_n(std::string_view s, char sep, std::size_t n) {
  // Returns at least one part, so callers may take the first or back() unchecked. Limiting n keeps
  // separators inside the last field: "a b c" cut at spaces with n = 2 gives "a" and "b c". With
  // npos it cuts at every separator.
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    const std::size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

// The whole string must be a number. from_chars takes no leading "+", and a lone "-", which git
// prints as the count of a binary file, gives nothing.
std::optional<std::int64_t> decimal(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string trim(std::string_view s) { return std::string(text::trim_space(s)); }

// Every run of invalid UTF-8 bytes becomes one U+FFFD.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::decode_rune(s, i);
    if (!r.valid) {
      if (!in_bad) out += "\xEF\xBF\xBD";
      in_bad = true;
      // Only one byte is skipped, so a valid sequence that starts right after the bad byte is
      // still found.
      i += 1;
      continue;
    }
    in_bad = false;
    out.append(s.substr(i, static_cast<std::size_t>(r.len)));
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

void apply_counts(std::vector<Change>& changes, const std::map<std::string, Counts>& counts) {
  for (Change& c : changes) {
    // Looked up by the new path for renames. A change without an entry keeps the counts it has.
    if (auto it = counts.find(c.path); it != counts.end()) {
      c.added = it->second.added;
      c.deleted = it->second.deleted;
      c.binary = it->second.binary;
    }
  }
}

// The line counts of one side, read while the status itself is read: each
// is a walk of the tree as long as the status's own, so one after the
// other would take three times as long. The status decides afterwards
// whether a side's counts are used at all.
std::future<Result<std::string>> count_lines(std::stop_token stop, const std::string& dir, bool cached) {
  std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv", "--numstat", "-z", "-M"};
  if (cached) args.emplace_back("--cached");
  // Holds its own copies, since it may run on another thread or only when get() is called.
  auto count = [stop, dir, args = std::move(args)]() -> Result<std::string> {
    bool cut = false;
    auto out = RunGit(stop, kReadLimit, dir, args, kMaxGitOutput, &cut);
    // Counts from a cut output would be partial, so they are turned into an error and the caller
    // shows none.
    if (out && cut) return fail(Error("git diff: output cut"));
    return out;
  };
  try {
    return std::async(std::launch::async, count);
  } catch (const std::system_error&) {
    // No thread to spare: counted after the status instead.
    return std::async(std::launch::deferred, count);
  }
}

// A failing count leaves zeros.
void apply_counts(std::vector<Change>& changes, std::future<Result<std::string>>& counted) {
  // Waits for the thread, or runs the deferred git call right here.
  auto out = counted.get();
  if (!changes.empty() && out) apply_counts(changes, parseNumstat(*out));
}

// A listing whose end was cut loses its last, partial record.
std::vector<std::string_view> whole_records(std::string_view out, bool cut) {
  auto recs = nul_list(out);
  // When the cut falls exactly on a NUL the last record is whole, yet it goes too, because the two
  // cases look the same from here.
  if (cut && !recs.empty()) recs.pop_back();
  return recs;
}

// An untracked file's lines, read from the file itself: only small files,
// a NUL in the probe makes it binary.
void count_untracked(const std::string& dir, Change& c) {
  auto opened = Open(dir, c.path);
  // The size is checked before any read; a file that is too large, or cannot be opened, keeps its
  // zeros.
  if (!opened || opened->info.st_size > kMaxCountedFile) return;
  auto data = fs::read_up_to(opened->fd.get(), static_cast<std::size_t>(kMaxCountedFile));
  if (!data) return;
  if (std::string_view(*data).substr(0, kBinaryProbe).find('\0') != std::string_view::npos) {
    c.binary = true;
    return;
  }
  std::int64_t lines = std::ranges::count(*data, '\n');
  // Counts a last line without a newline: "a\nb" holds one newline but two lines. An empty file
  // stays at 0.
  if (!data->empty() && data->back() != '\n') ++lines;
  c.added = lines;
}

Patch cut_patch(std::string text) {
  Patch p;
  // Diff reads up to kMaxPatch + 1 bytes, so a patch of exactly kMaxPatch is whole and one byte
  // more marks it as truncated.
  if (text.size() > kMaxPatch) {
    p.text = cutUTF8(text, kMaxPatch);
    p.truncated = true;
  } else {
    p.text = std::move(text);
  }
  return p;
}

// The patch that adds an untracked file.
Result<Patch> added_patch(const std::string& dir, const std::string& path) {
  auto file = Read(dir, path);
  if (!file || file->binary) {
    if (!file) return fail(file.error());
    return Patch{fmt::format("Binary files /dev/null and b/{} differ\n", path), false};
  }
  // Text that ends in a newline leaves an empty last part, which is no line: "a\nb\n" splits into
  // "a", "b" and "", and dropping the last gives the header "+1,2".
  std::vector<std::string_view> lines = split_n(file->text, '\n', std::string::npos);
  if (file->text.empty()) {
    lines.clear();
  } else if (file->text.back() == '\n') {
    lines.pop_back();
  }
  std::string out = fmt::format("--- /dev/null\n+++ b/{}\n@@ -0,0 +1,{} @@\n", path, lines.size());
  for (std::string_view l : lines) {
    out += '+';
    out.append(l);
    out += '\n';
  }
  Patch p = cut_patch(std::move(out));
  // Either limit may have cut it: the one on reading the file, or the one on the patch built from
  // it.
  p.truncated = p.truncated || file->truncated;
  return p;
}

// The paths as git's pathspec: "." for all, else each checked.
Result<std::vector<std::string>> pathspec(const std::vector<std::string>& paths, bool all) {
  if (all) return std::vector<std::string>{"."};
  // An empty list is refused rather than passed on, because `git add -A` without a path stages the
  // whole tree.
  if (paths.empty()) return fail(ErrPath);
  for (const std::string& p : paths) {
    if (!localPath(p)) return fail(ErrPath);
  }
  return paths;
}

Result<void> run(std::stop_token stop, std::chrono::nanoseconds limit, const std::string& dir,
                 const std::vector<std::string>& args) {
  // Only success or failure counts here; the output is dropped, so it does not matter whether it
  // was cut.
  bool cut = false;
  auto r = RunGit(std::move(stop), limit, dir, args, kMaxGitOutput, &cut);
  if (!r) return fail(r.error());
  return {};
}

// Asks git twice with the same options, once for the kinds and once for the line counts, so that
// both find the same renames and the paths match. --root lists the files of a first commit, and a
// merge is compared with its first parent only.
Result<std::vector<Change>> commit_files(std::stop_token stop, const std::string& dir, const std::string& sha) {
  const std::vector<std::string> base = {"diff-tree", "--no-commit-id", "-r", "-M", "--root", "--diff-merges=first-parent",
                                         "-z"};
  std::vector<std::string> args = base;
  args.emplace_back("--name-status");
  args.push_back(sha);
  bool cut = false;
  auto out = RunGit(stop, kReadLimit, dir, args, kMaxGitOutput, &cut);
  if (!out) return fail(out.error());
  const auto recs = whole_records(*out, cut);
  std::vector<Change> files;
  for (std::size_t i = 0; i + 1 < recs.size();) {
    const std::string_view st = recs[i];
    Change c;
    // Renames and copies carry a similarity score, as in "R087"; only the letter is kept.
    c.kind = std::string(st.substr(0, 1));
    // A rename takes three records, the kind, the old path and the new one, where other kinds take
    // two.
    if ((st.starts_with("R") || st.starts_with("C")) && i + 2 < recs.size()) {
      c.from = std::string(recs[i + 1]);
      c.path = std::string(recs[i + 2]);
      i += 3;
    } else {
      c.path = std::string(recs[i + 1]);
      i += 2;
    }
    files.push_back(std::move(c));
  }
  args = base;
  args.emplace_back("--numstat");
  args.push_back(sha);
  // The counts are an extra: if this call fails or is cut, the files are still returned, with
  // zeros.
  if (auto counts = RunGit(stop, kReadLimit, dir, args, kMaxGitOutput, &cut); counts && !cut) {
    apply_counts(files, parseNumstat(*counts));
  }
  return files;
}

}  // namespace

// A leading ":" starts git's pathspec magic, so such a name is refused even though it could be a
// file's name.
bool localPath(std::string_view path) { return fs::local_path(path) && !path.starts_with(":"); }

// Lowercase hex only, from 4 digits up to the 64 of a SHA-256 id. An id that passes cannot start
// with "-", so git will not take it for an option, and names such as "HEAD" are refused.
bool commitID(std::string_view id) {
  if (id.size() < 4 || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads `git status --porcelain=v2 --branch -z`. One record can give two entries, since the index
// and the working tree each have a state: "MM" puts the path in both lists. Records of an unknown
// type are skipped.
Status parseStatus(std::string_view out) {
  Status s;
  const auto recs = nul_list(out);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const std::string_view rec = recs[i];
    if (rec.starts_with("# ")) {
      const auto kv = split_n(rec.substr(2), ' ', 2);
      const std::string_view key = kv[0], value = kv.size() > 1 ? kv[1] : std::string_view();
      if (key == "branch.oid") {
        // Before the first commit git writes "(initial)" here, and head stays empty.
        if (value != "(initial)") s.head = std::string(value);
      } else if (key == "branch.head") {
        if (value != "(detached)") s.branch = std::string(value);
      } else if (key == "branch.upstream") {
        s.upstream = std::string(value);
      } else if (key == "branch.ab") {
        // The value looks like "+2 -1": with the signs taken off, ahead is 2 and behind is 1. The
        // minus marks the behind count and is not part of the number.
        auto ab = split_n(value, ' ', 2);
        std::string_view a = ab[0], b = ab.size() > 1 ? ab[1] : std::string_view();
        if (a.starts_with("+")) a.remove_prefix(1);
        if (b.starts_with("-")) b.remove_prefix(1);
        s.ahead = decimal(a).value_or(0);
        s.behind = decimal(b).value_or(0);
      }
      continue;
    }
    // Guards rec[2] and rec[3] below. An untracked file with a one-letter name is a valid record
    // of three bytes, "? a", so it is handled here.
    if (rec.size() < 4) {
      if (rec.starts_with("? ")) s.unstaged.push_back(Change{.path = std::string(rec.substr(2)), .kind = "A"});
      continue;
    }
    // The first letter is the index's state, the second the working tree's; "." means unchanged.
    const char x = rec[2], y = rec[3];
    if (rec.starts_with("1 ")) {
      // Eight fields stand before the path, so the ninth part is the path with its spaces intact.
      // Renames have one more field, the score, and conflicts have ten before the path.
      const std::string path(split_n(rec, ' ', 9).back());
      if (x != '.') s.staged.push_back(Change{.path = path, .kind = std::string(1, x)});
      if (y != '.') s.unstaged.push_back(Change{.path = path, .kind = std::string(1, y)});
    } else if (rec.starts_with("2 ")) {
      if (i + 1 >= recs.size()) continue;
      const std::string path(split_n(rec, ' ', 10).back());
      // With -z the old path is a record of its own. Taking it here keeps the loop from parsing a
      // file name as a status record.
      const std::string from(recs[++i]);
      if (x != '.') s.staged.push_back(Change{.path = path, .from = from, .kind = std::string(1, x)});
      if (y != '.') s.unstaged.push_back(Change{.path = path, .kind = std::string(1, y)});
    } else if (rec.starts_with("u ")) {
      s.unstaged.push_back(Change{.path = std::string(split_n(rec, ' ', 11).back()), .kind = "U"});
    } else if (rec.starts_with("? ")) {
      s.unstaged.push_back(Change{.path = std::string(rec.substr(2)), .kind = "A"});
    }
  }
  return s;
}

// Maps each path to its counts from `--numstat -z` output. A normal record is "3\t1\tpath".
std::map<std::string, Counts> parseNumstat(std::string_view out) {
  std::map<std::string, Counts> m;
  const auto recs = nul_list(out);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const auto parts = split_n(recs[i], '\t', 3);
    if (parts.size() < 3) continue;
    std::string path(parts[2]);
    // A rename leaves the path field empty and puts the old and new paths in the next two records;
    // the new one becomes the key, as it is the path a Change carries.
    if (path.empty() && i + 2 < recs.size()) {
      path = std::string(recs[i + 2]);
      i += 2;
    }
    const auto added = decimal(parts[0]);
    // Git prints "-" for both counts of a binary file, so a first field that is no number gives
    // zeros with the binary flag set.
    m[path] = Counts{added.value_or(0), decimal(parts[1]).value_or(0), !added.has_value()};
  }
  return m;
}

Commit parseCommit(std::string_view record) {
  while (record.starts_with("\n")) record.remove_prefix(1);
  // The fields come in the order of kLogFormat: hash, subject, author, time, plan, task.
  const auto f = split_n(record, kUnit, std::string::npos);
  // A field past the end reads as empty, so a short record gives a Commit with blanks.
  auto field = [&](std::size_t i) { return i < f.size() ? f[i] : std::string_view(); };
  Commit c;
  c.sha = std::string(field(0));
  c.subject = std::string(field(1));
  c.author = std::string(field(2));
  c.time = decimal(field(3)).value_or(0);
  c.plan = trim(field(4));
  c.task = trim(field(5));
  return c;
}

// Drops the matching lines wherever they stand in the body, then trims the blank lines left at
// either end.
std::string withoutAppTrailers(std::string_view body) {
  std::vector<std::string> kept;
  for (std::string_view line : split_n(body, '\n', std::string::npos)) {
    if (!line.starts_with(kAppTrailerPrefix)) kept.emplace_back(line);
  }
  return trim(text::join(kept, "\n"));
}

// Invalid bytes are dropped throughout, not only at the cut. A sequence split by the limit becomes
// invalid and goes with them: a limit of 3 on two two-byte characters keeps 2 bytes.
std::string cutUTF8(std::string_view text, std::size_t limit) {
  text = text.substr(0, std::min(limit, text.size()));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const text::Rune r = text::decode_rune(text, i);
    if (!r.valid) {
      ++i;
      continue;
    }
    out.append(text.substr(i, static_cast<std::size_t>(r.len)));
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

Result<Status> ReadStatus(std::stop_token stop, const std::string& dir) {
  // Both counts start before the status call so that the three git runs overlap.
  auto staged = count_lines(stop, dir, true);
  auto unstaged = count_lines(stop, dir, false);
  bool cut = false;
  auto out = RunGit(stop, kReadLimit, dir, {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"},
                    kMaxGitOutput, &cut);
  // Leaving early still waits for count threads already started, because the destructor of a
  // std::async future blocks until its task ends.
  if (!out) return fail(out.error());
  // A status that does not fit is not shown in part: the lists would lie.
  if (cut) return fail(Error("git status: output over 64 MiB"));
  Status s = parseStatus(*out);
  apply_counts(s.staged, staged);
  apply_counts(s.unstaged, unstaged);
  // Each untracked file costs an open and a read, so a long list goes without these counts.
  if (s.unstaged.size() <= kMaxCountedEntries) {
    for (Change& c : s.unstaged) {
      // `git diff` does not report untracked files, so these entries still have no count; an "A"
      // entry that git did count is left as it is.
      if (c.kind == "A" && c.added == 0) count_untracked(dir, c);
    }
  }
  return s;
}

Result<Patch> Diff(std::stop_token stop, const std::string& dir, const DiffQuery& q) {
  // Checked before any argument is built. An empty commit is allowed and selects the working tree
  // or the index.
  if (!localPath(q.path) || (!q.commit.empty() && !commitID(q.commit))) return fail(ErrPath);
  std::vector<std::string> args;
  // A commit takes precedence over `staged`, which is then ignored.
  if (!q.commit.empty()) {
    args = {"--literal-pathspecs", "show", "--format=", "--no-color", "--no-ext-diff", "--no-textconv", "-M",
            "--diff-merges=first-parent", q.commit, "--", q.path};
  } else {
    args = {"--literal-pathspecs", "diff", "--no-color", "--no-ext-diff", "--no-textconv", "-M"};
    if (q.staged) args.emplace_back("--cached");
    args.emplace_back("--");
    args.push_back(q.path);
  }
  bool cut = false;
  auto out = RunGit(stop, kReadLimit, dir, args, kMaxPatch + 1, &cut);
  if (!out) return fail(out.error());
  // `git diff` prints nothing for an untracked file, just as for an unchanged one. ls-files tells
  // them apart: a listed path gets a patch built from its contents, the other falls through to an
  // empty patch.
  if (out->empty() && !q.staged && q.commit.empty()) {
    // Any output answers the question; a folder's whole listing is not needed.
    bool listed_more = false;
    auto untracked = RunGit(stop, kReadLimit, dir,
                            {"--literal-pathspecs", "ls-files", "--others", "--exclude-standard", "-z", "--", q.path},
                            kMaxListedProbe, &listed_more);
    if (untracked && !untracked->empty()) return added_patch(dir, q.path);
  }
  return cut_patch(std::move(*out));
}

// Lists tracked files and untracked ones that are not ignored. If the git call fails, as it does
// outside a repository, the folder itself is walked, and there ignore rules do not apply.
FileList Files(std::stop_token stop, const std::string& dir) {
  FileList list;
  bool cut = false;
  if (auto out = RunGit(stop, kReadLimit, dir, {"ls-files", "-co", "--exclude-standard", "-z"}, kMaxGitOutput, &cut)) {
    list.truncated = cut;
    for (std::string_view p : whole_records(*out, cut)) {
      // Checked before adding, so a listing of exactly kMaxFiles paths does not count as
      // truncated; one more does.
      if (list.paths.size() == kMaxFiles) {
        list.truncated = true;
        break;
      }
      list.paths.emplace_back(p);
    }
    return list;
  }
  fs::Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return list;
  // Only folders are opened, so no pipe or device can hold the walk.
  (void)fs::walk_beneath(
      root.get(),
      [&](const std::string& rel, const struct stat& st) {
        if (stop.stop_requested()) return fs::Walk::stop;
        if (S_ISDIR(st.st_mode)) {
          // For a name without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole
          // name is compared: ".git" and "a/.git" both give ".git".
          const std::string_view name = std::string_view(rel).substr(rel.rfind('/') + 1);
          return std::ranges::find(kSkippedFolders, name) != std::end(kSkippedFolders) ? fs::Walk::prune : fs::Walk::go;
        }
        if (list.paths.size() == kMaxFiles) {
          list.truncated = true;
          return fs::Walk::stop;
        }
        list.paths.push_back(rel);
        return fs::Walk::go;
      },
      fs::Unreadable::skip);
  return list;
}

Result<std::vector<Commit>> Log(std::stop_token stop, const std::string& dir, std::int64_t skip) {
  // `git log` fails in a repository without commits. The status call tells that case, an empty
  // list, from a folder where git cannot work at all, which stays an error.
  if (!projects::Head(stop, dir)) {
    auto st = ReadStatus(stop, dir);
    if (!st) return fail(st.error());
    return std::vector<Commit>{};
  }
  bool cut = false;
  auto out = RunGit(stop, kReadLimit, dir,
                    {"log", "-z", std::string(kLogFormat), "-n", std::to_string(kLogPage), "--skip",
                     std::to_string(std::max<std::int64_t>(skip, 0))},
                    kMaxGitOutput, &cut);
  if (!out) return fail(out.error());
  std::vector<Commit> commits;
  for (std::string_view rec : whole_records(*out, cut)) commits.push_back(parseCommit(rec));
  return commits;
}

// Fetches the message and the file list in separate git calls; if either fails, no detail is
// returned.
Result<CommitDetail> Detail(std::stop_token stop, const std::string& dir, const std::string& sha) {
  if (!commitID(sha)) return fail(ErrPath);
  bool cut = false;
  // The body goes last, behind one more separator, since it is free text of many lines.
  auto out = RunGit(stop, kReadLimit, dir, {"show", "-s", std::string(kLogFormat) + "%x1f%b", sha}, kMaxGitOutput, &cut);
  if (!out) return fail(out.error());
  std::string_view o = *out;
  if (o.ends_with("\n")) o.remove_suffix(1);
  // What stands before the last separator is a record as Log reads it, so parseCommit serves both.
  const std::size_t at = o.rfind(kUnit);
  CommitDetail d;
  const std::string_view record = at == std::string_view::npos ? o : o.substr(0, at);
  d.body = at == std::string_view::npos ? std::string() : withoutAppTrailers(o.substr(at + 1));
  d.commit = parseCommit(record);
  auto files = commit_files(stop, dir, sha);
  if (!files) return fail(files.error());
  d.files = std::move(*files);
  return d;
}

Result<void> Stage(std::stop_token stop, const std::string& dir, const std::vector<std::string>& paths, bool all) {
  auto spec = pathspec(paths, all);
  if (!spec) return fail(spec.error());
  // -A also stages deletions. --literal-pathspecs makes git take "*" or "[" in a file name as
  // plain characters.
  std::vector<std::string> args = {"--literal-pathspecs", "add", "-A", "--"};
  args.insert(args.end(), spec->begin(), spec->end());
  return run(stop, kStageLimit, dir, args);
}

Result<void> Unstage(std::stop_token stop, const std::string& dir, const std::vector<std::string>& paths, bool all) {
  auto spec = pathspec(paths, all);
  if (!spec) return fail(spec.error());
  std::vector<std::string> args;
  // With a commit, the index entries are reset to HEAD's. Without one they are removed, with -r so
  // that "." and folders work. Both leave the files in the working tree alone.
  if (projects::Head(stop, dir)) {
    args = {"--literal-pathspecs", "restore", "--staged", "--"};
  } else {
    // Before the first commit there is nothing to restore from.
    args = {"--literal-pathspecs", "rm", "--cached", "-r", "-q", "--"};
  }
  args.insert(args.end(), spec->begin(), spec->end());
  return run(stop, kStageLimit, dir, args);
}

Result<void> CommitStaged(std::stop_token stop, const std::string& dir, const std::string& message) {
  // The check ignores surrounding white space, but the message goes to git as given.
  if (text::trim_space(message).empty()) return fail(ErrEmptyMessage);
  return run(stop, kWriteLimit, dir, {"commit", "-m", message});
}

Result<void> Pull(std::stop_token stop, const std::string& dir) {
  // With --ff-only, a branch that has diverged fails instead of starting a merge.
  return run(stop, kWriteLimit, dir, {"pull", "--ff-only"});
}

Result<void> Push(std::stop_token stop, const std::string& dir) {
  auto st = ReadStatus(stop, dir);
  if (!st) return fail(st.error());
  // With an upstream a plain push is enough. Otherwise -u pushes to a branch of the same name on
  // origin and records it as upstream, so the next call takes the short way.
  if (!st->upstream.empty()) return run(stop, kWriteLimit, dir, {"push"});
  return run(stop, kWriteLimit, dir, {"push", "-u", "origin", "HEAD"});
}

// The one way to a file's contents here, used by Read and count_untracked.
Result<Opened> Open(const std::string& dir, const std::string& rel) {
  if (!localPath(rel)) return fail(ErrPath);
  fs::Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(errno_error("open " + dir, errno));
  // Refuses, before any read and without blocking, whatever is not a
  // regular file reached beneath the root.
  auto fd = fs::open_read_beneath(root.get(), rel, fs::Want::file);
  if (!fd) return fail(ErrPath);
  Opened o;
  // Taken from the open descriptor, so the size belongs to the very file that will be read, even
  // if the path is replaced meanwhile.
  if (::fstat(fd->get(), &o.info) != 0) return fail(ErrPath);
  o.fd = std::move(*fd);
  return o;
}

Result<File> Read(const std::string& dir, const std::string& rel) {
  auto opened = Open(dir, rel);
  if (!opened) return fail(opened.error());
  auto data = fs::read_up_to(opened->fd.get(), kMaxFileRead);
  if (!data) return fail(data.error().wrap("read " + rel));
  File f;
  f.path = rel;
  // The full size on disk, also when the text holds only the first kMaxFileRead bytes.
  f.size = opened->info.st_size;
  f.truncated = opened->info.st_size > static_cast<off_t>(kMaxFileRead);
  // Only the first kBinaryProbe bytes are searched, so a NUL further on does not make a file
  // binary.
  f.binary = std::string_view(*data).substr(0, kBinaryProbe).find('\0') != std::string_view::npos;
  // JSON strings must be valid UTF-8, so bad bytes are replaced here; that includes a character
  // split by the read limit. A binary file keeps an empty text.
  if (!f.binary) f.text = valid_utf8(*data);
  return f;
}

namespace {

void write_changes(json::Writer& w, const std::vector<Change>& list) {
  w.begin_array();
  for (const Change& c : list) write_json(w, c);
  w.end_array();
}

// Writes into an object the caller has opened, so a Commit and a CommitDetail share the same
// members. Plan and task are left out when empty.
void commit_members(json::Writer& w, const Commit& c) {
  w.member("sha", c.sha).member("subject", c.subject).member("author", c.author).member("time", c.time);
  if (!c.plan.empty()) w.member("plan", c.plan);
  if (!c.task.empty()) w.member("task", c.task);
}

}  // namespace

void write_json(json::Writer& w, const Change& c) {
  w.begin_object().member("path", c.path);
  // Written only for renames and copies, the entries that carry an old path.
  if (!c.from.empty()) w.member("from", c.from);
  w.member("kind", c.kind).member("added", c.added).member("deleted", c.deleted);
  if (c.binary) w.member("binary", true);
  w.end_object();
}

void write_json(json::Writer& w, const Status& s) {
  w.begin_object()
      .member("head", s.head)
      .member("branch", s.branch)
      .member("upstream", s.upstream)
      .member("ahead", s.ahead)
      .member("behind", s.behind);
  w.key("staged");
  write_changes(w, s.staged);
  w.key("unstaged");
  write_changes(w, s.unstaged);
  w.end_object();
}

void write_json(json::Writer& w, const Commit& c) {
  w.begin_object();
  commit_members(w, c);
  w.end_object();
}

void write_json(json::Writer& w, const CommitDetail& d) {
  w.begin_object();
  // The commit's members stand at the top level next to body and files, not in a nested object.
  commit_members(w, d.commit);
  w.member("body", d.body).key("files");
  write_changes(w, d.files);
  w.end_object();
}

void write_json(json::Writer& w, const Patch& p) {
  w.begin_object().member("text", p.text).member("truncated", p.truncated).end_object();
}

void write_json(json::Writer& w, const FileList& f) {
  w.begin_object().key("paths").begin_array();
  for (const std::string& p : f.paths) w.string(p);
  w.end_array().member("truncated", f.truncated).end_object();
}

// All members are written each time, so a reader tells an empty file from a binary one by
// `binary`, not by a missing text.
void write_json(json::Writer& w, const File& f) {
  w.begin_object()
      .member("path", f.path)
      .member("size", f.size)
      .member("binary", f.binary)
      .member("text", f.text)
      .member("truncated", f.truncated)
      .end_object();
}

}  // namespace morvalix::repo
