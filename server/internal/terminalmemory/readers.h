// The session logs of the coding CLIs run in the desktop's terminals, read
// into what the user typed and what the agent answered. Claude Code, Codex
// and Command Code write one JSON object per line into a file per session;
// OpenCode keeps its sessions in an SQLite database. Each CLI is a Source:
// it decides whether a reported path and session id belong to it, lists the
// sessions changed lately (discovery) and turns its log into Messages, with
// machine text, injected context, side conversations and tool traffic left
// out and secrets redacted.
//
// Every log is opened beneath its CLI's folder with no symbolic link on the
// way and without blocking, and read only when it is a regular file, so a
// link or a FIFO planted in a log folder neither leads elsewhere nor stalls
// the caller. Sources hold no state after construction; a Parser lives for
// one read on one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/fs/fs.h"
#include "common/time/time.h"

namespace morvalix::terminalmemory {

// Lines longer than this (newline included) are skipped whole.
inline constexpr std::int64_t kMaxLine = 1 << 20;
// Discovery reads at most this many lines of a Claude Code log.
inline constexpr int kStartLines = 50;
// The OpenCode database waits this long for a writer before a read fails.
inline constexpr int kBusyTimeoutMs = 2000;

// One utterance of a session.
struct Message {
  bool user = false;
  std::string text;  // trimmed and redacted
  // A log file: the first byte of the line and the offset after its newline
  // (every message of a line shares them). OpenCode: the row's creation
  // time in milliseconds, and that + 1.
  std::int64_t start = 0;
  std::int64_t end = 0;
  timefmt::Time at{};  // zero when the line had no readable time
  bool operator==(const Message&) const = default;
};

// A session found by discovery.
struct SessionFile {
  std::string id;
  std::string path;
  std::string cwd;
  timefmt::Time mod_time{};
};

class Parser {
 public:
  virtual ~Parser() = default;
  // The messages of one line (without its newline), each with start and stop.
  virtual std::vector<Message> Line(std::string_view line, std::int64_t start, std::int64_t stop) = 0;
};

// What a source that reads its own store gives for one read.
struct SessionRead {
  std::vector<Message> messages;
  std::int64_t cursor = 0;    // unchanged when nothing was taken
  timefmt::Time changed{};    // zero when nothing was taken
};

class SessionReader {
 public:
  virtual ~SessionReader() = default;
  virtual Result<SessionRead> ReadSession(const Context& ctx, const std::string& path, const std::string& session,
                                          std::int64_t cursor) = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // A parser for one read; null for a source that reads sessions itself.
  virtual std::unique_ptr<Parser> NewParser() const = 0;
  // Sessions whose log changed at or after `since`.
  virtual std::vector<SessionFile> Sessions(timefmt::Time since) const = 0;
  // Whether the path and session id a hook reported belong to this CLI.
  virtual bool Valid(const std::string& path, const std::string& session) const = 0;
  // The reader of a source that reads its own store (OpenCode); null otherwise.
  virtual SessionReader* Reader() { return nullptr; }
  // The folder every log of this CLI lies beneath.
  virtual const std::string& Dir() const = 0;
};

using Sources = std::map<std::string, std::shared_ptr<Source>, std::less<>>;

// The four CLIs over the user's home folder; `data_home` is XDG_DATA_HOME
// (empty: home/.local/share). An empty home gives no sources.
Sources sources(const std::string& home, const std::string& data_home);

// What a confined open found.
struct FileInfo {
  std::int64_t size = 0;
  std::int64_t mod_seconds = 0;  // whole seconds since 1970
};

// Opens `path` for reading beneath `root` (both clean and absolute, the
// path strictly below the root) with no symbolic link in any component
// below the root and without blocking; anything but a regular file is
// refused before a byte is read. The file's size and modification time
// come from the open descriptor.
Result<std::pair<fs::Fd, FileInfo>> openConfined(const std::string& root, const std::string& path);

// The complete lines of a log between two offsets, through `p`.
struct LinesRead {
  std::vector<Message> messages;
  std::int64_t position = 0;  // after the last complete line read
};
Result<LinesRead> readMessages(const std::string& root, const std::string& path, std::int64_t from, std::int64_t upto,
                               Parser& p);
// The same over an open descriptor (the caller's confined open).
LinesRead readMessagesFrom(int fd, std::int64_t from, std::int64_t upto, Parser& p);

// The cleaning of user text shared by every CLI: reminders removed,
// trimmed, machine text dropped, redacted.
std::optional<Message> typed(std::string_view text);
// Whether a Codex user text is injected context.
bool injected(std::string_view text);

// The working directory and entry point a Claude Code log started in;
// empty when the first 50 lines hold none or the log cannot be read.
struct Start {
  std::string cwd;
  std::string entrypoint;
};
Start startedIn(const std::string& root, const std::string& path);
// The session id and working directory on a Codex log's first line, when it
// is an interactive ("codex-tui") session.
struct CodexMeta {
  std::string id;
  std::string cwd;
};
std::optional<CodexMeta> codexMeta(const std::string& root, const std::string& path);

// The path with repeated separators collapsed, "." elements removed and each
// ".." removed with the element before it; no trailing separator.
std::string clean(std::string_view path);
// Whether `path` (compared as given) is the cleaned root or lies below it.
bool inside(std::string_view root, std::string_view path);

// The parsers, for the readers' own tests.
std::unique_ptr<Parser> claudeParser();
std::unique_ptr<Parser> codexParser();
std::unique_ptr<Parser> commandCodeParser();

}  // namespace morvalix::terminalmemory
