/*
 * Runs the clip store against a test database and checks both the returned rows and what the
 * tables hold afterwards. Clips are built by one helper and stored through the fixture, and direct
 * SQL then sets times or settings texts that the store's own methods would not write. Setting
 * times by hand keeps the order and expiry checks independent of the clock. The last test needs no
 * database and fixes the JSON form of the clip record and the settings.
 */
#include "server/internal/store/clipstore/store.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "server/internal/store/errors.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::clipstore {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

// The result is dereferenced unchecked, so pass only valid RFC 3339 literals.
timefmt::Time at(const char* text) { return *timefmt::parse_rfc3339(text); }

// Drops the value and keeps the error, so operations with different result types fit one table of
// cases.
template <class T>
Result<void> outcome(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

template <class T>
std::string encode(const T& v) {
  json::Writer w;
  write_json(w, v);
  return w.take();
}

// The fields left out here, such as project_id, pinned and the times, keep the defaults of Clip.
// Kind, size and mime are values the table accepts, so a test can spoil one field at a time.
store::Clip upload(const std::string& id, const std::string& hash) {
  store::Clip c;
  c.id = id;
  c.kind = "screenshot";
  c.original_file = id + ".png";
  c.width = 640;
  c.height = 480;
  c.mime = "image/png";
  c.hash = hash;
  return c;
}

class ClipStore : public ::testing::Test {
 protected:
  // A failed insert is recorded and yields an empty clip, so the test runs on and later checks on
  // the clip may fail as well.
  store::Clip put(const store::Clip& c) {
    auto r = store.PutClip(kCtx, c);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(store::Clip{});
  }
  // The time must be written with six fractional digits and a Z, as the store compares and sorts
  // these values as text.
  void added(const std::string& id, const std::string& when) {
    db.exec("UPDATE clips SET added_at = $2 WHERE id = $1", {id, when});
  }
  // Pass sorted for results without a defined order, such as those of ExpireClips; leave it off
  // where the order itself is under test.
  std::vector<std::string> ids(const Result<std::vector<store::Clip>>& r, bool sorted = false) {
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      for (const auto& c : *r) out.push_back(c.id);
    }
    if (sorted) std::sort(out.begin(), out.end());
    return out;
  }

  // The database is declared before the store because the store keeps a reference to it; members
  // are built in this order and destroyed in reverse.
  TestDB db;
  Store store{*db};
};

TEST_F(ClipStore, PutClipStoresTheUploadWithDefaults) {
  auto empty = store.Clips(kCtx);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  auto c = put(upload("c1", "h1"));
  EXPECT_EQ(c.id, "c1");
  EXPECT_EQ(c.project_id, std::nullopt);
  EXPECT_FALSE(c.pinned);
  EXPECT_EQ(c.edited_file, "");
  auto got = store.Clip(kCtx, "c1");
  ASSERT_TRUE(got) << got.error().message();
  // Reading the clip back must equal the row the insert returned, in every field including the
  // times.
  EXPECT_EQ(*got, c);
}

TEST_F(ClipStore, ADuplicateImageReturnsTheStoredClipMovedToTheTop) {
  auto first = put(upload("c1", "same"));
  put(upload("c2", "other"));
  ASSERT_TRUE(store.PinClip(kCtx, "c1", true));
  // c2 is put on top first, so c1 can lead the list at the end only if the repeated upload moved
  // its added_at.
  added("c1", "2026-01-01T00:00:00.000000Z");
  added("c2", "2026-01-02T00:00:00.000000Z");

  auto copy = upload("c3", "same");
  // A different kind on the second upload shows that the clash changes nothing but added_at: the
  // stored "screenshot" stays.
  copy.kind = "copied";
  auto again = put(copy);
  EXPECT_EQ(again.id, "c1");
  EXPECT_EQ(again.kind, "screenshot");
  EXPECT_TRUE(again.pinned);
  EXPECT_EQ(again.created_at, first.created_at);
  EXPECT_GT(again.added_at, at("2026-01-02T00:00:00Z"));
  EXPECT_EQ(db.count("SELECT count(*) FROM clips"), 2);
  EXPECT_EQ(ids(store.Clips(kCtx)), (std::vector<std::string>{"c1", "c2"}));
}

TEST_F(ClipStore, ClipsByAddedTimeThenId) {
  // b is stored before a, so the expected a before b for their equal times must come from the id
  // and not from the order of insertion.
  for (const auto* id : {"b", "a", "c", "d"}) put(upload(id, std::string("h-") + id));
  added("a", "2026-03-01T00:00:00.000000Z");
  added("b", "2026-03-01T00:00:00.000000Z");
  added("c", "2026-02-01T00:00:00.000000Z");
  added("d", "2026-04-01T00:00:00.000000Z");
  EXPECT_EQ(ids(store.Clips(kCtx)), (std::vector<std::string>{"d", "a", "b", "c"}));
}

