// The backup service: point-in-time snapshots of the server's SQLite file in
// <data>/backups (a daily one on a schedule, one before pending migrations,
// and on demand), the backup settings in backup-settings.json, the status of
// backups and replica copies, and a WAL checkpoint on every tick of its loop
// while no run is open. After each daily or on-demand snapshot the new file
// goes to the replica copier.
//
// mu_ serialises Take, Due, CopyNow, Update and Status; Take holds it through
// VACUUM INTO and the verification. The space reclaimer only tries it
// (TryLock) and skips its tick while it is held. The service never uses the
// server's pool: every step opens its own short-lived handle.
//
// Threads: the loop ticks on a thread of the shared pool (Start); the other operations
// are called from start-up and the backup routes on the blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/threads/workers.h"
#include "common/time/time.h"
#include "server/internal/backup/replica/replica.h"

namespace morvalix::backup {

using morvalix::Context;

inline constexpr Sentinel ErrLocationRequired{"backup_location_required"};
inline constexpr Sentinel ErrBackupRequired{"backup_required"};
inline constexpr Sentinel ErrScopeInvalid{"backup_scope_invalid"};
inline constexpr Sentinel ErrLocationInvalid{"backup_location_invalid"};
inline constexpr Sentinel ErrRetentionInvalid{"backup_retention_invalid"};
inline constexpr Sentinel ErrMigrationBackup{"migration_backup_failed"};
inline constexpr Sentinel ErrInvalidBackup{"invalid SQLite backup: missing database header"};

inline constexpr std::string_view kSettingsFile = "backup-settings.json";
inline constexpr std::string_view kBackupsDir = "backups";
inline constexpr std::string_view kDailyPrefix = "morvalix-";
inline constexpr std::string_view kPreMigrationPrefix = "pre-migration-";

inline constexpr auto kSnapshotTimeout = std::chrono::seconds(300);
inline constexpr auto kTick = std::chrono::seconds(60);
// A server started on a day without a snapshot takes one this long after its loop began.
inline constexpr auto kStartGrace = std::chrono::seconds(300);
inline constexpr std::uintmax_t kSQLiteHeaderBytes = 100;

struct Settings {
  std::string folder;
  std::string scope;
  std::string time = "03:00";
  std::int64_t daily = 7;
  std::int64_t pre_migration = 3;
  bool operator==(const Settings&) const = default;
};

std::string EncodeSettings(const Settings& s);
// Checks a settings record and writes its time in the two-digit form
// ("3:00" becomes "03:00"), because the due test compares times as text.
Result<void> Validate(Settings& s);
// Parses "H:MM" or "HH:MM" (hour 0-23, minute 00-59) into "HH:MM".
Result<std::string> ParseClock(std::string_view text);

struct Status {
  replica::Status copy;
  Settings settings;
  std::optional<timefmt::Time> last_backup;
};

std::string EncodeStatus(const Status& s);

class Service {
 public:
  using Clock = std::function<timefmt::Time()>;
  // A memory archive of the snapshot at a path, as JSON bytes (the memory export).
  using MemoryExport = std::function<Result<std::string>(const Context&, const std::string& snapshot)>;
  using Check = std::function<Result<void>(const Context&, const std::string& path)>;

  struct Options {
    Clock clock = timefmt::now;
    MemoryExport memory;  // unset: memory-scope copies fail with backup_memory_unavailable
    Check check;          // unset: QuickCheck (tests replace it)
    std::chrono::nanoseconds tick = kTick;
  };

  Service(std::filesystem::path data_dir, std::string db_path, Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The pre-migration hook: a snapshot when the database holds tables of its own.
  Result<void> BeforeMigration(const Context& ctx);
  // Writes a snapshot named by `at` (local time) and returns its path.
  Result<std::string> Take(const Context& ctx, bool pre, timefmt::Time at);
  bool Due(timefmt::Time now, timefmt::Time started);
  Result<void> CopyNow(const Context& ctx);
  // One tick of the loop started at `started`: false once ctx has ended.
  bool Step(const Context& ctx, timefmt::Time started);
  Result<void> Update(Settings s);
  Status status();
  // PRAGMA wal_checkpoint(TRUNCATE) when idle; true when it ran and was not busy.
  Result<bool> Checkpoint(const Context& ctx, bool idle);

  // The daily loop: every tick a checkpoint, then a snapshot when due. Runs
  // until ctx ends or the token is stopped.
  void Run(const Context& ctx, std::stop_token stop);
  // Runs the loop's ticks on `ticks` instead of a thread of its own; the
  // returned function stops it and waits for a tick under way.
  std::function<void()> Start(const Context& ctx, threads::Workers& ticks);

  // Without waiting: the reclaimer's way in. Empty when a snapshot, copy
  // start, settings change or status read holds the lock.
  std::unique_lock<std::mutex> TryLock() { return std::unique_lock<std::mutex>(mu_, std::try_to_lock); }

  const std::filesystem::path& backups_dir() const { return backups_; }
  Settings settings();
  replica::Service& copier() { return copier_; }

 private:
  Result<std::string> take_locked(const Context& ctx, bool pre, timefmt::Time at);
  Result<void> write_snapshot(const Context& ctx, const std::filesystem::path& final_path);
  Result<void> prune(std::string_view prefix, std::int64_t keep);
  std::optional<timefmt::Time> last_dump(std::string_view pattern_prefix);
  Result<void> copy_snapshot(const Context& ctx, const std::string& path, timefmt::Time at);
  void maintain(const Context& ctx);
  Result<bool> has_data(const Context& ctx);
  void load();

  std::mutex mu_;
  std::filesystem::path data_dir_;
  std::filesystem::path backups_;
  Settings settings_;
  std::string db_path_;
  Options opts_;
  replica::Service copier_;
};

// Removes what a crash can leave behind: half-written snapshots
// ("*.partial" in backups) and the copier's hard links (".copy-*.db" in the
// data directory). Such a link would keep a pruned snapshot's data on disk
// for good. Only regular files (or links) of those names are touched; a
// failure is logged and the rest go on. Returns how many were removed.
int RemoveLeftovers(const std::filesystem::path& data_dir);

// Makes the service for the data directory and the database path (symlinks
// resolved), with its settings loaded from backup-settings.json. It is made
// once at start-up, before any snapshot or copy can run, so it first removes
// the leftovers of a crash (RemoveLeftovers).
std::unique_ptr<Service> NewSQLite(const std::filesystem::path& data_dir, const std::string& db_path,
                                   Service::Options opts = {});

// The file at path is a regular file with an SQLite header and passes
// PRAGMA quick_check.
Result<void> QuickCheck(const Context& ctx, const std::string& path);

// The local time forms of snapshot names: YYYYMMDD-HHMM and YYYYMMDD-HHMMSS.nnnnnnnnn.
std::string MinuteName(timefmt::Time t);
std::string NanoName(timefmt::Time t);

}  // namespace morvalix::backup
