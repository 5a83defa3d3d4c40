#include "apps/desktop/src/clips/clipboard/clipboard.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/clips/collection/collection.h"
#include "apps/desktop/src/commands/clips.h"
#include "server/internal/clips/imagetest/imagetest.h"
#include "tests/support/http_client.h"
#include "tests/support/http_standin.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::desktop::clips {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Turns the main loop, as the desktop's would, until done says so or the
// limit passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return done();
}
void spin_for(std::chrono::milliseconds d) {
  spin_until([] { return false; }, d);
}

std::string encode(std::string_view format, GdkPixbuf* pixbuf) {
  gchar* buffer = nullptr;
  gsize length = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, std::string(format).c_str(), nullptr, nullptr));
  std::string out(buffer, length);
  g_free(buffer);
  return out;
}
// An image of another format than PNG or JPEG, as the TIFF of another
// system would be.
std::string bmp(int width, int height) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(p, 0x3366ccff);
  auto out = encode("bmp", p);
  g_object_unref(p);
  return out;
}
// The width and height of encoded image bytes, {0, 0} when undecodable.
std::pair<int, int> size_of(const std::string& bytes) {
  GdkPixbufLoader* l = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(l, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  gdk_pixbuf_loader_close(l, nullptr);
  GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(l);
  std::pair<int, int> out{p ? gdk_pixbuf_get_width(p) : 0, p ? gdk_pixbuf_get_height(p) : 0};
  g_object_unref(l);
  return out;
}

// A header alone that claims an image of width x height: a decoder that
// took the pixels first would ask for all that memory.
std::string bmp_header(std::int32_t width, std::int32_t height) {
  std::string h(54, '\0');
  auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  h[0] = 'B';
  h[1] = 'M';
  put(2, 54 + 16, 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, static_cast<std::uint32_t>(width), 4);
  put(22, static_cast<std::uint32_t>(height), 4);
  put(26, 1, 2);
  put(28, 24, 2);
  return h + std::string(16, '\0');
}

TEST(ToPng, ConvertsOtherFormatsAndChecksTheSizeFirst) {
  auto png = to_png(bmp(30, 20));
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_TRUE(png->starts_with("\x89PNG"));
  EXPECT_EQ(size_of(*png), (std::pair<int, int>{30, 20}));
  struct Case {
    const char* what;
    std::string data;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"8,000 by 6,000 pixels", bmp_header(8000, 6000), "clip_too_large"},
      {"just past the pixel limit", bmp_header(40'000'001, 1), "clip_too_large"},
      {"data past the decoder's limit", std::string(kMaxConvertBytes + 1, 'x'), "clip_too_large"},
      {"no image at all", "not an image", "clipboard_read_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = to_png(c.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.code);
  }
}

TEST(Images, TheTableIsBounded) {
  Images images;
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < Images::kMaxLive; ++i) {
    auto id = images.add({std::string(4, '\0'), 1, 1});
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  auto full = images.add({});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "image_table_full");
  EXPECT_TRUE(images.close(ids[3]));
  EXPECT_FALSE(images.close(ids[3]));
  EXPECT_EQ(images.find(ids[3]), nullptr);
  auto again = images.add({});
  ASSERT_TRUE(again);
  EXPECT_NE(*again, ids[3]);
  EXPECT_NE(images.find(ids[0]), nullptr);
}

