/*
 * Takes snapshots of the live SQLite database, checks them, limits how many are kept and hands the
 * daily ones to a copier for a second folder. Timer ticks come in through Step, which asks Due and
 * then calls Take; BeforeMigration calls Take directly and blocks the migration if that fails. A
 * snapshot is built under a partial name and gets its final name only after it was checked and
 * synced, so a name ending in ".db" stands for a finished file. The service mutex guards the
 * settings and is held for the whole of a snapshot, so Update, status and CopyNow wait meanwhile.
 */
#include "server/internal/backup/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs/fs.h"
#include "common/ids/ids.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/backup/handle.h"

namespace morvalix::backup {

namespace fsys = std::filesystem;

namespace {

// Rounds down to whole seconds and converts into a struct of the caller's own, which keeps
// concurrent calls from sharing a buffer.
std::tm local_tm(timefmt::Time t) {
  std::time_t s = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&s, &tm);
  return tm;
}

std::string local_date(timefmt::Time t) {
  auto tm = local_tm(t);
  // tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 0 is printed as 01.
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Zero-padded to five characters, which lets Due compare clock times as text.
std::string local_clock(timefmt::Time t) {
  auto tm = local_tm(t);
  return fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
}

// Packs eight random bytes into one integer and keeps at most ten decimal digits. Without random
// bytes the result is "0"; uniqueness therefore rests on the exclusive create in write_snapshot,
// not on this number.
std::string random_number() {
  unsigned char b[8];
  std::uint64_t n = 0;
  if (ids::random_bytes(b)) {
    for (auto c : b) n = (n << 8) | c;
  }
  return std::to_string(n % 10000000000ULL);
}

// Copies the live database into the empty file at `to` page by page with
// SQLite's online backup, in one step so that one read transaction gives one
// consistent state. VACUUM INTO would rebuild every table through SQL, and
// SQLite 3.40 refuses that for a table whose stored generated column is
// followed by a column added later (plan_notes), so no snapshot could be made.
Result<void> copy_pages(Handle& from, const std::string& to) {
  sqlite3* dst = nullptr;
  // Opened without the create flag, so the file has to exist already; write_snapshot makes it with
  // mode 0600.
  int rc = sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE, nullptr);
  auto close_dst = [&] { sqlite3_close_v2(dst); };
  if (rc != SQLITE_OK) {
    // The message belongs to the connection and must be copied before that is closed. SQLite may
    // also fail without giving a handle, and then only the code can be turned into text.
    std::string msg = dst != nullptr ? sqlite3_errmsg(dst) : sqlite3_errstr(rc);
    close_dst();
    return fail(Error(msg));
  }
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", from.raw(), "main");
  if (b == nullptr) {
    std::string msg = sqlite3_errmsg(dst);
    close_dst();
    return fail(Error(msg));
  }
  // -1 asks for all remaining pages in this one call; success is reported as SQLITE_DONE, not
  // SQLITE_OK.
  rc = sqlite3_backup_step(b, -1);
  // Has to be called after a failed step too, since it releases the backup object and the
  // destination connection.
  const int finished = sqlite3_backup_finish(b);
  std::string msg = rc == SQLITE_DONE && finished == SQLITE_OK ? std::string() : sqlite3_errmsg(dst);
  // Turns the step's success code into the result of finish, so that below SQLITE_OK alone means
  // success. A failed step keeps its own code.
  if (rc == SQLITE_DONE) rc = finished;
  // The copy carries the live file's WAL flag; a snapshot is one plain file
  // that opens without -wal and -shm companions.
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(dst, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) msg = sqlite3_errmsg(dst);
  }
  close_dst();
  if (rc != SQLITE_OK) return fail(Error(msg.empty() ? std::string(sqlite3_errstr(rc)) : msg));
  return {};
}

// Flushes a file or a directory to disk; the flags let the caller open a directory as such. The
// descriptor is closed even if the sync failed, and when both fail the errors are joined.
Result<void> sync_path(const fsys::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return fail(errno_error("open " + p.string(), errno));
  std::optional<Error> err;
  if (::fsync(fd) != 0) err = errno_error("sync " + p.string(), errno);
  if (::close(fd) != 0) {
    auto e = errno_error("close " + p.string(), errno);
    err = err ? Error::join(*err, e) : e;
  }
  if (err) return fail(*err);
  return {};
}

