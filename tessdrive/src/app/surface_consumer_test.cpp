/*
 * Feeds surfaces and damage straight into a SurfaceConsumer and checks both of its outlets: JSON
 * lines read from a pipe behind Output, and frame messages taken from ports the test has checked
 * in. Both queue up, so a test drains what it does not care about before the step it measures.
 * Most expectations rest on the sequence number, which rises by one for each surface, damage or
 * share start. The fixture points XDG_RUNTIME_DIR at a temporary folder before the first check-in,
 * which keeps the port names of a run to itself.
 */
#include "tessdrive/src/app/surface_consumer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessdrive/src/device/device_layer.h"

namespace morvalix::tessdrive::app {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using namespace simframe;

constexpr const char* kUdid = "5A3C0F52-8C1B-4C49-9B1E-0D4E3C2B1A00";

// The consumer as the device layer drives it: surfaces and damage from the
// test, notifications read back from the helper's output, and views that are
// real receive ports in a private runtime folder.
class Consumer : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a literal pointer, since mkdtemp() writes the chosen name into it.
    char tmpl[] = "/tmp/morvalix-consumer-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Kept for TearDown(), where an empty old_ means the variable was unset and has to be unset
    // again.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    // Non-blocking, so that notifications() returns once the pipe is empty instead of waiting for
    // another line.
    ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
    output_ = std::make_unique<Output>(pipe_[1]);
    consumer_ = std::make_unique<SurfaceConsumer>(kUdid, core::Orientation::portrait, *output_);
  }
  void TearDown() override {
    // Goes first: its destructor releases any port it still sends to, and it refers to output_,
    // whose pipe is closed below.
    consumer_.reset();
    for (auto p : ports_) sim_destroy_port(p);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    if (old_) {
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    // The error_code form does not throw, so a failed cleanup does not fail the test.
    fsys::remove_all(root_, ec);
  }

  // Checks in a view that TearDown() destroys. A test that destroys the port itself calls
  // sim_checkin() directly, or it would be destroyed twice.
  std::uint32_t view(const char* name) {
    std::uint32_t port = 0;
    EXPECT_EQ(sim_checkin(name, &port), KERN_SUCCESS);
    ports_.push_back(port);
    return port;
  }
  // Every notification written since the last call.
  std::vector<json> notifications() {
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_[0], buf, sizeof buf)) > 0;) pending_.append(buf, static_cast<std::size_t>(n));
    std::vector<json> out;
    // Takes whole lines only; a line cut off by the read stays in pending_ for the next call. The
    // erase runs as the loop's step, after the line has been parsed.
    for (std::size_t lf; (lf = pending_.find('\n')) != std::string::npos; pending_.erase(0, lf + 1)) {
      out.push_back(json::parse(pending_.substr(0, lf)));
    }
    return out;
  }
  // `xrgb` has red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: 0x00336699 is red 0x33,
  // green 0x66, blue 0x99.
  static std::shared_ptr<Surface> screen(std::uint32_t w, std::uint32_t h, std::uint32_t xrgb) {
    auto s = Surface::create(w, h);
    EXPECT_TRUE(s);
    (*s)->fill(xrgb);
    return *s;
  }
  // The next frame on `port`, with its status.
  static std::pair<sim_frame, std::shared_ptr<Surface>> receive(std::uint32_t port, kern_return_t want = KERN_SUCCESS) {
    sim_frame f;
    kern_return_t status = -1;
    auto s = sim_receive(port, ::getpid(), &f, &status);
    EXPECT_EQ(status, want);
    return {f, s};
  }
  static json helper_error() {
    return {{"jsonrpc", "2.0"},
            {"method", "helperError"},
            {"params", {{"udid", kUdid}, {"code", "surface_unavailable"}}}};
  }

  fsys::path root_;
  std::optional<std::string> old_;
  int pipe_[2]{};
  std::string pending_;
  // Declared before consumer_, which keeps a reference to it and so must be destroyed earlier.
  std::unique_ptr<Output> output_;
  std::unique_ptr<SurfaceConsumer> consumer_;
  std::vector<std::uint32_t> ports_;
};

