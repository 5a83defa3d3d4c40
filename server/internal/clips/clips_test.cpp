/*
 * Checks the image limits, the export folder's name and the clip service, using a test database
 * and real files. The inspection tests feed whole, damaged and header-only images and compare
 * which sentinel comes back. The service tests share a fixture that keeps the clip and export
 * folders beneath the database's directory and counts calls of the change hook. That lets one test
 * compare the returned row, the files left on disk and the number of changes. The fixture is built
 * anew for each test, so counts and folders start empty.
 */
#include "server/internal/clips/clips.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs/fs.h"
#include "common/ids/ids.h"
#include "server/internal/clips/imagetest/imagetest.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/threadstore/testdb.h"
#include "tests/support/env.h"

namespace morvalix::clips {
namespace {

namespace img = imagetest;
namespace sfs = std::filesystem;
using store::testing::kCtx;
using store::testing::TestDB;

// Turns a result into a sentinel's address, so cases compare plain pointers and null means
// accepted. An error that is neither ErrLarge nor ErrImage becomes ErrRequest, which no case
// expects, so it shows up as a failure.
const Sentinel* error_of(const Result<Inspected>& r) {
  if (r) return nullptr;
  if (r.error().is(ErrLarge)) return &ErrLarge;
  if (r.error().is(ErrImage)) return &ErrImage;
  return &ErrRequest;
}

TEST(ClipsInspect, LimitsAndFormats) {
  const std::string png = img::PNG(40, 30, 1);
  const std::string jpeg = img::JPEG(40, 30, 1);
  // The filler alone is kMaxBytes long, so the whole is surely over the limit and can be cut to
  // one byte past it.
  std::string oversize = img::WithText(png, std::string(kMaxBytes, 'x'));
  // An empty text chunk first measures the fixed cost. If the picture with that chunk took 200
  // bytes, the filler would be 10,485,560 and the total exactly 10,485,760.
  std::string exact = img::WithText(png, "");
  exact = img::WithText(png, std::string(kMaxBytes - exact.size(), 'x'));
  ASSERT_EQ(exact.size(), kMaxBytes);
  // The header-only cases hold no pixels, so ErrLarge shows that size is judged before decoding.
  // 16384 x 2442 has allowed sides but 40,009,728 pixels, over the 40,000,000 limit; 16385 x 1 has
  // few pixels but one side too long. A 16 x 16 header passes the limits and fails only in
  // decoding.
  struct Case {
    const char* name;
    std::string data;
    bool png_only;
    const Sentinel* want;  // null: accepted
  } cases[] = {
      {"png", png, false, nullptr},
      {"jpeg", jpeg, false, nullptr},
      {"png for an edit", png, true, nullptr},
      {"jpeg for an edit", jpeg, true, &ErrImage},
      {"exactly 10 MiB", exact, false, nullptr},
      {"one byte over 10 MiB", oversize.substr(0, kMaxBytes + 1), false, &ErrLarge},
      {"gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", false, &ErrImage},
      {"png cut after its header", png.substr(0, 60), false, &ErrImage},
      {"jpeg cut short", jpeg.substr(0, jpeg.size() / 2), false, &ErrImage},
      {"png with a broken pixel chunk", [&] {
         // The closing IEND chunk takes the last 12 bytes and the IDAT checksum the 4 before it,
         // so the byte 20 from the end is still chunk data.
         std::string s = png;
         s[s.size() - 20] ^= 0x55;  // inside the IDAT data: its CRC no longer holds
         return s;
       }(), false, &ErrImage},
      {"16384 x 2442 from the header", img::PNGHeader(16384, 2442), false, &ErrLarge},
      {"16385 x 1 from the header", img::PNGHeader(16385, 1), false, &ErrLarge},
      {"zero width", img::PNGHeader(0, 1), false, &ErrLarge},
      {"header alone within bounds", img::PNGHeader(16, 16), false, &ErrImage},
      {"empty", "", false, &ErrImage},
  };
  for (const Case& c : cases) {
    auto got = inspect(c.data, c.png_only);
    EXPECT_EQ(error_of(got), c.want) << c.name << ": " << (got ? "accepted" : got.error().message());
  }
  auto measured = inspect(jpeg, false);
  ASSERT_TRUE(measured);
  EXPECT_EQ(*measured, (Inspected{"jpeg", 40, 30}));
  measured = inspect(png, false);
  ASSERT_TRUE(measured);
  EXPECT_EQ(*measured, (Inspected{"png", 40, 30}));
}

TEST(ClipsInspect, LargestAllowedPNGDecodes) {
  // At the full width of 16384, 2441 rows are the most that fit: one more row would add 16,384
  // pixels and pass 40,000,000.
  auto got = inspect(img::PNG(16384, 2441, 0, true), false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->width * got->height, 39'993'344);
}

TEST(ClipsExport, FolderUnderRuntimeDir) {
  // The variables are put back as they were: other tests read TMPDIR.
  morvalix::testing::SavedEnv saved{"XDG_RUNTIME_DIR", "TMPDIR"};
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  // The variables are removed one at a time to walk the order of choice: the runtime folder wins
  // while both are set, then TMPDIR, then /tmp.
  EXPECT_EQ(DefaultExportDir(), sfs::path("/run/user/4242/halvorek-pano"));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(DefaultExportDir(), sfs::path("/var/tmp/x/halvorek-pano"));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(DefaultExportDir(), sfs::path("/tmp/halvorek-pano"));
}

class ClipsService : public ::testing::Test {
 protected:
  // The store is built over db_, so db_ has to stay declared before store_. Neither folder is
  // created here; the service makes them when needed.
  ClipsService() : store_(*db_) {
    Options o;
    o.Dir = db_.dir() / "clips";
    o.ExportDir = db_.dir() / "export";
    o.Store = &store_;
    o.NewID = ids::newID;
    o.Changed = [this] { ++changes_; };
    svc_ = std::make_unique<Service>(std::move(o));
  }

