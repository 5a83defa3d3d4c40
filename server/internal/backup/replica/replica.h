// Replica copies: a finished snapshot is copied, in the background, into the
// folder the user chose for backups, as a daily and a weekly file; per scope
// and period the newest copy of each of the 7 most recent days and of each of
// the 4 most recent ISO weeks survive. The outcome of the last copy is kept
// in backup-copy-state.json in the instance data directory.
//
// One copy runs at a time. mu_ guards status_ and the copy thread's handle;
// it is never held while a copy runs, so Status never waits for a copy. The
// copy runs on a thread of its own, detached from the caller's cancellation
// and bounded by kCopyTimeout; the destructor waits for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"

namespace morvalix::backup::replica {

using morvalix::Context;

inline constexpr Sentinel ErrBusy{"backup_copy_busy"};
inline constexpr std::string_view kLocationUnavailable = "backup_location_unavailable";
inline constexpr std::string_view kCopyFailed = "backup_copy_failed";
inline constexpr std::string_view kStateFailed = "backup_copy_state_failed";
inline constexpr std::string_view kMemoryUnavailable = "backup_memory_unavailable";
inline constexpr std::string_view kStateFile = "backup-copy-state.json";

inline constexpr auto kCopyTimeout = std::chrono::seconds(300);
inline constexpr auto kStaleAfter = std::chrono::seconds(604800);
inline constexpr int kKeepDaily = 7;
inline constexpr int kKeepWeekly = 4;

struct Status {
  std::optional<timefmt::Time> last_copy;
  std::string folder;
  std::string scope;
  std::string error;  // left out of the JSON when empty
  bool running = false;
  bool stale = false;  // computed when read; stored as false
};

std::string EncodeStatus(const Status& s);
Result<Status> DecodeStatus(std::string_view text);

struct Job {
  std::string Source;
  std::string Folder;
  std::string Scope;  // "full" or "memory"
  timefmt::Time At;
  std::function<Result<std::string>(const Context&, const std::string& path)> Memory;
  std::function<Result<void>(const Context&, const std::string& path)> Check;
};

class Service {
 public:
  using Clock = std::function<timefmt::Time()>;
  // Reads the state file of `local` when it can (errors ignored); running reads false.
  explicit Service(std::filesystem::path local, Clock clock = timefmt::now);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts a copy and returns at once: ErrBusy while one runs, or the error
  // of making the hard link that keeps the source alive.
  Result<void> Start(const Context& ctx, Job job);
  Status status() const;
  // Waits until no copy runs (tests and shutdown).
  void Wait();

 private:
  void run(Context ctx, Job job, std::string link);

  mutable std::mutex mu_;
  std::filesystem::path local_;
  Status status_;
  Clock clock_;
  std::thread worker_;
};

// The copy itself (exposed for tests): check, destination, write, retain.
Result<void> CopyJob(const Context& ctx, const Job& job);
// Applies the retention rule to one prefix, extension and period.
Result<void> Retain(const std::filesystem::path& folder, std::string_view prefix, std::string_view ext,
                    std::string_view period);
// The copy file name stamp: 20250314T030000.000000000Z.
std::string Stamp(timefmt::Time t);

}  // namespace morvalix::backup::replica