// The numbers run: first surface 1, share start 2, damage 3, second surface 4.
TEST_F(Consumer, ANewSurfaceIsAnnouncedWithTheSequenceOfItsMessage) {
  auto first = screen(4, 6, 0x000000FF);
  consumer_->did_change_surface(first);
  EXPECT_EQ(notifications(), (std::vector<json>{{{"jsonrpc", "2.0"},
                                                 {"method", "surfaceChanged"},
                                                 {"params",
                                                  {{"udid", kUdid},
                                                   {"sequence", 1},
                                                   {"surfaceID", first->id()},
                                                   {"width", 4},
                                                   {"height", 6},
                                                   {"orientation", "portrait"}}}}}));
  const auto port = view("a");
  ASSERT_TRUE(consumer_->start_share("a"));
  auto [opened, with] = receive(port);
  EXPECT_EQ(opened.sequence, 2u);
  EXPECT_EQ(opened.has_surface, 1u);
  ASSERT_NE(with, nullptr);
  EXPECT_EQ(with->id(), first->id());

  // The view got this surface with the opening message, so the frame only names its id.
  consumer_->did_receive_damage();
  auto [damage, none] = receive(port);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(damage.sequence, 3u);
  EXPECT_EQ(damage.has_surface, 0u);
  EXPECT_EQ(damage.surface_id, first->id());

  auto second = screen(6, 4, 0x0000FF00);
  // Only stores the value; the change of surface that follows carries it to the view and into the
  // notification.
  consumer_->set_orientation(core::Orientation::landscapeLeft);
  consumer_->did_change_surface(second);
  auto [changed, now] = receive(port);
  EXPECT_EQ(changed.sequence, 4u);
  EXPECT_EQ(changed.has_surface, 1u);
  // The frame has the orientation as a number, while the notification below spells the same one as
  // "landscape_left".
  EXPECT_EQ(changed.orientation, 4u);
  EXPECT_EQ(changed.width, 6u);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->id(), second->id());
  auto seen = notifications();
  // One line since the last call: neither the share start nor the damage writes a notification.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "surfaceChanged");
  EXPECT_EQ(seen[0]["params"]["sequence"], changed.sequence);
  EXPECT_EQ(seen[0]["params"]["surfaceID"], second->id());
  EXPECT_EQ(seen[0]["params"]["orientation"], "landscape_left");
}

// The surface takes number 1, the first share 2 and the second 3, so each view has exactly one
// message waiting.
TEST_F(Consumer, ASecondShareReleasesTheFirstView) {
  consumer_->did_change_surface(screen(4, 4, 0));
  const auto a = view("first");
  const auto b = view("second");
  ASSERT_TRUE(consumer_->start_share("first"));
  ASSERT_TRUE(consumer_->start_share("second"));
  // The first view's link: its one message, then the end.
  const int link = ::accept4(static_cast<int>(a), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(link, 0);
  char buf[128];
  EXPECT_EQ(::recv(link, buf, sizeof buf, 0), 88);
  pollfd p{link, POLLIN, 0};
  // Bounds the wait to a second: a link that was never released fails here, where a bare recv()
  // would hang.
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  // Zero bytes is the end of the stream, which shows that the switch closed its side.
  EXPECT_EQ(::recv(link, buf, sizeof buf, 0), 0);
  ::close(link);
  auto [f, s] = receive(b);
  // The second view gets the surface although its id was already sent to the first, because
  // end_share() forgets that id.
  EXPECT_EQ(f.has_surface, 1u);
  EXPECT_NE(s, nullptr);
  EXPECT_EQ(f.sequence, 3u);
}

TEST_F(Consumer, DamageCountsWhileNotSharing) {
  consumer_->did_change_surface(screen(4, 4, 0));
  const auto port = view("v");
  ASSERT_TRUE(consumer_->start_share("v"));
  // Takes the first start's message away, so the later receive() returns the one from the second
  // share.
  receive(port);
  consumer_->end_share();
  EXPECT_FALSE(consumer_->sharing());
  for (int i = 0; i < 3; ++i) consumer_->did_receive_damage();
  ASSERT_TRUE(consumer_->start_share("v"));
  auto [f, s] = receive(port);
  EXPECT_EQ(f.sequence, 6u);  // the surface, the first start, three damages, this start
  EXPECT_EQ(f.has_surface, 1u) << "a new share starts with the surface";
  EXPECT_NE(s, nullptr);
}

// Surface 1, start 2, then damage 3 fails and ends the share. Damage 4 finds no share, so it is
// counted but reports nothing, which leaves one error.
TEST_F(Consumer, AGoneViewEndsTheShareWithOneError) {
  consumer_->did_change_surface(screen(4, 4, 0));
  // Drops the surfaceChanged line, so that only what the failed send writes is compared.
  notifications();
  std::uint32_t port = 0;
  ASSERT_EQ(sim_checkin("gone", &port), KERN_SUCCESS);
  ASSERT_TRUE(consumer_->start_share("gone"));
  sim_destroy_port(port);
  consumer_->did_receive_damage();
  consumer_->did_receive_damage();
  EXPECT_EQ(notifications(), std::vector<json>{helper_error()});
  EXPECT_FALSE(consumer_->sharing());
  EXPECT_EQ(consumer_->sequence(), 4u);
}

// Nothing receives from this view, so its queue fills up during the loop.
TEST_F(Consumer, DamageOnAFullQueueIsDroppedButANewSurfaceEndsTheShare) {
  consumer_->did_change_surface(screen(4, 4, 0));
  notifications();
  view("full");
  ASSERT_TRUE(consumer_->start_share("full"));
  for (int i = 0; i < 50; ++i) consumer_->did_receive_damage();
  EXPECT_TRUE(notifications().empty());
  EXPECT_TRUE(consumer_->sharing());
  // One surface, one start and 50 damages; dropped frames count like sent ones.
  EXPECT_EQ(consumer_->sequence(), 52u);

  // Nothing has made room in the queue, so this replacement cannot be delivered.
  consumer_->did_change_surface(screen(4, 4, 0));
  auto seen = notifications();
  ASSERT_EQ(seen.size(), 2u);
  // The order follows did_change_surface(): deliver() reports the lost share first, then
  // announce() describes the surface, which is still good for screenshots or another share.
  EXPECT_EQ(seen[0], helper_error());
  EXPECT_EQ(seen[1]["method"], "surfaceChanged");
  EXPECT_FALSE(consumer_->sharing());
}

TEST_F(Consumer, ALostSurfaceEndsTheShareAndIsAnnouncedAsUnavailable) {
  consumer_->did_change_surface(screen(4, 4, 0));
  const auto port = view("v");
  ASSERT_TRUE(consumer_->start_share("v"));
  receive(port);
  notifications();
  consumer_->did_change_surface(nullptr);
  // The first comes from deliver(), whose send has no surface to describe, the second from
  // announce().
  EXPECT_EQ(notifications(), (std::vector<json>{helper_error(), helper_error()}));
  EXPECT_FALSE(consumer_->sharing());
  EXPECT_TRUE(consumer_->png(root_ / "x.png").error().is(device::ErrSurfaceUnavailable));
}

TEST_F(Consumer, StartShareFailures) {
  EXPECT_TRUE(consumer_->start_share("v").error().is(device::ErrSurfaceUnavailable)) << "no surface yet";
  consumer_->did_change_surface(screen(4, 4, 0));
  const auto port = view("v");
  ASSERT_TRUE(consumer_->start_share("v"));
  receive(port);
  // The lookup fails before the old share is touched, so "v" must still receive the next damage.
  auto r = consumer_->start_share("nobody");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(device::ErrSurfaceUnavailable));
  EXPECT_TRUE(consumer_->sharing()) << "a name nobody holds leaves the share alone";
  consumer_->did_receive_damage();
  auto [f, s] = receive(port);
  // Surface 1, start 2, damage 3; a counted failure would have made this 4.
  EXPECT_EQ(f.sequence, 3u) << "a failed lookup counts no frame";
}