// Names in dir that begin with prefix and end with ".db", ascending.
std::vector<std::string> snapshot_names(const fsys::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing or unreadable directory sets ec and gives an empty list, not an error.
  for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto n = it->path().filename().string();
    // The length test stops the prefix and the ending from sharing characters. Unfinished files
    // end in ".partial" and so are never listed.
    if (n.size() >= prefix.size() + 3 && n.starts_with(prefix) && n.ends_with(".db")) out.push_back(std::move(n));
  }
  // Names hold the local time from year to minute, so text order puts the oldest first. Within one
  // minute the plain name sorts before the long one: after "-1430" comes "." in the first and a
  // digit of the seconds in the second, and "." is the smaller character.
  std::sort(out.begin(), out.end());
  return out;
}

// Any scope other than "memory" counts as "full", so an unset scope and "full" compare as equal in
// status.
std::string effective_scope(const Settings& s) { return s.scope == "memory" ? "memory" : "full"; }

std::string time_json(const std::optional<timefmt::Time>& t) {
  if (!t) return "null";
  std::string out;
  json::append_string(out, timefmt::rfc3339_nano(*t));
  return out;
}

}  // namespace

std::string MinuteName(timefmt::Time t) {
  auto tm = local_tm(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// The name for a second snapshot within one minute. The fraction is padded to nine digits: half a
// second gives .500000000 and 7 nanoseconds give .000000007, so the names still sort by time.
std::string NanoName(timefmt::Time t) {
  auto tm = local_tm(t);
  auto ns = (t - std::chrono::floor<std::chrono::seconds>(t)).count();
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:09}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ns);
}

// ---- settings ----

std::string EncodeSettings(const Settings& s) {
  // The keys must stay the same as those load reads, because this text is also what Update stores.
  json::Writer w;
  w.begin_object()
      .member("folder", s.folder)
      .member("scope", s.scope)
      .member("time", s.time)
      .member("daily", s.daily)
      .member("pre_migration", s.pre_migration)
      .end_object();
  return w.take();
}

// Accepts one or two hour digits and exactly two minute digits, and returns the padded form. For
// "3:05" the colon is at 1 and the size is 4, which fits 1 + 3, and the result is "03:05". "3:5"
// fails on its length and "24:00" on the hour limit.
Result<std::string> ParseClock(std::string_view text) {
  auto bad = [&] { return fail(Error("invalid backup time " + text::quote(text) + ": want hours:minutes")); };
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() != colon + 3) return bad();
  int h = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    if (text[i] < '0' || text[i] > '9') return bad();
    h = h * 10 + (text[i] - '0');
  }
  const char m1 = text[colon + 1], m2 = text[colon + 2];
  if (m1 < '0' || m1 > '5' || m2 < '0' || m2 > '9' || h > 23) return bad();
  return fmt::format("{:02}:{}{}", h, m1, m2);
}

// Checks a record and brings its time into the stored form. The time is changed only after the
// last check, so a refused record stays as the caller passed it.
Result<void> Validate(Settings& s) {
  if (s.scope != "" && s.scope != "full" && s.scope != "memory") return fail(ErrScopeInvalid);
  // The folder may be empty, which means no second copy is made; otherwise it must be absolute, so
  // it does not depend on the working directory.
  if (!s.folder.empty() && !s.folder.starts_with("/")) return fail(ErrLocationInvalid);
  auto clock = ParseClock(s.time);
  if (!clock) return fail(clock.error());
  if (s.daily < 1 || s.daily > 90 || s.pre_migration < 1 || s.pre_migration > 30) return fail(ErrRetentionInvalid);
  // Stored and compared as "03:00": the due test compares clock texts, and an
  // unpadded "3:00" would sort after every two-digit hour.
  s.time = *clock;
  return {};
}

std::string EncodeStatus(const Status& s) {
  std::string out = "{\"copy\":" + replica::EncodeStatus(s.copy) + ",\"settings\":" + EncodeSettings(s.settings) +
                    ",\"last_backup\":" + time_json(s.last_backup) + "}";
  return out;
}

// ---- service ----