TEST_F(ClipStore, UnknownIdIsClipNotFound) {
  put(upload("c1", "h1"));
  // Apart from its id this is a valid edit, so the missing row is the one reason to fail.
  auto edit = upload("nope", "h9");
  struct Case {
    std::string name;
    std::function<Result<void>()> op;
  };
  std::vector<Case> cases = {
      {"clip", [&] { return outcome(store.Clip(kCtx, "nope")); }},
      {"edit", [&] { return outcome(store.EditClip(kCtx, edit)); }},
      {"pin", [&] { return outcome(store.PinClip(kCtx, "nope", true)); }},
      {"delete", [&] { return outcome(store.DeleteClip(kCtx, "nope")); }},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrClipNotFound)) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(db.count("SELECT count(*) FROM clips"), 1);
}

TEST_F(ClipStore, PutClipOutsideTheTableRulesFailsWithTheConstraint) {
  struct Case {
    std::string name;
    std::function<void(store::Clip&)> change;
    std::string constraint;
  };
  std::vector<Case> cases = {
      {"kind", [](store::Clip& c) { c.kind = "scan"; }, "clips_kind_check"},
      {"mime", [](store::Clip& c) { c.mime = "image/gif"; }, "clips_mime_check"},
      {"width", [](store::Clip& c) { c.width = 0; }, "clips_width_check"},
      {"height", [](store::Clip& c) { c.height = -1; }, "clips_height_check"},
      {"no file", [](store::Clip& c) { c.original_file = ""; }, "clips_check"},
  };
  // Each case spoils one field of a valid clip and looks for the constraint's name in the message,
  // which proves that the intended rule refused it. The cases can share an id and a hash because
  // none of them is stored, as the final count of 0 confirms.
  for (const auto& c : cases) {
    auto clip = upload("bad", "h-bad");
    c.change(clip);
    auto r = store.PutClip(kCtx, clip);
    ASSERT_FALSE(r) << c.name;
    EXPECT_FALSE(r.error().is(ErrClipNotFound)) << c.name;
    EXPECT_NE(r.error().message().find(c.constraint), std::string::npos) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(db.count("SELECT count(*) FROM clips"), 0);
}

TEST_F(ClipStore, EditKeepsTheHashSoTheOriginalFindsTheEditedClip) {
  auto orig = put(upload("c1", "h1"));
  ASSERT_TRUE(store.PinClip(kCtx, "c1", true));
  // Moves updated_at into the past, so that the later comparison does not depend on two calls to
  // now() differing.
  db.exec("UPDATE clips SET updated_at = '2026-01-01T00:00:00.000000Z' WHERE id = 'c1'");

  // Kind and hash differ from the stored ones on purpose: the edit must ignore both.
  auto edit = upload("c1", "ignored");
  edit.kind = "browser";
  edit.edited_file = "c1-edit.jpg";
  edit.width = 320;
  edit.height = 200;
  edit.mime = "image/jpeg";
  auto got = store.EditClip(kCtx, edit);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->hash, "h1");
  EXPECT_EQ(got->kind, "screenshot");
  EXPECT_TRUE(got->pinned);
  EXPECT_EQ(got->added_at, orig.added_at);
  EXPECT_EQ(got->edited_file, "c1-edit.jpg");
  EXPECT_EQ(got->width, 320);
  EXPECT_EQ(got->mime, "image/jpeg");
  EXPECT_GT(got->updated_at, at("2026-01-01T00:00:00Z"));

  // Uploading the original image again under a new id matches the kept hash h1, so the edited c1
  // comes back instead of a new c2.
  auto again = put(upload("c2", "h1"));
  EXPECT_EQ(again.id, "c1");
  EXPECT_EQ(again.edited_file, "c1-edit.jpg");
}

TEST_F(ClipStore, PinAndDeleteReturnTheRow) {
  put(upload("c1", "h1"));
  auto pinned = store.PinClip(kCtx, "c1", true);
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_TRUE(pinned->pinned);
  auto unpinned = store.PinClip(kCtx, "c1", false);
  ASSERT_TRUE(unpinned);
  EXPECT_FALSE(unpinned->pinned);

  auto gone = store.DeleteClip(kCtx, "c1");
  ASSERT_TRUE(gone) << gone.error().message();
  // The file name is still available from the returned row although the row itself is gone.
  EXPECT_EQ(gone->original_file, "c1.png");
  EXPECT_EQ(db.count("SELECT count(*) FROM clips"), 0);
}