  // The error_code form makes a missing clips folder read as empty instead of throwing, which
  // tests that write nothing depend on. Sorting removes the arbitrary directory order.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(db_.dir() / "clips", ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A failed upload is recorded but does not stop the test; the caller then goes on with a blank
  // clip.
  store::Clip upload(const std::string& data, std::string_view kind = "screenshot") {
    auto c = svc_->Upload(kCtx, kind, data);
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(store::Clip{});
  }

  TestDB db_;
  store::clipstore::Store store_;
  int changes_ = 0;
  // Declared last and so destroyed first, while the store and the counter its hook touches still
  // exist.
  std::unique_ptr<Service> svc_;
};

TEST_F(ClipsService, DuplicateUploadReturnsTheFirstClip) {
  const std::string a = img::PNG(20, 10, 1);
  store::Clip first = upload(a);
  EXPECT_EQ(first.mime, "image/png");
  EXPECT_EQ(first.width, 20);
  EXPECT_EQ(first.height, 10);
  EXPECT_EQ(first.hash.size(), 64u);
  store::Clip other = upload(img::JPEG(8, 8, 2), "copied");
  EXPECT_EQ(other.mime, "image/jpeg");
  store::Clip again = upload(a, "browser");
  EXPECT_EQ(again.id, first.id);
  // The repeat came in as "browser", but the kind of the first upload stays.
  EXPECT_EQ(again.kind, "screenshot");
  // The repeat counts as a change although it adds neither a row nor a file: three calls, two
  // files.
  EXPECT_EQ(changes_, 3);
  EXPECT_EQ(files().size(), 2u);
  auto list = svc_->List(kCtx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, first.id);
}

TEST_F(ClipsService, RefusedUploadsWriteNothing) {
  const std::string png = img::PNG(4, 4);
  // The image is good and the kind is one letter off, so the kind alone causes the refusal.
  EXPECT_TRUE(svc_->Upload(kCtx, "screenshots", png).error().is(ErrRequest));
  EXPECT_TRUE(svc_->Upload(kCtx, "", png).error().is(ErrRequest));
  EXPECT_TRUE(svc_->Upload(kCtx, "copied", png.substr(0, 50)).error().is(ErrImage));
  EXPECT_TRUE(svc_->Upload(kCtx, "copied", img::PNGHeader(16385, 1)).error().is(ErrLarge));
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(changes_, 0);
}

TEST_F(ClipsService, EditsKeepAtMostTwoFiles) {
  const std::string a = img::PNG(10, 10, 1), b = img::PNG(12, 12, 2), c = img::PNG(14, 14, 3);
  store::Clip clip = upload(a);
  // A valid JPEG is refused because edits must be PNG. Neither this refusal nor the next one
  // reaches the change hook.
  EXPECT_TRUE(svc_->Edit(kCtx, clip.id, Edit{img::JPEG(8, 8), false}).error().is(ErrImage));
  EXPECT_TRUE(svc_->Edit(kCtx, "nope", Edit{b, false}).error().is(store::ErrClipNotFound));

  auto e1 = svc_->Edit(kCtx, clip.id, Edit{b, false});
  ASSERT_TRUE(e1) << e1.error().message();
  EXPECT_EQ(e1->original_file, "");
  EXPECT_EQ(e1->width, 12);
  // Without KeepOriginal the uploaded file is removed, leaving the edit as the only file.
  EXPECT_EQ(files(), std::vector<std::string>{e1->edited_file});
  // No original is kept any more; the current image is the edit.
  EXPECT_TRUE(svc_->Image(kCtx, clip.id, true).error().is(store::ErrClipNotFound));
  EXPECT_EQ(svc_->Image(kCtx, clip.id, false).value_or(""), b);

  auto e2 = svc_->Edit(kCtx, clip.id, Edit{c, true});
  ASSERT_TRUE(e2) << e2.error().message();
  // No original was left, so the current edit b takes that place and c becomes the edit.
  EXPECT_EQ(e2->original_file, e1->edited_file);
  EXPECT_EQ(files().size(), 2u);
  EXPECT_EQ(svc_->Image(kCtx, clip.id, true).value_or(""), b);
  EXPECT_EQ(svc_->Image(kCtx, clip.id, false).value_or(""), c);

  // A third edit keeping the original replaces only the edit.
  auto e3 = svc_->Edit(kCtx, clip.id, Edit{a, true});
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3->original_file, e1->edited_file);
  // b stays as the original, a is the new edit, and the file of c is gone.
  EXPECT_EQ(files().size(), 2u);
  // One upload and three accepted edits.
  EXPECT_EQ(changes_, 4);