Service::Service(fsys::path data_dir, std::string db_path, Options opts)
    : data_dir_(std::move(data_dir)),
      backups_(data_dir_ / kBackupsDir),
      db_path_(std::move(db_path)),
      opts_(std::move(opts)),
      copier_(data_dir_, opts_.clock) {
  load();
}

// Waits for the copier before the members are destroyed.
Service::~Service() { copier_.Wait(); }

namespace {

// Removes the entries of dir whose names match; only files and links.
int remove_matching(const fsys::path& dir, const std::function<bool(std::string_view)>& match) {
  std::error_code ec;
  fsys::directory_iterator it(dir, ec);
  if (ec) {
    // A directory that does not exist yet simply has no leftovers; other listing errors are
    // logged, but do not stop the start.
    if (ec != std::errc::no_such_file_or_directory) {
      log::warn("backup leftovers not listed", {{"dir", dir.string()}, {"err", ec.message()}});
    }
    return 0;
  }
  int removed = 0;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!match(name)) continue;
    std::error_code tec;
    // Looks at the entry itself and not at a link's target. A directory with a matching name is
    // left alone, and for a link only the link is removed.
    auto type = it->symlink_status(tec).type();
    if (tec || (type != fsys::file_type::regular && type != fsys::file_type::symlink)) continue;
    if (::unlink(it->path().c_str()) != 0) {
      log::warn("backup leftover not removed", {{"path", it->path().string()}, {"err", std::strerror(errno)}});
      continue;
    }
    log::info("backup leftover removed", {{"path", it->path().string()}});
    ++removed;
  }
  return removed;
}

}  // namespace

// Clears what an interrupted snapshot or copy left behind, including SQLite's companion files. It
// must run before a service works on this directory, as it cannot tell a leftover from a partial
// file still being written.
int RemoveLeftovers(const fsys::path& data_dir) {
  int removed = remove_matching(data_dir / kBackupsDir, [](std::string_view n) {
    const bool partial = n.ends_with(".partial") || n.ends_with(".partial-wal") || n.ends_with(".partial-shm") ||
                         n.ends_with(".partial-journal");
    return (n.starts_with(kDailyPrefix) || n.starts_with(kPreMigrationPrefix)) && partial;
  });
  removed += remove_matching(data_dir, [](std::string_view n) { return n.starts_with(".copy-") && n.ends_with(".db"); });
  return removed;
}

std::unique_ptr<Service> NewSQLite(const fsys::path& data_dir, const std::string& db_path, Service::Options opts) {
  RemoveLeftovers(data_dir);
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist yet, such as a database not created
  // so far. If resolving fails, the path is used as given.
  auto resolved = fsys::weakly_canonical(fsys::absolute(db_path, ec), ec);
  std::string path = ec ? db_path : resolved.string();
  return std::make_unique<Service>(data_dir, path, std::move(opts));
}

void Service::load() {
  auto text = fs::read_file(data_dir_ / kSettingsFile);
  if (!text) return;
  // A fresh all-zero record: a missing time or retention key then fails
  // validation and the defaults stay.
  Settings s{"", "", "", 0, 0};
  // Parsing and get both throw, on bad JSON and on a value of the wrong type. The values go into a
  // local record, so leaving halfway keeps the defaults whole.
  try {
    auto j = nlohmann::json::parse(*text);
    if (!j.is_object()) return;
    if (j.contains("folder")) s.folder = j.at("folder").get<std::string>();
    if (j.contains("scope")) s.scope = j.at("scope").get<std::string>();
    if (j.contains("time")) s.time = j.at("time").get<std::string>();
    if (j.contains("daily")) s.daily = j.at("daily").get<std::int64_t>();
    if (j.contains("pre_migration")) s.pre_migration = j.at("pre_migration").get<std::int64_t>();
  } catch (const std::exception&) {
    return;
  }
  // Settings are taken over as a whole or not at all; one value out of range in the file discards
  // the others too.
  if (Validate(s)) settings_ = s;
}

Settings Service::settings() {
  std::lock_guard lock(mu_);
  return settings_;
}

Result<void> Service::Update(Settings s) {
  if (auto r = Validate(s); !r) return r;
  std::lock_guard lock(mu_);
  if (auto r = fs::mkdir_all(data_dir_, 0700); !r) return r;
  // The file is written before the settings in memory change, so a failed write leaves the old
  // settings in force in both places.
  if (auto r = fs::write_file_atomic(data_dir_ / kSettingsFile, EncodeSettings(s), 0600); !r) return r;
  settings_ = std::move(s);
  return {};
}

