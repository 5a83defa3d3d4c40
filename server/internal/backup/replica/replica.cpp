/*
 * Copies a database snapshot into a backup folder on a background thread and remembers the outcome
 * in a small JSON file. Start pins the snapshot with a hard link and launches run, which calls
 * CopyJob on that link. CopyJob writes one daily and one weekly file and lets Retain thin out each
 * series. status_ and worker_ are guarded by mu_, and the long copy runs without that lock. Files
 * appear under their final name only through atomic_write, so a reader never meets a half-written
 * one.
 */
#include "server/internal/backup/replica/replica.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/fs/fs.h"
#include "common/ids/ids.h"
#include "common/json/json.h"
#include "common/log/log.h"

namespace morvalix::backup::replica {

namespace fsys = std::filesystem;

namespace {

// Gives up to ten decimal digits for temporary names. Uniqueness is not assumed: both callers
// create the name exclusively and draw again when it exists.
std::string random_number() {
  unsigned char b[8];
  std::uint64_t n = 0;
  if (ids::random_bytes(b)) {
    for (auto c : b) n = (n << 8) | c;
  } else {
    n = std::random_device{}();
  }
  return std::to_string(n % 10000000000ULL);
}

// Codes meaning that the folder is missing or not accessible; run uses them to choose between the
// two failure messages.
bool location_errno(int code) { return code == ENOENT || code == ENOTDIR || code == EACCES || code == EPERM; }

// Takes over fd and closes it even when the flush fails, so the descriptor does not leak; two
// failures are joined into one error.
Result<void> sync_close(int fd) {
  std::optional<Error> err;
  if (::fsync(fd) != 0) err = errno_error("sync", errno);
  if (::close(fd) != 0) {
    auto e = errno_error("close", errno);
    err = err ? Error::join(*err, e) : e;
  }
  if (err) return fail(*err);
  return {};
}

// Writes the bytes (or the source file's content) beside `path` and renames
// it into place; the folder is flushed after the rename.
Result<void> atomic_write(const Context& ctx, const fsys::path& path, const std::string* bytes,
                          const std::string& source) {
  const auto dir = path.parent_path();
  fsys::path tmp;
  int fd = -1;
  for (int i = 0; i < 8 && fd < 0; ++i) {
    // The temporary file sits in the target's folder because rename works only within one file
    // system. Its leading dot and ".partial" ending keep it from matching the names Retain prunes.
    tmp = dir / (".morvalix-" + random_number() + ".partial");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name collision is worth another draw; other errors, such as a full disk, end the
    // attempt.
    if (fd < 0 && errno != EEXIST) return fail(errno_error("create " + tmp.string(), errno));
  }
  if (fd < 0) return fail(errno_error("create " + tmp.string(), EEXIST));
  // Deletes the temporary file on every return until the rename has succeeded and `keep` is set.
  struct Remove {
    fsys::path p;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(p.c_str());
    }
  } cleanup{tmp};

  std::optional<Error> err;
  auto add = [&](Error e) { err = err ? Error::join(*err, e) : std::move(e); };
  auto write_all = [&](const char* p, std::size_t n) -> bool {
    // write may accept fewer bytes than offered, so the loop goes on from where it stopped: if 400
    // of 1000 are taken, the next call offers 600. An interrupted call is repeated.
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        add(errno_error("write " + tmp.string(), errno));
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  if (bytes != nullptr) {
    if (auto e = ctx.err()) {
      add(*e);
    } else {
      write_all(bytes->data(), bytes->size());
    }
  } else {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      add(errno_error("open " + source, errno));
    } else {
      std::vector<char> buf(1 << 20);
      for (;;) {
        // The context is checked before every read, so the 300 s bound ends a slow copy.
        if (auto e = ctx.err()) {
          add(*e);
          break;
        }
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          add(errno_error("read " + source, errno));
          break;
        }
        // Zero bytes read means the end of the source. A failed write also ends the loop, having
        // already put its error in err.
        if (n == 0 || !write_all(buf.data(), static_cast<std::size_t>(n))) break;
      }
      ::close(in);
    }
  }
  // Flushing before the rename keeps a crash from leaving the final name on incomplete data. After
  // an error the flush is skipped, as the file is about to be deleted, but the descriptor is still
  // closed.
  if (!err && ::fsync(fd) != 0) add(errno_error("sync " + tmp.string(), errno));
  if (::close(fd) != 0) add(errno_error("close " + tmp.string(), errno));
  // A last look at the context, so that a copy whose time ran out during the final write or flush
  // is not published.
  if (auto e = ctx.err(); e && !err) add(*e);
  if (err) return fail(*err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_error("rename " + path.string(), errno));
  cleanup.keep = true;
  // The rename itself is durable only once the folder is flushed. An error from here on is
  // returned although the new file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(errno_error("open " + dir.string(), errno));
  return sync_close(dfd);
}