  ASSERT_TRUE(svc_->Delete(kCtx, clip.id));
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(svc_->Delete(kCtx, clip.id).error().is(store::ErrClipNotFound));
  EXPECT_TRUE(svc_->Image(kCtx, clip.id, false).error().is(store::ErrClipNotFound));
  EXPECT_EQ(changes_, 5);
}

TEST_F(ClipsService, ExportReplacesAndNeverFollowsALink) {
  const std::string jpeg = img::JPEG(16, 16, 4);
  store::Clip clip = upload(jpeg);
  auto path = svc_->Export(kCtx, clip.id);
  ASSERT_TRUE(path) << path.error().message();
  const sfs::path want = db_.dir() / "export" / ("pano-" + clip.id + ".jpg");
  EXPECT_EQ(*path, want.string());
  EXPECT_EQ(fs::read_file(want).value_or(""), jpeg);
  struct stat st {};
  ASSERT_EQ(::lstat((db_.dir() / "export").c_str(), &st), 0);
  // Export created the folder itself, closed to everyone but the owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted where the export goes is replaced; its target stays.
  const sfs::path target = db_.dir() / "target";
  { std::ofstream(target) << "keep"; }
  // The earlier export has to go first, since a link cannot be created under a name in use.
  sfs::remove(want);
  sfs::create_symlink(target, want);
  auto again = svc_->Export(kCtx, clip.id);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *path);
  // Writing through the link would have put the JPEG here.
  EXPECT_EQ(fs::read_file(target).value_or(""), "keep");
  EXPECT_FALSE(sfs::is_symlink(want));
  EXPECT_EQ(fs::read_file(want).value_or(""), jpeg);
}

TEST_F(ClipsService, ExportRefusesAFolderOthersCanReach) {
  store::Clip clip = upload(img::PNG(4, 4));
  const sfs::path dir = db_.dir() / "export";
  const sfs::path real = db_.dir() / "elsewhere";
  // The link's target is itself private, so the link is the only ground for refusing. The second
  // half uses a real folder whose 0755 mode is the only ground.
  sfs::create_directory(real);
  ::chmod(real.c_str(), 0700);
  sfs::create_directory_symlink(real, dir);
  auto linked = svc_->Export(kCtx, clip.id);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("clip export dir"), std::string::npos);
  sfs::remove(dir);
  sfs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  EXPECT_FALSE(svc_->Export(kCtx, clip.id));
  // Both folders are still empty, so the refusal comes before any write.
  EXPECT_TRUE(sfs::is_empty(real));
  EXPECT_TRUE(sfs::is_empty(dir));
}

TEST_F(ClipsService, CleanupKeepsPinnedAndRecentClips) {
  EXPECT_TRUE(svc_->SetSettings(kCtx, {.retention_days = 0}).error().is(ErrRequest));
  EXPECT_TRUE(svc_->SetSettings(kCtx, {.retention_days = 366}).error().is(ErrRequest));
  ASSERT_TRUE(svc_->SetSettings(kCtx, {.dock = true, .retention_days = 1}));
  EXPECT_EQ(svc_->Settings(kCtx).value_or(store::ClipSettings{}).retention_days, 1);
  // The seeds must differ: equal bytes would return the first clip again instead of adding one.
  store::Clip old = upload(img::PNG(4, 4, 1));
  store::Clip pinned = upload(img::PNG(4, 4, 2));
  store::Clip recent = upload(img::PNG(4, 4, 3));
  ASSERT_TRUE(svc_->Pin(kCtx, pinned.id, true));
  EXPECT_TRUE(svc_->Pin(kCtx, "nope", true).error().is(store::ErrClipNotFound));
  const timefmt::Time now = timefmt::now();
  for (const auto& id : {old.id, pinned.id}) {
    // Both clips become 25 hours old against a retention of one day, so only the pin can save the
    // second. The rows are changed directly because the service has no call for setting the time.
    db_.exec("UPDATE clips SET added_at = $2 WHERE id = $1", {id, now - std::chrono::hours(25)});
  }
  const int before = changes_;
  ASSERT_TRUE(svc_->Cleanup(kCtx, now));
  EXPECT_EQ(changes_, before + 1);
  auto list = svc_->List(kCtx);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{pinned.id, recent.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  EXPECT_EQ(files().size(), 2u);
  ASSERT_TRUE(svc_->Cleanup(kCtx, now));
  // A second cleanup finds nothing to remove and so does not call the hook.
  EXPECT_EQ(changes_, before + 1);
}

}  // namespace
}  // namespace morvalix::clips
