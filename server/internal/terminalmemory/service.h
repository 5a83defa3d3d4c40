// Terminal transcript capture: the session logs of the coding CLIs run in
// the desktop's terminals become project memory and searchable history. A
// session is followed once a hook reports it (Notify) or discovery finds a
// recent log whose working directory lies in a project; its new lines are
// read from the stored cursor, cut into capture windows, and each window is
// written in one transaction as history rows plus a durable "terminal"
// capture job whose turns then go to the capture model. Jobs whose task did
// not finish are taken up again by the same loop.
//
// One background loop (Run) does every read, capture and extraction, one at
// a time. Notify runs on request threads: it touches only the store and the
// schedule. mu_ guards due_ alone and is never held across a store call;
// wake_mu_ guards the one pending wake signal. The capture service reports a
// task's end from its own thread through a one-slot hand-over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/memory/suggest/suggester.h"
#include "server/internal/store/capturerecovery/store.h"
#include "server/internal/store/team_types.h"
#include "server/internal/store/settings_types.h"
#include "server/internal/store/terminal_types.h"
#include "server/internal/terminalmemory/readers.h"
#include "server/internal/terminalmemory/windows.h"

namespace morvalix::terminalmemory {

inline constexpr Sentinel ErrTranscript{"terminal_transcript_invalid"};

inline constexpr auto kTick = std::chrono::seconds(30);
inline constexpr auto kDiscovery = std::chrono::seconds(600);
inline constexpr auto kLookBack = std::chrono::hours(72);
// The read delay after a hook event, the quiet time after which a session
// counts as settled, and the retry after a deferred or failed send.
inline constexpr auto kSettle = std::chrono::seconds(60);
// An unsettled session is sent only once its windows hold this many bytes.
inline constexpr std::size_t kLeastUnsettled = 6000;
inline constexpr std::size_t kWindowsPerRead = 3;
inline constexpr std::int64_t kJobsPerPass = 3;
inline constexpr std::int64_t kDailyLimit = 80;
inline constexpr auto kTaskWait = std::chrono::seconds(480);

// A hook event of a CLI in a desktop terminal.
struct Note {
  std::string project_id;
  std::string cli;
  std::string session_id;
  std::string path;
  std::string event;
};

// The records the service reads and writes.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<store::MemorySettings> MemorySettings(const Context& ctx) = 0;
  virtual Result<std::vector<store::Project>> Projects(const Context& ctx) = 0;
  virtual Result<std::vector<store::TerminalTranscript>> Transcripts(const Context& ctx) = 0;
  virtual Result<void> Track(const Context& ctx, const store::TerminalTranscript& t) = 0;
  virtual Result<void> Advance(const Context& ctx, const std::string& session_id, std::int64_t cursor) = 0;
  virtual Result<void> Reset(const Context& ctx, const std::string& session_id) = 0;
  virtual Result<void> Capture(const Context& ctx, const store::TerminalCapture& c) = 0;
  virtual store::capturerecovery::Store& Recovery() = 0;
};

class Suggester {
 public:
  virtual ~Suggester() = default;
  virtual Result<void> SuggestWindow(const Context& ctx, memory::suggest::Window w) = 0;
};

struct Options {
  Store* store = nullptr;
  Suggester* suggest = nullptr;
  std::function<timefmt::Time()> now = timefmt::now;
  // The user's home folder and XDG_DATA_HOME; an empty home leaves the
  // service without sources, so every hook is refused.
  std::string home;
  std::string data_home;
  std::chrono::steady_clock::duration tick = kTick;
  std::chrono::seconds discovery = kDiscovery;
  std::chrono::seconds settle = kSettle;
  std::chrono::steady_clock::duration task_wait = kTaskWait;
};

class Service {
 public:
  explicit Service(Options o);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Follows the session a hook reported and schedules its read (at once for
  // "SessionEnd" and "PreCompact"). ErrTranscript for an unknown CLI, a path
  // or session id the CLI refuses, or a log that is a link or not a regular
  // file; the store's error as it is.
  Result<void> Notify(const Context& ctx, const Note& n);
  // The loop, until ctx ends: discovery and sweep every discovery period,
  // then the due reads and job recovery, after every wake or tick.
  void Run(const Context& ctx);
  // One pass of the loop (exposed for tests).
  void Pass(const Context& ctx);
  // Whether a read of the session is due (for tests).
  bool Due(const std::string& session_id) const;

 private:
  void schedule(const std::string& session_id, timefmt::Time at);
  void discover(const Context& ctx);
  void sweep(const Context& ctx);
  void runDue(const Context& ctx);
  void read(const Context& ctx, const store::TerminalTranscript& t);
  struct Loaded {
    std::vector<Message> messages;
    std::int64_t from = 0;  // where the read began: 0 when the log shrank below the cursor
    std::int64_t end = 0;
    timefmt::Time changed{};
  };
  Result<Loaded> load(const Context& ctx, Source& src, const store::TerminalTranscript& t);
  Result<FileInfo> stat(const store::TerminalTranscript& t) const;
  Result<void> archiveOld(const Context& ctx, const std::vector<Message>& messages,
                          const store::TerminalTranscript& t);
  void send(const Context& ctx, const std::vector<Window>& windows, store::TerminalTranscript t);
  void recover(const Context& ctx);
  void extract(const Context& ctx, const store::MemoryCapture& job);
  bool wait(const Context& ctx, std::chrono::steady_clock::time_point until);

  Options opts_;
  Sources sources_;
  timefmt::Time lastDiscovery_{};
  mutable std::mutex mu_;
  std::map<std::string, timefmt::Time> due_;
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool woken_ = false;
};

// The loop's periods (shortened by development tests).
struct Periods {
  std::chrono::steady_clock::duration tick = kTick;
  std::chrono::seconds discovery = kDiscovery;
  std::chrono::seconds settle = kSettle;
};

// The service over a store and a capture service, for the user's home
// folder as the environment names it (HOME, XDG_DATA_HOME).
std::unique_ptr<Service> New(Store& store, Suggester& suggest, Periods periods = {});

// The capture job of one window.
store::MemoryCapture captureJob(const Window& w, const store::TerminalTranscript& t);
// The first project (drafts and folderless ones excluded, in the list's
// order) whose folder holds the working directory.
const store::Project* projectOf(const std::vector<store::Project>& projects, const std::string& cwd);

}  // namespace morvalix::terminalmemory
