#include "apps/desktop/src/clips/collection/collection.h"

#include <atomic>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/clips/upload/upload.h"

namespace morvalix::desktop::clips {
namespace {

using namespace std::chrono_literals;

// A clipboard the test writes: what it holds and its change count, with an
// optional change that lands while the next read is under way.
class FakeClipboard : public ClipboardReader {
 public:
  Result<std::optional<std::string>> read_image() override {
    std::lock_guard l(mu);
    ++reads;
    if (change_during_read) {
      change_during_read = false;
      ++count;
    }
    if (error) return fail(Error(*error));
    return image;
  }
  std::int64_t change_count() override {
    std::lock_guard l(mu);
    ++looks;
    return count;
  }
  void copy(std::optional<std::string> bytes) {
    std::lock_guard l(mu);
    image = std::move(bytes);
    error.reset();
    ++count;
  }
  void fails_with(std::string code) {
    std::lock_guard l(mu);
    error = std::move(code);
    ++count;
  }

  std::mutex mu;
  std::optional<std::string> image;
  std::optional<std::string> error;
  std::int64_t count = 0;
  int reads = 0;
  int looks = 0;
  bool change_during_read = false;
};

// The uploads made, and the failure the next ones give while set.
struct FakeServer {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> posts;
  std::vector<std::string> attempts;
  std::optional<std::string> down;
  watch::Upload upload() {
    return [this](const std::string& bytes, std::string_view kind) -> Result<nlohmann::ordered_json> {
      std::lock_guard l(mu);
      attempts.push_back(bytes);
      if (down) return fail(Error(*down));
      posts.emplace_back(std::string(kind), bytes);
      return nlohmann::ordered_json::object();
    };
  }
  std::size_t count() {
    std::lock_guard l(mu);
    return posts.size();
  }
};

class Collect : public ::testing::Test {
 protected:
  Collect() : ticker_(collection_, links()) {}
  Links links() {
    Links l;
    l.reader = reader_;
    l.emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(events_mu_);
      events_.emplace_back(std::string(name), std::string(payload));
    };
    l.upload = server_.upload();
    l.find_folder = [] { return Result<watch::Folder>(fail(ErrScreenshotReadFailed)); };
    return l;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(events_mu_);
    std::vector<std::string> out;
    for (auto& [name, payload] : events_) {
      EXPECT_EQ(name, kCollectionErrorEvent);
      out.push_back(payload);
    }
    return out;
  }
  void tick() { ASSERT_TRUE(ticker_.tick()); }