TEST_F(ClipStore, ExpireClipsDeletesOnlyUnpinnedClipsAddedBeforeTheCutOff) {
  struct Row {
    std::string id;
    std::string created;
    std::string added;
    bool pinned;
  };
  // With the cut-off at 2026-02-03T00:00:00, "old" and "just-before" (one microsecond earlier) go.
  // "at-cutoff" stays because the comparison is strict, "old-pinned" because of its pin, and
  // "re-uploaded" because its added_at of 9 February counts and not its created_at of 1 January.
  std::vector<Row> rows = {
      {"old", "2026-01-01T00:00:00.000000Z", "2026-01-01T00:00:00.000000Z", false},
      {"old-pinned", "2025-01-01T00:00:00.000000Z", "2025-01-01T00:00:00.000000Z", true},
      {"re-uploaded", "2026-01-01T00:00:00.000000Z", "2026-02-09T00:00:00.000000Z", false},
      {"at-cutoff", "2026-02-03T00:00:00.000000Z", "2026-02-03T00:00:00.000000Z", false},
      {"just-before", "2026-02-02T23:59:59.999999Z", "2026-02-02T23:59:59.999999Z", false},
  };
  for (const auto& r : rows) {
    put(upload(r.id, "h-" + r.id));
    db.exec("UPDATE clips SET created_at = $2, added_at = $3, pinned = $4 WHERE id = $1",
            {r.id, r.created, r.added, r.pinned});
  }
  auto expired = store.ExpireClips(kCtx, at("2026-02-03T00:00:00Z"));
  EXPECT_EQ(ids(expired, true), (std::vector<std::string>{"just-before", "old"}));
  // The survivors are listed by added_at, newest first: 9 February, 3 February, then 2025.
  EXPECT_EQ(ids(store.Clips(kCtx)), (std::vector<std::string>{"re-uploaded", "at-cutoff", "old-pinned"}));

  // A second run with the same cut-off finds nothing left, which is an empty list and not an
  // error.
  auto none = store.ExpireClips(kCtx, at("2026-02-03T00:00:00Z"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(ClipStore, Settings) {
  // Nothing has been saved yet, so these values come from the row the database was seeded with.
  auto fresh = store.ClipSettings(kCtx);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(fresh->clipboard);
  EXPECT_TRUE(fresh->screenshots);
  EXPECT_TRUE(fresh->dock);
  EXPECT_EQ(fresh->retention_days, 7);

  ASSERT_TRUE(store.PutClipSettings(kCtx, {.clipboard = false, .screenshots = true, .dock = false,
                                           .retention_days = 30}));
  // Compares the stored text itself, so the member names and their order are fixed as well as the
  // values.
  EXPECT_EQ(db.text("SELECT value FROM app_settings WHERE key = 'clips'"),
            R"({"clipboard":false,"screenshots":true,"dock":false,"retention_days":30})");
  auto saved = store.ClipSettings(kCtx);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->clipboard);
  EXPECT_TRUE(saved->screenshots);
  EXPECT_FALSE(saved->dock);
  EXPECT_EQ(saved->retention_days, 30);

  // With only dock stored, the other flags read as false and the days as 0; neither the seeded
  // values nor the 30 saved above come back.
  db.exec(R"(UPDATE app_settings SET value = '{"dock":true}' WHERE key = 'clips')");
  auto partial = store.ClipSettings(kCtx);
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_FALSE(partial->clipboard);
  EXPECT_FALSE(partial->screenshots);
  EXPECT_TRUE(partial->dock);
  EXPECT_EQ(partial->retention_days, 0);

  // A number in quotes is the wrong type and fails the read instead of falling back to 0.
  db.exec(R"(UPDATE app_settings SET value = '{"retention_days":"7"}' WHERE key = 'clips')");
  EXPECT_FALSE(store.ClipSettings(kCtx));
}

TEST_F(ClipStore, SettingsRowMissing) {
  db.exec("DELETE FROM app_settings WHERE key = 'clips'");
  auto r = store.ClipSettings(kCtx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(db::ErrNoRows)) << r.error().message();

  // A save writes the row again rather than succeed with nothing stored.
  ASSERT_TRUE(store.PutClipSettings(kCtx, {.clipboard = true, .retention_days = 3}));
  EXPECT_EQ(db.count("SELECT count(*) FROM app_settings WHERE key = 'clips'"), 1);
  auto back = store.ClipSettings(kCtx);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->clipboard);
  // Left out of the saved value above, screenshots takes the struct's default of false and is
  // written as such.
  EXPECT_FALSE(back->screenshots);
  EXPECT_EQ(back->retention_days, 3);
}

// The three times cover a short fraction (.5), none, and six digits; each is written back without
// padding. An unset project_id must appear as null rather than be left out.
TEST(ClipRecordJSON, Golden) {
  store::Clip c = upload("c1", "abc");
  c.project_id = "p1";
  c.created_at = at("2026-01-02T03:04:05.5Z");
  c.updated_at = at("2026-01-02T03:04:06Z");
  c.added_at = at("2026-01-02T03:04:05.123456Z");
  EXPECT_EQ(encode(c),
            R"({"id":"c1","project_id":"p1","kind":"screenshot","pinned":false,"created_at":"2026-01-02T03:04:05.5Z",)"
            R"("updated_at":"2026-01-02T03:04:06Z","added_at":"2026-01-02T03:04:05.123456Z","original_file":"c1.png",)"
            R"("edited_file":"","width":640,"height":480,"mime":"image/png","hash":"abc"})");
  c.project_id.reset();
  EXPECT_NE(encode(c).find(R"("project_id":null,)"), std::string::npos);
  EXPECT_EQ(encode(store::ClipSettings{.clipboard = true, .screenshots = false, .dock = true, .retention_days = 7}),
            R"({"clipboard":true,"screenshots":false,"dock":true,"retention_days":7})");
}

}  // namespace
}  // namespace morvalix::store::clipstore