// The desktop's clipboard half in this process on the test's display, the
// real server behind a loopback relay that counts the clips posted to it.
class ClipboardCollection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_dir_ = new testing::TempDir();
    server_ = new testing::StartedServer(testing::start_server(MORVALIX_SERVER_BIN, *server_dir_));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete server_dir_;
  }

  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    ASSERT_NE(server_, nullptr);
    relay_.respond([this](const testing::StandinRequest& r) -> std::optional<testing::StandinAnswer> {
      std::map<std::string, std::string> headers;
      for (const char* name : {"Authorization", "Content-Type"})
        if (auto v = r.header(name)) headers[name] = *v;
      std::string addr;
      {
        std::lock_guard l(mu_);
        addr = server_ ? server_->addr : "";
        if (r.method == "POST") ++posts_seen_;
      }
      try {
        if (addr.empty()) throw std::runtime_error("down");
        auto answer = testing::request(addr, r.method, r.target, headers, r.body);
        std::lock_guard l(mu_);
        if (r.method == "POST" && answer.status / 100 == 2) posts_.push_back(r);
        return testing::StandinAnswer{.status = answer.status, .body = answer.body};
      } catch (const std::exception&) {
        return testing::StandinAnswer{.status = 502, .body = "down", .content_type = "text/plain"};
      }
    });
    write_connection();
    clipboard_ = SystemClipboard::open();
    links_ = {collection_, std::make_shared<Images>(), clipboard_,
              [c = clipboard_](const Rgba& image) { return c->write(image); }};
    table_ = std::make_unique<commands::Table>(commands::collection_rows(links_));
    Links l;
    l.reader = clipboard_;
    l.emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mu_);
      EXPECT_EQ(name, kCollectionErrorEvent);
      events_.emplace_back(payload);
    };
    l.tick = 100ms;
    collection_->start(l);
  }
  void TearDown() override {
    if (!clipboard_) return;
    // The test's own xclip servers end when the clipboard is taken.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "end", -1);
    spin_for(100ms);
    clipboard_->close();
    collection_->stop();
    ::unsetenv("MORVALIX_CONNECTION_FILE");
  }

  // Written whole and then renamed into place, as the server writes it, so
  // the collection never reads half a file.
  void write_connection() { write_connection(server_->token); }
  void write_connection(const std::string& token) {
    const auto file = fs::path(dir_.path) / "connection.json";
    const auto next = fs::path(dir_.path) / "connection.json.next";
    const std::string url = relay_.url();
    std::ofstream(next) << R"({"addr":")" << url.substr(url.find("//") + 2) << R"(","token":")" << token << "\"}";
    ::chmod(next.c_str(), 0600);
    fs::rename(next, file);
    ::setenv("MORVALIX_CONNECTION_FILE", file.c_str(), 1);
  }
  // xclip takes the clipboard with these bytes under this target.
  void xclip_in(const std::string& target, const std::string& bytes) {
    const auto file = fs::path(dir_.path) / ("in-" + std::to_string(files_++));
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string cmd =
        "xclip -selection clipboard -t '" + target + "' -i '" + file.string() + "' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // What the clipboard offers under target, read while this loop serves it.
  std::string xclip_out(const std::string& target) {
    auto out = std::async(std::launch::async, [target] {
      std::string cmd = "xclip -selection clipboard -o -t '" + target + "' 2>/dev/null";
      std::string got;
      if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
        ::pclose(p);
      }
      return got;
    });
    spin_until([&] { return out.wait_for(0ms) == std::future_status::ready; });
    return out.get();
  }
  std::size_t posts() {
    std::lock_guard l(mu_);
    return posts_.size();
  }
  testing::StandinRequest post(std::size_t i) {
    std::lock_guard l(mu_);
    return posts_.at(i);
  }
  std::vector<std::string> events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // Dispatched on the main thread, as the window's bridge does, while the
  // loop goes on serving the clipboard reads under way.
  std::pair<bool, std::string> call(std::string_view name, const json& args) {
    auto got = std::make_shared<std::optional<std::pair<bool, std::string>>>();
    auto got_mu = std::make_shared<std::mutex>();
    EXPECT_TRUE(table_->dispatch(name, args, commands::Resolver([got, got_mu](bool ok, std::string encoded) {
                                   std::lock_guard l(*got_mu);
                                   got->emplace(ok, std::move(encoded));
                                 })));
    auto answered = [&] {
      std::lock_guard l(*got_mu);
      return got->has_value();
    };
    if (!spin_until(answered)) return {false, "no answer"};
    std::lock_guard l(*got_mu);
    return **got;
  }
  // Ticks enough for the collection to have looked at the latest change.
  void settle() { spin_for(1200ms); }

  static inline testing::TempDir* server_dir_ = nullptr;
  static inline testing::StartedServer* server_ = nullptr;
  static inline std::mutex mu_;
  testing::TempDir dir_;
  testing::HttpStandin relay_;
  std::vector<testing::StandinRequest> posts_;
  std::size_t posts_seen_ = 0;
  std::vector<std::string> events_;
  std::shared_ptr<Collection> collection_ = std::make_shared<Collection>();
  std::shared_ptr<SystemClipboard> clipboard_;
  commands::CollectionLinks links_;
  std::unique_ptr<commands::Table> table_;
  int files_ = 0;
};