TEST_F(Consumer, PngLeavesOnlyTheFinalFile) {
  const fsys::path dir = root_ / "shots";
  fsys::create_directory(dir);
  const fsys::path target = dir / "screen.png";
  EXPECT_TRUE(consumer_->png(target).error().is(device::ErrSurfaceUnavailable));
  // Without a surface png() returns before it picks a temporary name, so the folder stays empty.
  EXPECT_TRUE(fsys::is_empty(dir));

  consumer_->did_change_surface(screen(12, 9, 0x00336699));
  ASSERT_TRUE(consumer_->png(target));
  ASSERT_TRUE(consumer_->png(target)) << "an existing file is replaced";
  std::vector<std::string> names;
  // The iterator lists dot files too, so a leftover temporary would show up in `names`.
  for (const auto& e : fsys::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"screen.png"});

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, target.c_str())) << image.message;
  // Set between the two read calls: it selects the layout libpng converts to, and PNG_IMAGE_SIZE
  // below depends on it.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) << image.message;
  // The sides differ, so a swapped width and height would be noticed.
  EXPECT_EQ(image.width, 12u);
  EXPECT_EQ(image.height, 9u);
  // The pixel at x 5, y 5 in rows of 12: (60 + 5) * 4 = byte 260.
  const std::size_t at = (5 * 12 + 5) * 4;
  // Red comes first and alpha is 255, though the fill had blue in its lowest byte and 0 in its
  // highest.
  EXPECT_EQ((std::vector<int>{px[at], px[at + 1], px[at + 2], px[at + 3]}), (std::vector<int>{0x33, 0x66, 0x99, 255}));

  // A target in a folder that does not exist fails, with nothing left.
  EXPECT_FALSE(consumer_->png(root_ / "missing" / "x.png"));
  // A rename that fails (onto a folder) removes the temporary.
  fsys::create_directory(dir / "taken");
  fsys::create_directory(dir / "taken" / "child");
  // By the time the rename fails the temporary is fully written, so this covers its removal.
  EXPECT_FALSE(consumer_->png(dir / "taken"));
  names.clear();
  for (const auto& e : fsys::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, and with two entries the comparison needs a fixed one.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"screen.png", "taken"}));
}

}  // namespace
}  // namespace morvalix::tessdrive::app
