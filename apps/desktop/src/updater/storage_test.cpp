/*
 * Tests the updater's saved state, from the text of the file up to Updater::save. The file tests
 * write text by hand or through write and read it back; since read hides the cause of a failure,
 * bad files are recognised by a result equal to the default record. The rules for a required
 * update and for restoring run on records built in memory. The last test drives an Updater,
 * changing its state through lock() and saving from several threads.
 */
#include "apps/desktop/src/updater/storage.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/updater/config.h"
#include "apps/desktop/src/updater/updater.h"
#include "common/fs/fs.h"
#include "tests/support/process.h"

namespace morvalix::desktop::updater::storage {
namespace {

namespace fs = std::filesystem;

// Spells out a default release in the order it is written. The tests compare whole texts, so
// adding, dropping or moving a member has to be repeated here.
const std::string kEmptyRelease =
    R"({"min_version":null,"message_tr":"","message_en":"","channel":null,"mandatory":false,)"
    R"("notes_tr":"","notes_en":"","notes":"","items":[]})";

// When stat fails the zeroed struct gives mode 0, which matches none of the expected modes.
unsigned mode(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Inside this namespace fs means std::filesystem, so the project's own fs has to be named in full.
// An unreadable file gives a marker text that shows up in the failed comparison.
std::string file_text(const fs::path& p) { return morvalix::fs::read_file(p).value_or("<none>"); }

TEST(UpdaterStorage, AFileThatIsNotWhollyValidGivesTheDefault) {
  testing::TempDir dir;
  const fs::path path = fs::path(dir.path) / kFileName;
  // The preferences, the notes and the flag all differ from their defaults, so a read that fell
  // back to the default record could not pass. The release names one member only; the others may
  // be left out.
  const std::string good = R"({"preferences":{"automatic":false,"channel":"beta"},"release":{"notes":"n"},)"
                           R"("required":true,"version":"1.4.0","last_checked":"2026-01-02T03:04:05Z"})";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << good;
  const Saved read_back = read(path);
  EXPECT_EQ(read_back.preferences, (model::Preferences{false, model::Channel::beta}));
  EXPECT_EQ(read_back.release.notes, "n");
  EXPECT_TRUE(read_back.required);
  EXPECT_EQ(read_back.version, "1.4.0");
  EXPECT_EQ(read_back.last_checked, "2026-01-02T03:04:05Z");

  // Many of the texts hold automatic false and channel beta next to the one fault, so a reader
  // that kept the sound parts would differ from the default record and fail the comparison.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"channel Beta", R"({"preferences":{"automatic":true,"channel":"Beta"},"release":{},"required":false})"},
      {"no required", R"({"preferences":{"automatic":false,"channel":"beta"},"release":{}})"},
      {"no preferences", R"({"release":{},"required":false})"},
      {"no release", R"({"preferences":[false,"beta"],"required":false})"},
      {"release null", R"({"preferences":[false,"beta"],"release":null,"required":false})"},
      {"required null", R"({"preferences":[false,"beta"],"release":{},"required":null})"},
      {"version a number", R"({"preferences":[false,"beta"],"release":{},"required":false,"version":1})"},
      {"a key twice", R"({"preferences":[false,"beta"],"release":{},"required":false,"required":true})"},
      {"trailing text", good + "x"},
      {"a second object", good + "{}"},
      {"not an object", "[]"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    EXPECT_EQ(read(path), Saved{}) << c.name;
  }
  // White space after the object is fine, and so is the pair form.
  std::ofstream(path, std::ios::trunc) << R"({"preferences":[false,"beta"],"release":{},"required":false} )" << "\n";
  // In the pair form the first element is the automatic flag and the second the channel.
  EXPECT_EQ(read(path).preferences, (model::Preferences{false, model::Channel::beta}));
  fs::remove(path);
  EXPECT_EQ(read(path), Saved{});
  // A folder in its place reads as missing.
  fs::create_directories(path);
  EXPECT_EQ(read(path), Saved{});
}

TEST(UpdaterStorage, WritesCompactlyAndDropsUnknownKeys) {
  testing::TempDir dir;
  const fs::path path = fs::path(dir.path) / "a" / "b" / kFileName;
  EXPECT_EQ(encode(Saved{}), R"({"preferences":{"automatic":true,"channel":"stable"},"release":)" + kEmptyRelease +
                                 R"(,"required":false,"version":null,"last_checked":null})");
  fs::create_directories(path.parent_path());
  // Holds the pair form and an unknown key at two levels, extra at the top and future in the
  // release. After one read and write the preferences come out as an object and both unknown keys
  // are gone.
  std::ofstream(path) << R"({"preferences":[true,"beta"],"extra":{"x":1},"release":{"future":2},"required":false})";
  ASSERT_TRUE(write(path, read(path)));
  EXPECT_EQ(file_text(path), R"({"preferences":{"automatic":true,"channel":"beta"},"release":)" + kEmptyRelease +
                                 R"(,"required":false,"version":null,"last_checked":null})");
  // The stream above created the file with the process's default mode; 0600 shows that write sets
  // the mode even when it replaces an existing file.
  EXPECT_EQ(mode(path), 0600u);

  // The folder and its missing ancestors are made.
  const fs::path deep = fs::path(dir.path) / "new" / "data" / kFileName;
  ASSERT_TRUE(write(deep, Saved{}));
  EXPECT_EQ(mode(deep.parent_path()), 0700u);
  EXPECT_EQ(read(deep), Saved{});

  // A file where the folder should be.
  std::ofstream(fs::path(dir.path) / "plain") << "x";
  // A regular file cannot serve as the parent folder, so the failure comes from making the folder,
  // before any bytes are written.
  auto failed = write(fs::path(dir.path) / "plain" / kFileName, Saved{});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrSettingsWriteFailed));
  EXPECT_EQ(failed.error().message(), "settings_write_failed");
}

TEST(UpdaterStorage, SavedRequiresWhileBelowTheFloorOrAMandatoryReleaseItWasRequiredFor) {
  // Sets only the four values the decision depends on; the rest of the record stays at its
  // defaults.
  auto saved = [](std::optional<std::string> floor, bool required, bool mandatory, std::optional<std::string> version) {
    Saved s;
    s.release.policy.min_version = std::move(floor);
    s.release.mandatory = mandatory;
    s.required = required;
    s.version = std::move(version);
    return s;
  };
  // The running version is 0.4.0 throughout. Where the floor is 0.3.0 the first comparison passes,
  // and the answer true comes from the mandatory 0.5.0. Where the floor is 0.x the result is an
  // error although the mandatory version alone would have required the update.
  struct Case {
    const char* name;
    Saved s;
    std::optional<bool> want;  // nothing: update_policy_invalid
  } cases[] = {
      {"mandatory, version a minor above", saved(std::nullopt, true, true, "0.5.0"), true},
      {"mandatory, version equal", saved(std::nullopt, true, true, "0.4.0"), false},
      {"mandatory, no version", saved(std::nullopt, true, true, std::nullopt), false},
      {"mandatory but not required", saved(std::nullopt, false, true, "0.5.0"), false},
      {"required, not mandatory", saved(std::nullopt, true, false, "0.5.0"), false},
      {"not mandatory, below the floor", saved("0.4.1", true, false, "0.5.0"), true},
      {"not mandatory, at the floor", saved("0.4.0", false, false, std::nullopt), false},
      {"floor lower, mandatory above", saved("0.3.0", true, true, "0.5.0"), true},
      {"floor not a version", saved("0.x", true, true, "0.5.0"), std::nullopt},
      {"mandatory version not a version", saved(std::nullopt, true, true, "five"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = c.s.requires_update("0.4.0");
    if (!c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().is(config::ErrPolicyInvalid)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, *c.want) << c.name;
  }
  // This tests the result itself, not a flag inside it: an unreadable running version is an error
  // even for a record without a floor or a mandatory release.
  EXPECT_FALSE(Saved{}.requires_update("not a version"));
}

TEST(UpdaterStorage, RestoringPutsTheSavedVersionUnderNotes) {
  Saved s;
  s.preferences = {false, model::Channel::beta};
  s.release.notes_en = "fixes";
  s.release.mandatory = true;
  s.required = true;
  // Has to stay above the snapshot's default running version, or the required flag checked below
  // would come out false.
  s.version = "99.0.0";
  s.last_checked = "2026-01-02T03:04:05Z";
  model::Snapshot snap;
  restore(snap, s);
  EXPECT_EQ(snap.notes_version, "99.0.0");
  EXPECT_EQ(snap.version, std::nullopt);
  EXPECT_EQ(snap.preferences, s.preferences);
  EXPECT_EQ(snap.release, s.release);
  EXPECT_EQ(snap.last_checked, s.last_checked);
  EXPECT_TRUE(snap.required);
  // The phase is not part of the saved record, so restoring leaves it as it was.
  EXPECT_EQ(snap.phase, model::Phase::idle);

  // The running version has reached the mandatory one.
  s.version = snap.current_version;
  restore(snap, s);
  // The saved flag is still true and the release still mandatory, but an equal version is not
  // below it, so the computed answer replaces the saved flag.
  EXPECT_FALSE(snap.required);
  // A floor that cannot be compared: the saved flag stands.
  s.release.policy.min_version = "bad";
  restore(snap, s);
  EXPECT_TRUE(snap.required);
  s.required = false;
  // Repeats the undecidable case with the flag turned off, which shows that the saved value is
  // copied and not simply forced to true.
  restore(snap, s);
  EXPECT_FALSE(snap.required);
}

TEST(UpdaterSave, UnarmedWritesNothingAndConcurrentSavesLeaveTheNewest) {
  testing::TempDir dir;
  Updater u{Settings{}};
  const fs::path path = fs::path(dir.path) / "data" / kFileName;
  // Without a storage path save succeeds and does nothing, so the folder must still be empty
  // afterwards.
  ASSERT_TRUE(u.save());
  EXPECT_TRUE(fs::is_empty(dir.path));

  u.lock()->storage_path = path;
  {
    // The block ends the guard's life before save is called, since save needs the same state.
    auto s = u.lock();
    s->snapshot.preferences.automatic = false;
    s->snapshot.version = "2.0.0";
    s->snapshot.notes_version = "1.0.0";
    s->snapshot.last_checked = "2026-01-02T03:04:05Z";
    // The saved record has no member for the phase or the error, so these two stay in memory only.
    s->snapshot.phase = model::Phase::ready;
    s->snapshot.error = "network";
  }
  ASSERT_TRUE(u.save());
  EXPECT_EQ(mode(path.parent_path()), 0700u);
  const Saved first = read(path);
  EXPECT_FALSE(first.preferences.automatic);
  // The offered version is what is kept, not the notes' one.
  EXPECT_EQ(first.version, "2.0.0");
  EXPECT_EQ(first.last_checked, "2026-01-02T03:04:05Z");

  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i) {
    // Each thread changes the state under the lock but saves after releasing it, so saves can
    // overlap and carry states of different age. A slow save must not put an older state over a
    // newer one.
    savers.emplace_back([&u, i] {
      for (int round = 0; round < 5; ++round) {
        {
          auto s = u.lock();
          s->snapshot.version = std::to_string(i) + "." + std::to_string(round) + ".0";
          s->snapshot.release.items.push_back(i);
        }
        EXPECT_TRUE(u.save());
      }
    });
  }
  for (auto& t : savers) t.join();
  Saved newest;
  {
    auto s = u.lock();
    // The values follow the declaration order of Saved, which this aggregate assignment depends
    // on.
    newest = {s->snapshot.preferences, s->snapshot.release, s->snapshot.required, s->snapshot.version,
              s->snapshot.last_checked};
  }
  EXPECT_EQ(read(path), newest);
  // Eight threads with five rounds each append 40 items; fewer would mean a lost change or an
  // older state left in the file.
  EXPECT_EQ(read(path).release.items.size(), 40u);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // A write that fails reports its code and keeps the state in memory.
  u.lock()->storage_path = fs::path(dir.path) / "data" / kFileName / "below";
  // The path now treats the saved file itself as a folder, so its parent cannot be created.
  auto failed = u.save();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "settings_write_failed");
  EXPECT_EQ(u.lock()->snapshot.release.items.size(), 40u);
}

}  // namespace
}  // namespace morvalix::desktop::updater::storage
