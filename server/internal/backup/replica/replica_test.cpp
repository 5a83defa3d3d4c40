#include "server/internal/backup/replica/replica.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs/fs.h"

namespace morvalix::backup::replica {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
const Context kCtx = Context::Background();

// A fresh folder for each instance, removed with its contents when the instance goes out of scope,
// so tests cannot see each other's files.
struct Dir {
  fsys::path path;
  Dir() {
    std::string tmpl = (fsys::temp_directory_path() / "replica-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in the buffer it is given, so it needs a writable
    // string of our own rather than a literal.
    path = ::mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fsys::remove_all(path, ec);
  }
};

// The result is dereferenced unchecked, so the argument must be a valid RFC 3339 time.
timefmt::Time at(const char* rfc) { return *timefmt::parse_rfc3339(rfc); }

// Returns a sorted set, so comparisons do not depend on the order in which the directory is
// listed. A prefix of "." picks out hidden files.
std::set<std::string> names(const fsys::path& dir, std::string_view prefix) {
  std::set<std::string> out;
  for (auto& e : fsys::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    if (n.starts_with(prefix)) out.insert(n);
  }
  return out;
}

void touch(const fsys::path& p, std::string_view content = "x") {
  // The temporary stream closes at the end of the statement, so the bytes are written before the
  // next line runs. An existing file is truncated and rewritten in place.
  std::ofstream(p) << content;
}

TEST(ReplicaRetention, StampAndNames) {
  EXPECT_EQ(Stamp(at("2025-03-14T03:00:00Z")), "20250314T030000.000000000Z");
  // The offset is taken off first: 03:00:00.5 at +02:00 is 01:00:00.5 in UTC. The fraction is
  // padded to nine digits, so stamps have a fixed width and sort by name in time order.
  EXPECT_EQ(Stamp(at("2025-03-14T03:00:00.5+02:00")), "20250314T010000.500000000Z");
}

TEST(ReplicaRetention, DailyRetentionKeepsNewestOfSevenDays) {
  Dir d;
  const std::string prefix = "morvalix-full-daily-";
  // Nine days, one copy a day, plus two earlier copies on the newest day.
  for (int day = 1; day <= 9; ++day) {
    touch(d.path / fmt::format("{}202503{:02}T030000.000000000Z.db", prefix, day));
  }
  // These two share 9 March with the 03:00 copy from the loop. They must go although their day is
  // kept, since a day keeps just its newest copy.
  touch(d.path / (prefix + "20250309T010000.000000000Z.db"));
  touch(d.path / (prefix + "20250309T020000.000000000Z.db"));
  touch(d.path / (prefix + "not-a-stamp.db"));                    // never deleted
  touch(d.path / "morvalix-memory-daily-20250301T030000.000000000Z.json");  // another scope
  ASSERT_TRUE(Retain(d.path, prefix, ".db", "daily"));
  std::set<std::string> want = {prefix + "not-a-stamp.db"};
  // Nine days less the seven kept leaves 3 to 9 March, each with its 03:00 copy; 1 and 2 March are
  // gone.
  for (int day = 3; day <= 9; ++day) want.insert(fmt::format("{}202503{:02}T030000.000000000Z.db", prefix, day));
  EXPECT_EQ(names(d.path, prefix), want);
  EXPECT_TRUE(fsys::exists(d.path / "morvalix-memory-daily-20250301T030000.000000000Z.json"));
}

TEST(ReplicaRetention, WeeklyRetentionKeepsFourWeeks) {
  Dir d;
  const std::string prefix = "morvalix-full-weekly-";
  // Six ISO weeks (Mondays from 2025-01-06), two copies in each.
  std::vector<std::string> newest;
  for (int w = 0; w < 6; ++w) {
    auto monday = std::chrono::sys_days(std::chrono::year(2025) / 1 / 6) + std::chrono::days(7 * w);
    auto early = timefmt::Time(monday + 1h);
    // Three days after Monday is Thursday of the same ISO week, so the pair competes for one
    // weekly place and the Thursday copy wins.
    auto late = timefmt::Time(monday + std::chrono::days(3) + 1h);
    touch(d.path / (prefix + Stamp(early) + ".db"));
    touch(d.path / (prefix + Stamp(late) + ".db"));
    newest.push_back(prefix + Stamp(late) + ".db");
  }
  ASSERT_TRUE(Retain(d.path, prefix, ".db", "weekly"));
  // The list was filled oldest first, so skipping two entries drops the weeks of 6 and 13 January.
  // The Thursdays of 23 and 30 January and 6 and 13 February remain.
  EXPECT_EQ(names(d.path, prefix), std::set<std::string>(newest.begin() + 2, newest.end()));
}

// Gives each test a data folder, a destination and a service. Members are destroyed in reverse
// order, so the service, whose destructor waits for the copy, goes before the folders it uses.
class ReplicaService : public ::testing::Test {
 protected:
  Dir local, dest;
  timefmt::Time now = at("2026-12-17T03:00:00Z");
  // The clock reads the field at each call, so a test moves time by changing now.
  std::unique_ptr<Service> svc = std::make_unique<Service>(local.path, [this] { return now; });

