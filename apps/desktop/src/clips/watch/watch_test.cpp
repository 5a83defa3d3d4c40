#include "apps/desktop/src/clips/watch/watch.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/clips/collection/collection.h"
#include "apps/desktop/src/clips/upload/upload.h"
#include "server/internal/clips/imagetest/imagetest.h"
#include "tests/support/paths.h"

namespace morvalix::desktop::clips::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has_birth_time(const fs::path& p) {
  struct statx st {};
  return ::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &st) == 0 && (st.stx_mask & STATX_BTIME);
}

// A Pictures and a Desktop folder under the build tree, and the uploads a
// scan makes, failing while `down` is set.
class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(MORVALIX_BINARY_DIR) / "test-data" /
            ("clips-watch-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(pictures());
    fs::create_directories(desktop());
    std::ofstream(root_ / "probe") << "x";
    if (!has_birth_time(root_ / "probe")) GTEST_SKIP() << "the file system gives no birth times";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path pictures() const { return root_ / "Pictures"; }
  fs::path desktop() const { return root_ / "Desktop"; }
  FindFolder finder() {
    return [this] { return pick_folder(pictures(), desktop()); };
  }
  // A period that begins now; files made after it are a little later, past
  // the coarse clock the file system stamps them with.
  Watcher period() {
    Watcher w(now());
    std::this_thread::sleep_for(20ms);
    return w;
  }
  fs::path write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
    return p;
  }
  Upload upload() {
    return [this](const std::string& bytes, std::string_view kind) -> Result<nlohmann::ordered_json> {
      if (down_) return fail(ErrNetwork);
      posts_.emplace_back(std::string(kind), bytes);
      return nlohmann::ordered_json::object();
    };
  }
  std::size_t scan_ok(Watcher& w) {
    auto n = scan(w, upload(), finder());
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(0);
  }

  fs::path root_;
  bool down_ = false;
  std::vector<std::pair<std::string, std::string>> posts_;
  std::string png_ = ::morvalix::clips::imagetest::PNG(20, 10, 1);
};

TEST_F(Watch, AnyImageInScreenshotsIsUploadedOnceAtTheSecondScan) {
  fs::create_directories(pictures() / "Screenshots");
  std::ofstream(pictures() / "Screenshots" / "before.png") << png_;
  auto w = period();
  write(pictures() / "Screenshots" / "any.png", png_);
  write(pictures() / "Screenshots" / "notes.txt", "text");
  write(pictures() / "Screenshots" / "anim.gif", "GIF89a");
  EXPECT_EQ(scan_ok(w), 0u);
  EXPECT_EQ(scan_ok(w), 1u);
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0], (std::pair<std::string, std::string>{"screenshot", png_}));
  EXPECT_EQ(scan_ok(w), 0u);
  EXPECT_EQ(w.folder, (Folder{pictures() / "Screenshots", true}));
}

TEST_F(Watch, OutsideScreenshotsOnlyScreenshotNamesCount) {
  const fs::path old = write(pictures() / "Screenshot before.png", png_);
  auto w = period();
  // Modified after the start: its birth still came before.
  write(old, "more");
  struct Case {
    const char* name;
    bool uploaded;
  };
  const std::vector<Case> cases = {
      {"Screenshot from 2026-01-01 10-00-00.png", true},
      {"Screenshot_1.PNG", true},
      {"screenshot-2.JpEg", true},
      {"photo.png", false},
      {"Screenshots.png", false},
      {"Screenshot.png", false},
      {"Screenshot 3.heic", false},
      {".png", false},
  };
  for (const auto& c : cases) write(pictures() / c.name, png_);
  scan_ok(w);
  EXPECT_EQ(scan_ok(w), 3u);
  scan_ok(w);
  EXPECT_EQ(posts_.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w.uploaded.contains((pictures() / c.name).string()), c.uploaded);
  }
}

TEST_F(Watch, TheDesktopServesWithoutPictures) {
  fs::remove_all(pictures());
  auto w = period();
  write(desktop() / "Screenshot_2026.png", png_);
  scan_ok(w);
  EXPECT_EQ(scan_ok(w), 1u);
  EXPECT_EQ(w.folder, (Folder{desktop(), false}));
}

TEST_F(Watch, AGrowingFileWaitsForTwoEqualScans) {
  auto w = period();
  const auto p = write(pictures() / "Screenshot_1.png", png_.substr(0, 10));
  scan_ok(w);
  write(p, png_.substr(10, 10));
  EXPECT_EQ(scan_ok(w), 0u);
  write(p, png_.substr(20));
  EXPECT_EQ(scan_ok(w), 0u);
  EXPECT_EQ(scan_ok(w), 1u);
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].second, png_);
}

TEST_F(Watch, EmptyLargeAndLinkedFilesAreNoCandidates) {
  auto w = period();
  write(pictures() / "Screenshot_big.png", std::string(kMaxClipBytes + 1, 'x'));
  write(pictures() / "Screenshot_edge.png", std::string(kMaxClipBytes, 'x'));
  std::ofstream(pictures() / "Screenshot_empty.png");
  const auto target = write(root_ / "Screenshot_target.png", png_);
  fs::create_symlink(target, pictures() / "Screenshot_link.png");
  fs::create_directory(pictures() / "Screenshot_dir.png");
  scan_ok(w);
  EXPECT_EQ(scan_ok(w), 1u);
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].second.size(), kMaxClipBytes);
  // Content later makes the empty one a candidate.
  write(pictures() / "Screenshot_empty.png", png_);
  scan_ok(w);
  EXPECT_EQ(scan_ok(w), 1u);
  EXPECT_FALSE(w.uploaded.contains((pictures() / "Screenshot_link.png").string()));
}