Status Service::status() {
  std::lock_guard lock(mu_);
  Status st;
  st.copy = copier_.status();
  // The last copy is stale if it was made for another folder or scope than the one now set.
  if (st.copy.folder != settings_.folder || st.copy.scope != effective_scope(settings_)) st.copy.stale = true;
  st.settings = settings_;
  st.last_backup = last_dump("");
  return st;
}

// Finds the newest snapshot by its modification time, not by its name. Both callers hold the
// mutex.
std::optional<timefmt::Time> Service::last_dump(std::string_view prefix) {
  std::optional<timefmt::Time> newest;
  for (const auto& n : snapshot_names(backups_, prefix)) {
    struct stat st{};
    // An entry that cannot be examined is passed over, so one bad file does not hide the others.
    if (::stat((backups_ / n).c_str(), &st) != 0) continue;
    auto t = timefmt::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (!newest || t > *newest) newest = t;
  }
  return newest;
}

// Decides whether a daily snapshot should be taken now. Nothing is due during the grace period
// after the start, nor once a daily snapshot of today's local date exists.
bool Service::Due(timefmt::Time now, timefmt::Time started) {
  std::lock_guard lock(mu_);
  if (now - started < kStartGrace) return false;
  auto last = last_dump(kDailyPrefix);
  const auto today = local_date(now);
  if (last && local_date(*last) == today) return false;
  // On the day of the start a missing snapshot is made up without waiting for the set time. With a
  // time of "23:00", a start at 09:00 and a last snapshot from yesterday, this is true as soon as
  // the grace period ends; on the following days the line below waits for 23:00.
  if (today == local_date(started) && (!last || *last < started)) return true;
  return local_clock(now) >= settings_.time;
}

Result<std::string> Service::Take(const Context& ctx, bool pre, timefmt::Time at) {
  std::lock_guard lock(mu_);
  return take_locked(ctx, pre, at);
}

// Does the work of Take and expects the mutex to be held, since it reads the settings. One timeout
// covers the snapshot and the maintenance that follows.
Result<std::string> Service::take_locked(const Context& ctx, bool pre, timefmt::Time at) {
  Context bctx = ctx.with_timeout(kSnapshotTimeout);
  if (auto r = fs::mkdir_all(backups_, 0700); !r) return fail(r.error());
  const std::string_view prefix = pre ? kPreMigrationPrefix : kDailyPrefix;
  const std::int64_t keep = pre ? settings_.pre_migration : settings_.daily;
  auto path = backups_ / (std::string(prefix) + MinuteName(at) + ".db");
  std::error_code ec;
  // The final rename would replace an existing file, so a second snapshot in the same minute gets
  // the longer name.
  if (fsys::exists(path, ec)) path = backups_ / (std::string(prefix) + NanoName(at) + ".db");
  if (auto r = write_snapshot(bctx, path); !r) return fail(r.error());
  // Old snapshots go only after the new one is in place; a failed write therefore never costs an
  // older backup.
  if (auto r = prune(prefix, keep); !r) return fail(r.error());
  if (!pre) {
    // A copy that cannot start (no folder, copier busy) leaves the snapshot as it is.
    (void)copy_snapshot(bctx, path.string(), at);
    maintain(bctx);
  }
  return path.string();
}