TEST_F(ClipboardCollection, CopiedImagesBecomeCopiedClipsOnce) {
  ASSERT_EQ(call("set_clip_collection", {{"clipboard", true}, {"screenshots", false}}),
            (std::pair<bool, std::string>{true, "null"}));
  const std::string png = ::morvalix::clips::imagetest::PNG(24, 16, 7);
  xclip_in("image/png", png);
  ASSERT_TRUE(spin_until([&] { return posts() == 1; })) << posts();
  EXPECT_EQ(post(0).target, "/v1/clips?kind=copied");
  EXPECT_EQ(post(0).body, png);

  xclip_in("image/png", png);
  settle();
  EXPECT_EQ(posts(), 1u);

  ASSERT_EQ(std::system("printf 'some text' | xclip -selection clipboard >/dev/null 2>&1"), 0);
  settle();
  EXPECT_EQ(posts(), 1u);

  xclip_in("image/bmp", bmp(30, 20));
  ASSERT_TRUE(spin_until([&] { return posts() == 2; })) << posts();
  EXPECT_TRUE(post(1).body.starts_with("\x89PNG"));
  EXPECT_EQ(size_of(post(1).body), (std::pair<int, int>{30, 20}));

  const std::string jpeg = ::morvalix::clips::imagetest::JPEG(32, 24, 3);
  xclip_in("image/jpeg", jpeg);
  ASSERT_TRUE(spin_until([&] { return posts() == 3; })) << posts();
  EXPECT_EQ(post(2).body, jpeg);

  // An image far too large to decode: one event, however long it stays.
  xclip_in("image/bmp", bmp_header(8000, 6000));
  ASSERT_TRUE(spin_until([&] { return !events().empty(); }));
  settle();
  EXPECT_EQ(events(), std::vector<std::string>{"\"clip_too_large\""});
  EXPECT_EQ(posts(), 3u);

  auto listed = json::parse(server_->call("GET", "/v1/clips").body, nullptr, false);
  std::size_t copied = 0;
  for (const auto& c : listed)
    if (c["kind"] == "copied") ++copied;
  EXPECT_EQ(copied, 3u) << listed.dump();
}

TEST_F(ClipboardCollection, TheDesktopsOwnImageIsNeverSentBack) {
  ASSERT_TRUE(call("set_clip_collection", {{"clipboard", true}, {"screenshots", false}}).first);
  std::string rgba;
  for (int i = 0; i < 4 * 3; ++i) rgba += std::string{'\x10', '\x80', static_cast<char>(i * 20), '\xff'};
  std::string text(sodium_base64_ENCODED_LEN(rgba.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(rgba.data()), rgba.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  auto [made, id] = call("image_new", {{"rgba", text}, {"width", 4}, {"height", 3}});
  ASSERT_TRUE(made) << id;
  EXPECT_EQ(call("copy_clip_image", {{"image", json::parse(id)}}), (std::pair<bool, std::string>{true, "null"}));
  settle();
  EXPECT_EQ(posts(), 0u);
  const std::string back = xclip_out("image/png");
  ASSERT_TRUE(back.starts_with("\x89PNG")) << back.size();
  EXPECT_EQ(size_of(back), (std::pair<int, int>{4, 3}));
  settle();
  EXPECT_EQ(posts(), 0u);

  EXPECT_EQ(call("copy_clip_image", {{"image", 999}}), (std::pair<bool, std::string>{false, "clipboard_failed"}));
  auto [thin_ok, thin] = call("image_new", {{"rgba", ""}, {"width", 0}, {"height", 100}});
  ASSERT_TRUE(thin_ok) << thin;
  EXPECT_EQ(call("copy_clip_image", {{"image", json::parse(thin)}}),
            (std::pair<bool, std::string>{false, "clip_too_large"}));
  EXPECT_FALSE(call("image_new", {{"rgba", "not base64!"}, {"width", 1}, {"height", 1}}).first);
  for (int live = 2; live < 16; ++live) ASSERT_TRUE(call("image_new", {{"rgba", ""}, {"width", 1}, {"height", 1}}).first);
  EXPECT_EQ(call("image_new", {{"rgba", ""}, {"width", 1}, {"height", 1}}),
            (std::pair<bool, std::string>{false, "image_table_full"}));
  EXPECT_EQ(call("image_close", {{"id", json::parse(thin)}}), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_TRUE(call("image_new", {{"rgba", ""}, {"width", 1}, {"height", 1}}).first);
  EXPECT_TRUE(events().empty());
}

TEST_F(ClipboardCollection, AStoppedServerIsOneEventAndTheImageFollowsOnceItIsBack) {
  ASSERT_TRUE(call("set_clip_collection", {{"clipboard", true}, {"screenshots", false}}).first);
  {
    std::lock_guard l(mu_);
    delete server_;
    server_ = nullptr;
  }
  const std::string png = ::morvalix::clips::imagetest::PNG(18, 12, 11);
  xclip_in("image/png", png);
  ASSERT_TRUE(spin_until([&] { return !events().empty(); }));
  settle();
  EXPECT_EQ(events(), std::vector<std::string>{"\"network\""});
  auto restarted = new testing::StartedServer(testing::start_server(MORVALIX_SERVER_BIN, *server_dir_));
  // The new token is in the file before the relay reaches the new server: a
  // retry in between would otherwise bring the old token to it, a second
  // failure of another kind.
  write_connection(restarted->token);
  {
    std::lock_guard l(mu_);
    server_ = restarted;
  }
  ASSERT_TRUE(spin_until([&] { return posts() == 1; }, 30s));
  EXPECT_EQ(post(0).body, png);
  settle();
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace morvalix::desktop::clips