std::optional<timefmt::Time> parse_stamp(std::string_view s) {
  // YYYYMMDDTHHMMSS.nnnnnnnnnZ
  if (s.size() != 26 || s[8] != 'T' || s[15] != '.' || s[25] != 'Z') return std::nullopt;
  // Accepts plain digits only, so signs and spaces are rejected. Nine digits are the most asked
  // for, and 999999999 fits in an int.
  auto digits = [&](std::size_t from, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se, ns;
  if (!digits(0, 4, y) || !digits(4, 2, mo) || !digits(6, 2, d) || !digits(9, 2, h) || !digits(11, 2, mi) ||
      !digits(13, 2, se) || !digits(16, 9, ns)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // ok() refuses days such as 30 February. Second 60 is let through, and the sum below carries it
  // over: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se) +
           std::chrono::nanoseconds(ns);
  return timefmt::Time(t);
}

// UTC keeps file names and the grouping into days and weeks independent of the server's time zone.
std::tm utc_tm(timefmt::Time t) {
  std::time_t s = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  return tm;
}

std::string time_text(timefmt::Time t) { return timefmt::rfc3339_nano(t); }

}  // namespace

// Each field is padded to a fixed width, so sorting names as text sorts them by time, which Retain
// relies on. Five milliseconds past 07:05:02 ends in "T070502.005000000Z".
std::string Stamp(timefmt::Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ns = (t - secs).count();
  std::tm tm = utc_tm(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ns);
}

std::string EncodeStatus(const Status& s) {
  json::Writer w;
  w.begin_object();
  w.key("last_copy");
  if (s.last_copy) {
    w.string(time_text(*s.last_copy));
  } else {
    w.null();
  }
  w.member("folder", s.folder).member("scope", s.scope);
  if (!s.error.empty()) w.member("error", s.error);
  w.member("running", s.running).member("stale", s.stale);
  w.end_object();
  return w.take();
}

// Missing keys fall back to defaults, while a value of the wrong type throws and comes back as an
// error. "stale" is not read, because status() works it out from the clock.
Result<Status> DecodeStatus(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return fail(Error("copy state: not an object"));
    Status s;
    if (auto it = j.find("last_copy"); it != j.end() && !it->is_null()) {
      auto t = timefmt::parse_rfc3339(it->get<std::string>());
      if (!t) return fail(t.error());
      s.last_copy = *t;
    }
    s.folder = j.value("folder", "");
    s.scope = j.value("scope", "");
    s.error = j.value("error", "");
    s.running = j.value("running", false);
    return s;
  } catch (const std::exception& e) {
    return fail(Error(std::string("copy state: ") + e.what()));
  }
}

Service::Service(fsys::path local, Clock clock) : local_(std::move(local)), clock_(std::move(clock)) {
  // A missing or undecodable state file is not an error: the service starts with an empty status.
  if (auto text = fs::read_file(local_ / kStateFile)) {
    if (auto s = DecodeStatus(*text)) status_ = *s;
  }
  // A copy that was running when the server stopped is not resumed.
  status_.running = false;
  status_.stale = false;
}

// The worker uses this object, so it has to be joined before the members go away.
Service::~Service() { Wait(); }

// The thread is moved out under the lock but joined outside it: run takes mu_ before it finishes,
// so joining with mu_ held would deadlock.
void Service::Wait() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(worker_);
  }
  if (t.joinable()) t.join();
}

Status Service::status() const {
  std::lock_guard lock(mu_);
  Status s = status_;
  // The age counts from the copied job's At, not from the moment the copy finished. With no copy
  // yet the status is stale.
  s.stale = !s.last_copy || clock_() - *s.last_copy > kStaleAfter;
  return s;
}

// Returns once the link exists and the worker is started; the outcome of the copy shows up later
// in status(). One copy runs at a time, and a second call meanwhile gets ErrBusy.
Result<void> Service::Start(const Context& ctx, Job job) {
  std::unique_lock lock(mu_);
  if (status_.running) return fail(ErrBusy);
  // The hard link keeps the snapshot's data alive even when pruning deletes
  // the snapshot while the copy runs.
  fsys::path link;
  int rc = -1;
  int err = 0;
  for (int i = 0; i < 8; ++i) {
    // A hard link cannot cross file systems, so the snapshot must be on the same one as local_.
    link = local_ / (".copy-" + random_number() + ".db");
    do {
      rc = ::link(job.Source.c_str(), link.c_str());
    } while (rc != 0 && errno == EINTR);
    err = errno;
    if (rc == 0 || err != EEXIST) break;
  }
  if (rc != 0) {
    status_.error = std::string(kCopyFailed);
    return fail(errno_error("link " + job.Source, err));
  }
  status_.running = true;
  status_.error.clear();
  // The old thread is moved out first, since assigning over a joinable std::thread terminates the
  // program. With `running` false it has left its locked section, so the join below is short.
  std::thread previous = std::move(worker_);
  // The copy keeps the caller's values but not its cancellation.
  worker_ = std::thread([this, job = std::move(job), l = link.string()]() mutable { run(Context(), std::move(job), l); });
  lock.unlock();
  (void)ctx;
  if (previous.joinable()) previous.join();
  return {};
}