// Builds the snapshot in a partial file beside its final place and moves it there last. Being in
// the same directory makes the rename a single step, so no reader can find a half-written ".db"
// file.
Result<void> Service::write_snapshot(const Context& ctx, const fsys::path& final_path) {
  fsys::path tmp;
  int fd = -1;
  for (int i = 0; i < 8 && fd < 0; ++i) {
    tmp = final_path.string() + "." + random_number() + ".partial";
    // The exclusive create fails on an existing file or link, so a planted name is not written
    // through. Only a name clash leads to another try, up to eight in all.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(errno_error("create " + tmp.string(), errno));
  }
  if (fd < 0) return fail(errno_error("create " + tmp.string(), EEXIST));
  // Set up only after the create has succeeded, so a failed create does not remove a file that
  // belongs to someone else. From here on each early return deletes the partial file.
  struct Remove {
    fsys::path p;
    ~Remove() { ::unlink(p.c_str()); }  // after a rename there is nothing left to remove
  } cleanup{tmp};
  // Closed before SQLite opens the same file: closing a descriptor later would drop the POSIX
  // locks this process holds on that file.
  if (::close(fd) != 0) return fail(errno_error("close " + tmp.string(), errno));

  {
    auto h = Handle::Open(ctx, db_path_, HandleMode::ReadOnly);
    if (!h) return fail(h.error().wrap("SQLite backup"));
    if (auto r = copy_pages(**h, tmp.string()); !r) return fail(r.error().wrap("SQLite backup"));
  }
  // The check reads the partial file, so a damaged copy never gets a final name and never causes
  // an older snapshot to be pruned.
  auto check = opts_.check ? opts_.check(ctx, tmp.string()) : QuickCheck(ctx, tmp.string());
  if (!check) return fail(check.error());

  // The contents must be on disk before the rename; otherwise a power loss could leave the final
  // name on an incomplete file.
  if (auto r = sync_path(tmp, O_RDONLY); !r) return r;
  // The last point at which a cancelled or timed-out context can stop the snapshot from appearing.
  if (auto e = ctx.err()) return fail(*e);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return fail(errno_error("rename " + tmp.string(), errno));
  // The new name is an entry of the directory, so it takes a sync of the directory to make the
  // rename last.
  return sync_path(final_path.parent_path(), O_RDONLY | O_DIRECTORY);
}

Result<void> Service::prune(std::string_view prefix, std::int64_t keep) {
  auto names = snapshot_names(backups_, prefix);
  // With nine names and a limit of seven the excess is 2, and the two first names, the oldest, are
  // removed. Below the limit the value is negative and the loop does not run; the signed type is
  // needed for that.
  const auto excess = static_cast<std::int64_t>(names.size()) - keep;
  for (std::int64_t i = 0; i < excess; ++i) {
    if (::unlink((backups_ / names[static_cast<std::size_t>(i)]).c_str()) != 0) {
      return fail(errno_error("remove " + names[static_cast<std::size_t>(i)], errno));
    }
  }
  return {};
}

// Needs the mutex held, as it reads the settings. The job is filled with the folder and scope that
// hold now, so a later Update does not change it.
Result<void> Service::copy_snapshot(const Context& ctx, const std::string& path, timefmt::Time at) {
  if (settings_.folder.empty()) return fail(ErrLocationRequired);
  replica::Job job{path, settings_.folder, effective_scope(settings_), at, opts_.memory,
                   opts_.check ? opts_.check : Check(QuickCheck)};
  return copier_.Start(ctx, std::move(job));
}

Result<void> Service::CopyNow(const Context& ctx) {
  std::lock_guard lock(mu_);
  auto names = snapshot_names(backups_, kDailyPrefix);
  if (names.empty()) return fail(ErrBackupRequired);
  // The names are sorted, so the last one is the newest daily snapshot; pre-migration snapshots
  // are never copied.
  return copy_snapshot(ctx, (backups_ / names.back()).string(), opts_.clock());
}

// Tries to empty the write-ahead log while no run is open. If the database cannot be opened or the
// query fails, it gives up quietly, and the next tick tries again.
void Service::maintain(const Context& ctx) {
  bool idle = false;
  {
    // The block closes this reader before the checkpoint opens its own handle.
    auto h = Handle::Open(ctx, db_path_, HandleMode::ReadOnly);
    if (!h) return;
    auto r = (*h)->Query(ctx, "SELECT NOT EXISTS(SELECT 1 FROM runs WHERE ended_at IS NULL)", {},
                         [&](const std::vector<std::string>& row) -> Result<void> {
                           // NOT EXISTS gives "1" when each run has an end time, and also when
                           // there are no runs at all.
                           idle = row.at(0) == "1";
                           return {};
                         });
    if (!r) return;
  }
  (void)Checkpoint(ctx, idle);
}