  std::shared_ptr<FakeClipboard> reader_ = std::make_shared<FakeClipboard>();
  FakeServer server_;
  std::mutex events_mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  Collection collection_;
  Ticker ticker_;
};

TEST_F(Collect, CopiedImagesAreUploadedOnceAndNothingElseIs) {
  ASSERT_TRUE(collection_.set(true, false));
  struct Step {
    const char* what;
    std::function<void(FakeClipboard&)> act;
    std::size_t posts;
  };
  const std::vector<Step> steps = {
      {"nothing on the clipboard", [](FakeClipboard&) {}, 0},
      {"text", [](FakeClipboard& c) { c.copy(std::nullopt); }, 0},
      {"an image", [](FakeClipboard& c) { c.copy("png-1"); }, 1},
      {"no change", [](FakeClipboard&) {}, 1},
      {"the same bytes under a new count", [](FakeClipboard& c) { c.copy("png-1"); }, 1},
      {"another image", [](FakeClipboard& c) { c.copy("png-2"); }, 2},
      {"the first one again", [](FakeClipboard& c) { c.copy("png-1"); }, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(*reader_);
    tick();
    EXPECT_EQ(server_.count(), s.posts);
  }
  EXPECT_EQ(server_.posts[0], (std::pair<std::string, std::string>{"copied", "png-1"}));
  EXPECT_EQ(server_.posts[2].second, "png-1");
  EXPECT_TRUE(events().empty());
  // One change-count look a tick when nothing moved: the data are not read.
  const int reads = reader_->reads;
  tick();
  tick();
  EXPECT_EQ(reader_->reads, reads);
}

TEST_F(Collect, AClipboardChangingWhileReadIsReadAtTheNextTick) {
  ASSERT_TRUE(collection_.set(true, false));
  reader_->copy("png-1");
  reader_->change_during_read = true;
  tick();
  EXPECT_EQ(server_.count(), 0u);
  tick();
  ASSERT_EQ(server_.count(), 1u);
  EXPECT_EQ(reader_->reads, 2);
}

TEST_F(Collect, AFailedUploadStaysPendingAndIsReportedOnce) {
  ASSERT_TRUE(collection_.set(true, false));
  server_.down = "network";
  reader_->copy("png-1");
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(events(), std::vector<std::string>{"\"network\""});
  // Tried at every tick with the same bytes, read from the clipboard once.
  EXPECT_EQ(server_.attempts, std::vector<std::string>(3, "png-1"));
  EXPECT_EQ(reader_->reads, 1);
  server_.down.reset();
  tick();
  ASSERT_EQ(server_.count(), 1u);
  EXPECT_EQ(server_.posts[0].second, "png-1");
  tick();
  EXPECT_EQ(server_.count(), 1u);
  EXPECT_EQ(events().size(), 1u);
  // A success in between lets the next failure through again.
  server_.down = "network";
  reader_->copy("png-2");
  tick();
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(Collect, SwitchingTheClipboardOffDropsThePendingImage) {
  ASSERT_TRUE(collection_.set(true, false));
  server_.down = "network";
  reader_->copy("png-1");
  tick();
  ASSERT_TRUE(collection_.set(false, false));
  server_.down.reset();
  ASSERT_TRUE(collection_.set(true, false));
  tick();
  tick();
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(Collect, AnImageCopiedWhileOffIsUploadedWhenSwitchedOn) {
  reader_->copy("png-1");
  tick();
  EXPECT_EQ(reader_->reads, 0);
  ASSERT_TRUE(collection_.set(true, false));
  tick();
  ASSERT_EQ(server_.count(), 1u);
  EXPECT_EQ(server_.posts[0].second, "png-1");
}

TEST_F(Collect, TheDesktopsOwnCopyIsNeverUploadedAndDropsWhatWasPending) {
  ASSERT_TRUE(collection_.set(true, false));
  server_.down = "network";
  reader_->copy("png-1");
  tick();
  auto image = std::make_shared<const Rgba>(Rgba{std::string(2 * 3 * 4, '\x7f'), 2, 3});
  int writes = 0;
  const Write write = [&](const Rgba& r) -> Result<void> {
    EXPECT_EQ(r.width, 2u);
    ++writes;
    reader_->copy("own-png");
    return {};
  };
  ASSERT_TRUE(collection_.copy(image, write, *reader_));
  EXPECT_EQ(writes, 1);
  server_.down.reset();
  tick();
  tick();
  EXPECT_EQ(server_.count(), 0u);

  struct Case {
    const char* what;
    std::shared_ptr<const Rgba> image;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"no such image", nullptr, "clipboard_failed"},
      {"no pixels", std::make_shared<const Rgba>(Rgba{"", 0, 100}), "clip_too_large"},
      {"too many pixels", std::make_shared<const Rgba>(Rgba{"", 8000, 6000}), "clip_too_large"},
      {"a buffer not four bytes a pixel", std::make_shared<const Rgba>(Rgba{"abc", 1, 1}), "clip_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = collection_.copy(c.image, write, *reader_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.code);
  }
  EXPECT_EQ(writes, 1);
  auto refused = collection_.copy(image, [](const Rgba&) -> Result<void> { return fail(ErrClipboardFailed); }, *reader_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "clipboard_failed");
}

TEST_F(Collect, ALastingReadFailureIsOneEventAndTheClipboardIsReadEveryTick) {
  ASSERT_TRUE(collection_.set(true, false));
  // What the conversion answers for an image of 8,000 by 6,000 pixels.
  reader_->fails_with("clip_too_large");
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(reader_->reads, 3);
  EXPECT_EQ(events(), std::vector<std::string>{"\"clip_too_large\""});
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(Collect, ABrokenPollerLockFailsEveryTickWithOneEvent) {
  ASSERT_TRUE(collection_.set(true, false));
  try {
    auto held = collection_.poller.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(events(), std::vector<std::string>{"\"clipboard_read_failed\""});
  auto set = collection_.set(false, false);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "clipboard_read_failed");
  auto copied = collection_.copy(std::make_shared<const Rgba>(Rgba{std::string(4, '\0'), 1, 1}),
                                 [](const Rgba&) -> Result<void> { return {}; }, *reader_);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "clipboard_failed");
}

TEST_F(Collect, ABrokenSettingsLockEndsTheTicks) {
  try {
    auto held = collection_.settings.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(ticker_.tick());
  auto set = collection_.set(true, true);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "clipboard_read_failed");
}

TEST_F(Collect, ScreenshotFailuresAreReportedApartFromTheClipboards) {
  ASSERT_TRUE(collection_.set(true, true));
  reader_->fails_with("clipboard_read_failed");
  tick();
  tick();
  EXPECT_EQ(events(), (std::vector<std::string>{"\"clipboard_read_failed\"", "\"screenshot_read_failed\""}));
  // Screenshots off: their slot is left alone, so on again reports nothing new.
  ASSERT_TRUE(collection_.set(true, false));
  tick();
  EXPECT_EQ(events().size(), 2u);
}

// The thread itself: asleep while both sources are off, a tick a period
// once one is on, and gone at stop.
TEST(CollectionThread, SleepsWhileOffAndTicksWhileOn) {
  auto reader = std::make_shared<FakeClipboard>();
  FakeServer server;
  Collection collection;
  Links links;
  links.reader = reader;
  links.upload = server.upload();
  links.tick = 20ms;
  collection.start(links);
  reader->copy("png-1");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.count(), 0u);
  ASSERT_TRUE(collection.set(true, false));
  for (int i = 0; i < 500 && server.count() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.count(), 1u);
  ASSERT_TRUE(collection.set(false, false));
  std::this_thread::sleep_for(100ms);
  auto looks = [&] {
    std::lock_guard l(reader->mu);
    return reader->looks;
  };
  const int before = looks();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(looks(), before);
  const auto start = std::chrono::steady_clock::now();
  collection.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace morvalix::desktop::clips