TEST_F(Watch, AFailedUploadIsAnErrorEveryScanAndRetried) {
  auto w = period();
  write(pictures() / "Screenshot_1.png", png_);
  down_ = true;
  scan_ok(w);
  for (int i = 0; i < 2; ++i) {
    auto n = scan(w, upload(), finder());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "network");
  }
  down_ = false;
  EXPECT_EQ(scan_ok(w), 1u);
  EXPECT_EQ(scan_ok(w), 0u);
  EXPECT_EQ(posts_.size(), 1u);
}

TEST_F(Watch, AFolderNotFoundIsLookedForAgain) {
  fs::remove_all(pictures());
  fs::remove_all(desktop());
  Watcher w(now());
  auto n = scan(w, upload(), finder());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "screenshot_read_failed");
  EXPECT_FALSE(w.folder);
  fs::create_directories(desktop());
  EXPECT_TRUE(scan(w, upload(), finder()));
  // Kept for the watcher's life: a Pictures folder made later is not seen.
  fs::create_directories(pictures());
  scan_ok(w);
  EXPECT_EQ(w.folder, (Folder{desktop(), false}));
  // An inactive watcher does nothing at all.
  fs::remove_all(desktop());
  auto idle = Watcher::inactive(now());
  EXPECT_EQ(scan(idle, upload(), finder()).value_or(99), 0u);
}

// Through the collection: a failure every scan is one event, and switching
// screenshots off and on starts a new period.
TEST_F(Watch, TheCollectionReportsOnceAndStartsNewPeriods) {
  Collection collection;
  std::vector<std::string> events;
  Links links;
  links.emit = [&](std::string_view, std::string_view payload) { events.emplace_back(payload); };
  links.upload = upload();
  links.find_folder = finder();
  Ticker ticker(collection, links);
  ASSERT_TRUE(collection.set(false, true));
  std::this_thread::sleep_for(20ms);
  write(pictures() / "Screenshot_1.png", png_);
  down_ = true;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ticker.tick());
  EXPECT_EQ(events, std::vector<std::string>{"\"network\""});
  down_ = false;
  ASSERT_TRUE(ticker.tick());
  ASSERT_TRUE(ticker.tick());
  EXPECT_EQ(posts_.size(), 1u);

  // On again while on: the same period, nothing sent twice.
  ASSERT_TRUE(collection.set(false, true));
  ASSERT_TRUE(ticker.tick());
  ASSERT_TRUE(ticker.tick());
  EXPECT_EQ(posts_.size(), 1u);
  // Off, a screenshot meanwhile, on: a new period that began after it.
  ASSERT_TRUE(collection.set(false, false));
  write(pictures() / "Screenshot_2.png", png_);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(collection.set(false, true));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticker.tick());
  EXPECT_EQ(posts_.size(), 1u);
  std::this_thread::sleep_for(20ms);
  write(pictures() / "Screenshot_3.png", png_);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ticker.tick());
  EXPECT_EQ(posts_.size(), 2u);
}

// The folder GLib names from the user's directories file. GLib keeps the
// first configuration and home folders it is asked for, and an earlier test of
// this binary may have asked with folders of its own: the case runs in a fresh
// process that starts with this test's folders, never the user's.
TEST_F(Watch, TheFolderComesFromTheUserDirectories) {
  const fs::path config = root_ / "config";
  fs::create_directories(config);
  const auto keep = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto home = keep("HOME"), xdg = keep("XDG_CONFIG_HOME");
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool ok = [&] {
          // The child's own fixture folder holds its Pictures and Desktop.
          // Its configuration folder is the one named before it started, or
          // its own when nothing asked GLib before this line: a test's either way.
          const fs::path dir = g_get_user_config_dir();
          const std::string tests = fs::weakly_canonical(root_.parent_path()).string();
          if (!fs::weakly_canonical(dir).string().starts_with(tests)) {
            ADD_FAILURE() << "GLib took a configuration folder that is not a test's: " << dir;
            return false;
          }
          std::ofstream(dir / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"" << pictures().string()
                                                << "\"\nXDG_DESKTOP_DIR=\"" << desktop().string() << "\"\n";
          g_reload_user_special_dirs_cache();
          auto plain = find_folder();
          fs::create_directories(pictures() / "Screenshots");
          auto shots = find_folder();
          fs::remove_all(pictures());
          auto desk = find_folder();
          fs::remove_all(desktop());
          auto none = find_folder();
          EXPECT_TRUE(plain && *plain == (Folder{pictures(), false}))
              << (plain ? plain->path.string() : plain.error().message());
          EXPECT_TRUE(shots && *shots == (Folder{pictures() / "Screenshots", true}));
          EXPECT_TRUE(desk && *desk == (Folder{desktop(), false}));
          EXPECT_FALSE(none);
          if (!none) {
            EXPECT_EQ(none.error().message(), "screenshot_read_failed");
          }
          return !::testing::Test::HasFailure();
        }();
        fs::remove_all(root_);
        std::fflush(nullptr);
        ::_exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
  const auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  };
  restore("HOME", home);
  restore("XDG_CONFIG_HOME", xdg);
}

}  // namespace
}  // namespace morvalix::desktop::clips::watch