Result<bool> Service::Checkpoint(const Context& ctx, bool idle) {
  if (!idle) return false;
  auto h = Handle::Open(ctx, db_path_, HandleMode::Checkpoint);
  if (!h) return fail(h.error());
  bool done = false;
  auto r = (*h)->Query(ctx, "PRAGMA wal_checkpoint(TRUNCATE)", {}, [&](const std::vector<std::string>& row) -> Result<void> {
    done = !row.empty() && row[0] == "0";
    return {};
  });
  if (!r) return fail(r.error());
  return done;
}

// Tells whether the database has any table of its own, even an empty one; tables with SQLite's
// reserved name prefix do not count. In GLOB the underscore is a plain character, while LIKE would
// treat it as a wildcard.
Result<bool> Service::has_data(const Context& ctx) {
  auto h = Handle::Open(ctx, db_path_, HandleMode::ReadOnly);
  if (!h) return fail(h.error());
  bool any = false;
  auto r = (*h)->Query(ctx,
                       "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name NOT GLOB 'sqlite_*')", {},
                       [&](const std::vector<std::string>& row) -> Result<void> {
                         any = row.at(0) == "1";
                         return {};
                       });
  if (!r) return fail(r.error());
  return any;
}

// Must succeed before the schema is changed. If the look at the database or the snapshot fails,
// the error is marked with ErrMigrationBackup, which callers can test for, and the migration must
// not go on.
Result<void> Service::BeforeMigration(const Context& ctx) {
  auto refuse = [](const Error& e) {
    return fail(e.wrap("migration_backup_failed: refusing to migrate").also(ErrMigrationBackup));
  };
  auto any = has_data(ctx);
  if (!any) return refuse(any.error());
  if (!*any) return {};  // a new installation has nothing to keep
  auto r = Take(ctx, true, opts_.clock());
  if (!r) return refuse(r.error());
  log::info("pre-migration backup", {{"path", *r}});
  return {};
}

void Service::Run(const Context& ctx, std::stop_token stop) {
  // Read once before the loop, because Due measures the grace period and the first day from this
  // moment.
  const auto started = opts_.clock();
  while (SleepFor(ctx, stop, opts_.tick) && Step(ctx, started)) {
  }
}

// One tick: maintenance first, then a snapshot if one is due. Only a finished context ends the
// ticks. A failed backup is logged, and as long as no snapshot of today exists, the next tick
// finds it due again.
bool Service::Step(const Context& ctx, timefmt::Time started) {
  if (ctx.done()) return false;
  const auto now = opts_.clock();
  maintain(ctx);
  if (Due(now, started)) {
    if (auto r = Take(ctx, false, now); !r) log::error("daily backup failed", {{"error", r.error()}});
  }
  return true;
}

// The start time is taken once when the closure is made, so all ticks share it. The closure keeps
// a plain pointer to the service, which must therefore outlive the ticks.
std::function<void()> Service::Start(const Context& ctx, threads::Workers& ticks) {
  // A snapshot under way at the stop is finished, as the loop's own thread
  // finished it before it was joined.
  return ticks.every(opts_.tick, [this, ctx, started = opts_.clock()] { return Step(ctx, started); });
}

Result<void> QuickCheck(const Context& ctx, const std::string& path) {
  struct stat st{};
  // Turns away missing files, anything but a regular file, and files shorter than the header.
  // SQLite takes an empty file for a valid empty database, so quick_check alone would let it pass.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) < kSQLiteHeaderBytes) {
    return fail(ErrInvalidBackup);
  }
  auto h = Handle::Open(ctx, path, HandleMode::Immutable);
  if (!h) return fail(h.error().wrap("SQLite quick_check"));
  bool any = false;
  std::optional<std::string> bad;
  auto r = (*h)->Query(ctx, "PRAGMA quick_check", {}, [&](const std::vector<std::string>& row) -> Result<void> {
    any = true;
    // A healthy file gives the single row "ok", and a damaged one a row for each problem. Only the
    // first is kept for the error message.
    if (!bad && (row.empty() || row[0] != "ok")) bad = row.empty() ? "" : row[0];
    return {};
  });
  if (!r) return fail(r.error().wrap("SQLite quick_check"));
  if (bad) return fail(Error("SQLite quick_check: " + *bad));
  // No row at all counts as a failure, so silence is never taken for a good result.
  if (!any) return fail(Error("SQLite quick_check: no result"));
  return {};
}

}  // namespace morvalix::backup