void Service::run(Context ctx, Job job, std::string link) {
  Context bounded = ctx.with_timeout(kCopyTimeout);
  const std::string source = job.Source;
  // From here the check, the export and the copy read the link; the original path is kept only for
  // the log.
  job.Source = link;
  auto r = CopyJob(bounded, job);
  std::optional<Error> err;
  if (!r) err = r.error();
  // The link goes whatever the outcome, or it would hold the snapshot's disk space after pruning.
  // If only this removal fails, the status reports a failed copy and last_copy stays as it was.
  if (::unlink(link.c_str()) != 0) {
    auto e = errno_error("remove " + link, errno);
    err = err ? Error::join(*err, e) : e;
  }
  std::lock_guard lock(mu_);
  status_.running = false;
  if (!r) {
    // last_copy, folder and scope are left alone on failure, so they still describe the last good
    // copy.
    status_.error = std::string(location_errno(r.error().code()) ? kLocationUnavailable : kCopyFailed);
    log::warn("backup copy failed", {{"source", source}, {"err", *err}});
  } else if (err) {
    status_.error = std::string(kCopyFailed);
  } else {
    status_.error.clear();
    status_.last_copy = job.At;
    status_.folder = job.Folder;
    status_.scope = job.Scope;
  }
  Status stored = status_;
  stored.stale = false;
  const std::string encoded = EncodeStatus(stored);
  // Written with mu_ held, so a new Start waits until this result has been stored. A failure here
  // is recorded only in memory.
  if (auto w = atomic_write(bounded, local_ / kStateFile, &encoded, ""); !w) {
    status_.error = std::string(kStateFailed);
  }
}

Result<void> CopyJob(const Context& ctx, const Job& job) {
  if (job.Check) {
    if (auto r = job.Check(ctx, job.Source); !r) return r;
  }
  struct stat st{};
  if (::stat(job.Folder.c_str(), &st) != 0) return fail(errno_error("backup folder " + job.Folder, errno));
  // Reported as ENOENT so that location_errno treats a non-folder like a missing one. The folder
  // is not created here.
  if (!S_ISDIR(st.st_mode)) return fail(errno_error("backup folder " + job.Folder, ENOENT));

  std::string ext = ".db";
  std::optional<std::string> bytes;
  // The memory scope exports JSON once and writes the same bytes to both files; other scopes copy
  // the snapshot file itself.
  if (job.Scope == "memory") {
    if (!job.Memory) return fail(Error(std::string(kMemoryUnavailable)));
    auto b = job.Memory(ctx, job.Source);
    if (!b) return fail(b.error());
    bytes = std::move(*b);
    ext = ".json";
  }
  for (std::string_view period : {"daily", "weekly"}) {
    auto prefix = fmt::format("morvalix-{}-{}-", job.Scope, period);
    auto path = fsys::path(job.Folder) / (prefix + Stamp(job.At) + ext);
    if (auto r = atomic_write(ctx, path, bytes ? &*bytes : nullptr, job.Source); !r) return r;
    // Pruning follows a successful write, so a failed copy deletes nothing from its series.
    if (auto r = Retain(job.Folder, prefix, ext, period); !r) return r;
  }
  return {};
}

Result<void> Retain(const fsys::path& folder, std::string_view prefix, std::string_view ext, std::string_view period) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fsys::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto name = it->path().filename().string();
    // The strict comparison leaves at least one character for the stamp and keeps the length
    // computed below from wrapping around.
    if (name.size() > prefix.size() + ext.size() && name.starts_with(prefix) && name.ends_with(ext)) {
      names.push_back(std::move(name));
    }
  }
  // A listing that broke off returns before anything is deleted.
  if (ec) return fail(Error(ec.message()).with_code(ec.value()).wrap("list " + folder.string()));
  // Sorting through reverse iterators puts the newest name first, so the first file met in a group
  // is the one to keep.
  std::sort(names.rbegin(), names.rend());
  const std::size_t keep = period == "weekly" ? kKeepWeekly : kKeepDaily;
  std::set<std::string> seen;
  for (const auto& name : names) {
    auto stamp = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - ext.size());
    auto t = parse_stamp(stamp);
    if (!t) continue;  // not one of ours: never deleted
    std::tm tm = utc_tm(*t);
    char group[16];
    if (period == "weekly") {
      // ISO year and ISO week go together: Monday 31 December belongs to week 01 of the next ISO
      // year, and the calendar year would split that week in two.
      std::strftime(group, sizeof group, "%G-%V", &tm);
    } else {
      std::strftime(group, sizeof group, "%Y%m%d", &tm);
    }
    // Keeps the newest file of each of the latest `keep` groups. If keep were 2, files from
    // Wednesday 18:00, Wednesday 09:00, Tuesday and Monday would leave Wednesday 18:00 and
    // Tuesday: the second is a repeat, and the last finds two groups already seen. Days without a
    // copy use up no place.
    if (seen.contains(group) || seen.size() >= keep) {
      if (::unlink((folder / name).c_str()) != 0) return fail(errno_error("remove " + name, errno));
      continue;
    }
    seen.insert(group);
  }
  return {};
}

}  // namespace morvalix::backup::replica