  // Rewrites the same snap.db each time. Call it again only after Wait, as the running copy's hard
  // link shares the file's contents.
  fsys::path snapshot(std::string_view content = "snapshot bytes") {
    auto p = local.path / "snap.db";
    touch(p, content);
    return p;
  }
  Job job(const fsys::path& src, const std::string& folder) {
    // Full scope with neither an exporter nor a check; tests set those on the returned job when
    // they need them.
    return Job{src.string(), folder, "full", now, nullptr, nullptr};
  }
};

TEST_F(ReplicaService, CopiesDailyAndWeeklyAndRecordsTheOutcome) {
  auto src = snapshot();
  ASSERT_TRUE(svc->Start(kCtx, job(src, dest.path.string())));
  svc->Wait();
  auto s = svc->status();
  EXPECT_EQ(s.error, "");
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.stale);
  EXPECT_EQ(s.folder, dest.path.string());
  EXPECT_EQ(s.scope, "full");
  auto daily = dest.path / "morvalix-full-daily-20261217T030000.000000000Z.db";
  auto weekly = dest.path / "morvalix-full-weekly-20261217T030000.000000000Z.db";
  EXPECT_EQ(*fs::read_file(daily), "snapshot bytes");
  EXPECT_EQ(*fs::read_file(weekly), "snapshot bytes");
  // No partial file or hard link is left behind.
  EXPECT_THAT(names(dest.path, "."), ::testing::IsEmpty());
  EXPECT_THAT(names(local.path, ".copy-"), ::testing::IsEmpty());

  // The state survives a restart; eight days later it reads stale.
  svc.reset();
  auto text = fs::read_file(local.path / kStateFile);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::HasSubstr(R"("running":false,"stale":false)"));
  // Eight days are 691200 seconds, past the 604800 of kStaleAfter.
  now += std::chrono::days(8);
  Service again(local.path, [this] { return now; });
  EXPECT_TRUE(again.status().stale);
  EXPECT_EQ(again.status().folder, dest.path.string());
}

// The new data folder has no state file, so there is no last copy to measure an age from.
TEST_F(ReplicaService, NeverCopiedIsStale) { EXPECT_TRUE(svc->status().stale); }

TEST_F(ReplicaService, MissingOrFileDestinationIsUnavailable) {
  touch(dest.path / "a-file");
  for (auto folder : {(dest.path / "missing").string(), (dest.path / "a-file").string()}) {
    ASSERT_TRUE(svc->Start(kCtx, job(snapshot(), folder)));
    svc->Wait();
    EXPECT_EQ(svc->status().error, "backup_location_unavailable") << folder;
    // Neither attempt succeeded, so no copy time may be recorded.
    EXPECT_FALSE(svc->status().last_copy);
  }
}

TEST_F(ReplicaService, FailedCheckIsACopyFailure) {
  auto j = job(snapshot(), dest.path.string());
  j.Check = [](const Context&, const std::string&) -> Result<void> { return fail(Error("quick_check: bad")); };
  ASSERT_TRUE(svc->Start(kCtx, j));
  svc->Wait();
  EXPECT_EQ(svc->status().error, "backup_copy_failed");
  // The check comes before the destination is written, so a bad snapshot leaves no copy there.
  EXPECT_THAT(names(dest.path, "morvalix-"), ::testing::IsEmpty());
}

TEST_F(ReplicaService, OneCopyAtATimeAndDeletedSourceStillCopiesWhole) {
  std::mutex gate;
  // Held by the test thread, this keeps the first copy inside its check, so the second Start is
  // certain to find it running.
  gate.lock();
  auto src = snapshot(std::string(1 << 20, 'z'));
  auto j = job(src, dest.path.string());
  // The check blocks the first copy until the source has been deleted.
  j.Check = [&](const Context&, const std::string&) -> Result<void> {
    std::lock_guard g(gate);
    return {};
  };
  ASSERT_TRUE(svc->Start(kCtx, j));
  auto busy = svc->Start(kCtx, job(src, dest.path.string()));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(ErrBusy));
  EXPECT_EQ(busy.error().message(), "backup_copy_busy");
  fsys::remove(src);  // pruning removes the snapshot meanwhile
  gate.unlock();
  svc->Wait();
  EXPECT_EQ(svc->status().error, "");
  auto copied = fs::read_file(dest.path / "morvalix-full-daily-20261217T030000.000000000Z.db");
  ASSERT_TRUE(copied);
  // All 1048576 bytes arrive although the source name is gone, because the hard link made by Start
  // still holds the data.
  EXPECT_EQ(copied->size(), 1u << 20);
}

TEST_F(ReplicaService, MemoryScopeWritesTheArchive) {
  auto j = job(snapshot(), dest.path.string());
  j.Scope = "memory";
  ASSERT_TRUE(svc->Start(kCtx, j));
  svc->Wait();
  EXPECT_EQ(svc->status().error, "backup_copy_failed");  // no exporter given

  // The same job is used again, now with an exporter. Its success must also clear the error left
  // by the failed copy.
  j.Memory = [](const Context&, const std::string&) -> Result<std::string> { return std::string(R"({"m":1})"); };
  ASSERT_TRUE(svc->Start(kCtx, j));
  svc->Wait();
  EXPECT_EQ(svc->status().error, "");
  EXPECT_EQ(*fs::read_file(dest.path / "morvalix-memory-weekly-20261217T030000.000000000Z.json"), R"({"m":1})");
}

}  // namespace
}  // namespace morvalix::backup::replica
