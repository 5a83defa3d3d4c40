// The user's view of a project's git working tree: the status with line
// counts, one file's diff, the file list, a page of history with the
// system's plan and task trailers, one commit, staging, committing, pull and
// push, and one project file opened or read safely. Every git call goes
// through the guarded runner (projects::RunGit), bounded in time; every
// text handed back is bounded in size.
//
// Plain functions without state: any thread of the blocking pool may call
// any of them at once, also on one folder. Writes to one repository are
// serialised by git's own index lock alone.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/fs/fs.h"
#include "common/json/json.h"

namespace morvalix::repo {

inline constexpr Sentinel ErrPath{"invalid path"};
inline constexpr Sentinel ErrEmptyMessage{"empty commit message"};

inline constexpr auto kReadLimit = std::chrono::seconds(10);
inline constexpr auto kStageLimit = std::chrono::seconds(30);
inline constexpr auto kWriteLimit = std::chrono::seconds(120);
inline constexpr std::size_t kMaxPatch = 1u << 20;
inline constexpr std::size_t kMaxFileRead = 1u << 20;
inline constexpr std::size_t kBinaryProbe = 8000;
inline constexpr std::size_t kMaxFiles = 50000;
// Untracked files get line counts only in small trees, and only when small.
inline constexpr std::size_t kMaxCountedEntries = 200;
inline constexpr off_t kMaxCountedFile = 256 * 1024;
inline constexpr int kLogPage = 100;

struct Change {
  std::string path;
  std::string from;  // source of a rename or copy
  std::string kind;  // git's status letter; "A" untracked, "U" unmerged
  std::int64_t added = 0;
  std::int64_t deleted = 0;
  bool binary = false;
  bool operator==(const Change&) const = default;
};

struct Status {
  std::string head;      // empty before the first commit
  std::string branch;    // empty when detached
  std::string upstream;
  std::int64_t ahead = 0;
  std::int64_t behind = 0;
  std::vector<Change> staged;
  std::vector<Change> unstaged;
};

struct Commit {
  std::string sha;
  std::string subject;
  std::string author;
  std::int64_t time = 0;  // author time, Unix seconds
  std::string plan;
  std::string task;
  bool operator==(const Commit&) const = default;
};

struct CommitDetail {
  Commit commit;
  std::string body;  // without the system's trailer lines
  std::vector<Change> files;
};

struct Patch {
  std::string text;
  bool truncated = false;
};

struct FileList {
  std::vector<std::string> paths;
  bool truncated = false;
};

struct File {
  std::string path;
  std::int64_t size = 0;
  bool binary = false;
  std::string text;
  bool truncated = false;
};

struct DiffQuery {
  std::string path;
  bool staged = false;
  std::string commit;  // when given, the diff of the file in this commit
};

void write_json(json::Writer& w, const Change& c);
void write_json(json::Writer& w, const Status& s);
void write_json(json::Writer& w, const Commit& c);
void write_json(json::Writer& w, const CommitDetail& d);
void write_json(json::Writer& w, const Patch& p);
void write_json(json::Writer& w, const FileList& f);
void write_json(json::Writer& w, const File& f);

// Porcelain v2 status with line counts of both sides; git's failure is
// returned as the runner gives it.
Result<Status> ReadStatus(std::stop_token stop, const std::string& dir);
// One file's patch: of a commit, of the index, or of the working tree (an
// untracked file as the patch that adds it). Bad paths and commit ids are
// ErrPath before git runs.
Result<Patch> Diff(std::stop_token stop, const std::string& dir, const DiffQuery& q);
// Tracked and untracked-but-not-ignored files; a folder that is no
// repository is walked instead. Never fails; a requested stop ends the walk.
FileList Files(std::stop_token stop, const std::string& dir);
// A page of history, newest first, after passing over `skip` commits; a
// repository without commits gives an empty page.
Result<std::vector<Commit>> Log(std::stop_token stop, const std::string& dir, std::int64_t skip);
Result<CommitDetail> Detail(std::stop_token stop, const std::string& dir, const std::string& sha);
// Stage or unstage the paths, or everything when `all`.
Result<void> Stage(std::stop_token stop, const std::string& dir, const std::vector<std::string>& paths, bool all);
Result<void> Unstage(std::stop_token stop, const std::string& dir, const std::vector<std::string>& paths, bool all);
// Commits what is staged with the message as given; blanks only: ErrEmptyMessage.
Result<void> CommitStaged(std::stop_token stop, const std::string& dir, const std::string& message);
Result<void> Pull(std::stop_token stop, const std::string& dir);
// A plain push with an upstream; without one HEAD goes to "origin" and
// becomes the upstream.
Result<void> Push(std::stop_token stop, const std::string& dir);

// A regular file beneath `dir`, reached without leaving it (links are
// followed only while they stay inside); anything else is ErrPath. A
// failure to open `dir` itself is returned as it is.
struct Opened {
  fs::Fd fd;
  struct stat info {};
};
Result<Opened> Open(const std::string& dir, const std::string& rel);
// The first 1 MiB of the file, as text unless it is binary.
Result<File> Read(const std::string& dir, const std::string& rel);

// Exposed for tests.
// Not empty, not absolute, not climbing out of the folder, and never a git
// pathspec with magic (a leading ":").
bool localPath(std::string_view path);
bool commitID(std::string_view id);
Status parseStatus(std::string_view out);
struct Counts {
  std::int64_t added = 0, deleted = 0;
  bool binary = false;
};
std::map<std::string, Counts> parseNumstat(std::string_view out);
Commit parseCommit(std::string_view record);
std::string withoutAppTrailers(std::string_view body);
// The text cut to `limit` bytes with every byte that is not part of valid
// UTF-8 dropped.
std::string cutUTF8(std::string_view text, std::size_t limit);

}  // namespace morvalix::repo
