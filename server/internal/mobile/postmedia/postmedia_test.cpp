/*
 * Tests the preview from image bytes to JPEG, then the handler, then the two readers behind it.
 * Preview tests feed generated or deliberately damaged images and decode the result to compare
 * size and colour. Handler tests route requests through a real Mux with an in-memory post and a
 * recording media reader, so they can see which entry was asked for. Reader tests use a temporary
 * folder tree and a test database.
 */
#include "server/internal/mobile/postmedia/postmedia.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/internal/clips/imagetest/imagetest.h"
#include "server/internal/mobile/postmedia/imagetest/imagetest.h"
#include "server/internal/store/threadstore/testdb.h"
#include "tests/support/recording_writer.h"

namespace morvalix::mobile::postmedia {
namespace {

namespace clipimg = clips::imagetest;
namespace img = imagetest;
using testing::RecordingWriter;

const Context kCtx = Context::Background();

// On failure it records the error and returns an empty image, so a caller has to check the size
// before it reads pixels.
imagetest::Decoded decoded(const Result<std::string>& jpeg) {
  EXPECT_TRUE(jpeg) << (jpeg ? "" : jpeg.error().message());
  if (!jpeg) return {};
  auto d = img::DecodeJPEG(*jpeg);
  EXPECT_TRUE(d.has_value()) << "the preview is a whole JPEG";
  return d.value_or(imagetest::Decoded{});
}

// The longer side is capped at 1080 and the other is scaled with the fraction dropped, but not
// below 1. For 1081 × 7, 7 * 1080 / 1081 is 6.99 and gives 6; for 5000 × 2 the result 0 is raised
// to 1. An image within the bound, such as 1000 × 1, keeps its size.
TEST(Preview, TheLongestSideBecomes1080WithIntegerDivision) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  for (const auto& c : {Case{4000, 2000, 1080, 540}, Case{1000, 1, 1000, 1}, Case{5000, 2, 1080, 1},
                        Case{2, 5000, 1, 1080}, Case{2000, 4000, 540, 1080}, Case{1080, 1080, 1080, 1080},
                        Case{1081, 7, 1080, 6}, Case{3000, 1001, 1080, 360}, Case{1, 1, 1, 1}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto d = decoded(preview(clipimg::PNG(c.w, c.h, 1, true)));
    EXPECT_EQ(d.width, c.want_w);
    EXPECT_EQ(d.height, c.want_h);
  }
}

// Black at alpha 128 over white leaves 255 * (255 - 128) / 255 = 127 in each channel, the value
// expected for the half-transparent case.
TEST(Preview, ColoursSurviveAndTransparencyTurnsWhite) {
  struct Case {
    const char* name;
    std::string image;
    int r, g, b;
  };
  const Case cases[] = {
      {"opaque PNG", img::RGBA(40, 30, 20, 160, 40, 255), 20, 160, 40},
      {"transparent PNG", img::RGBA(40, 30, 0, 0, 0, 0), 255, 255, 255},
      {"half-transparent black PNG", img::RGBA(40, 30, 0, 0, 0, 128), 127, 127, 127},
      {"GIF's first frame", img::GIF(40, 30, 200, 20, 20), 200, 20, 20},
      {"GIF's transparent colour", img::GIF(40, 30, 0, 0, 0, true), 255, 255, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The image makers return an empty string when they fail, which would otherwise look like a
    // fault of the preview.
    ASSERT_FALSE(c.image.empty());
    auto d = decoded(preview(c.image));
    ASSERT_EQ(d.width, 40u);
    ASSERT_EQ(d.height, 30u);
    // The first pixel, the last pixel and the middle one.
    for (auto [x, y] : {std::pair{0u, 0u}, std::pair{39u, 29u}, std::pair{20u, 15u}}) {
      const auto* p = d.at(x, y);
      // JPEG is lossy, so a channel may be off by up to 6.
      EXPECT_NEAR(p[0], c.r, 6) << x << "," << y;
      EXPECT_NEAR(p[1], c.g, 6) << x << "," << y;
      EXPECT_NEAR(p[2], c.b, 6) << x << "," << y;
    }
  }
  // A large transparent image: the corner of the scaled preview is white.
  auto big = decoded(preview(img::RGBA(2400, 1200, 0, 0, 0, 0)));
  // Stops the test here if the preview failed, because the pixel reads below need a non-empty
  // image.
  ASSERT_EQ(big.width, 1080u);
  for (int ch = 0; ch < 3; ++ch) EXPECT_GE(big.at(0, 0)[ch], 250);
}

// Both sides are below 1080, and a preview does not enlarge.
TEST(Preview, JPEGInputKeepsItsSize) {
  auto d = decoded(preview(clipimg::JPEG(300, 200, 3)));
  EXPECT_EQ(d.width, 300u);
  EXPECT_EQ(d.height, 200u);
}

TEST(Preview, TheSizeIsCheckedFromTheHeaderBeforeAnyDecode) {
  // Header-only PNGs: nothing to decode. Too large is refused as invalid at
  // once; a size within the bound goes on and fails in the decoder.
  auto large = preview(clipimg::PNGHeader(10000, 4001));
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().is(ErrInvalid)) << large.error().message();
  auto small = preview(clipimg::PNGHeader(100, 100));
  ASSERT_FALSE(small);
  EXPECT_FALSE(small.error().is(ErrInvalid)) << "a decode was tried: " << small.error().message();

  auto gif_screen = [](std::uint16_t w, std::uint16_t h) {
    std::string g = img::GIF(4, 4, 1, 2, 3);
    // A GIF keeps its screen size in bytes 6 to 9, right after the six-byte signature, low byte
    // first: a width of 300 would be 2C 01. The frame inside stays 4 × 4; only the screen claims
    // another size.
    g[6] = static_cast<char>(w & 0xFF);
    g[7] = static_cast<char>(w >> 8);
    g[8] = static_cast<char>(h & 0xFF);
    g[9] = static_cast<char>(h >> 8);
    return g;
  };
  struct Case {
    const char* name;
    std::string image;
  };
  // 40,000,001 × 1 is one pixel over the bound. The square of 2^32-1 does not fit a signed 64-bit
  // integer, so that case also covers a pixel count that would overflow. The signature-only inputs
  // end before a size can be read.
  const Case invalid[] = {
      {"PNG of 0 width", clipimg::PNGHeader(0, 10)},
      {"PNG of 0 height", clipimg::PNGHeader(10, 0)},
      {"PNG just above the bound", clipimg::PNGHeader(40'000'001, 1)},
      {"PNG of 2^32-1 sides", clipimg::PNGHeader(0xFFFFFFFF, 0xFFFFFFFF)},
      {"GIF screen above the bound", gif_screen(65535, 65535)},
      {"GIF screen of 0", gif_screen(0, 4)},
      {"not an image", "hello, world"},
      {"empty", ""},
      {"a PNG signature only", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"a GIF signature only", "GIF89a"},
      {"a JPEG start only", "\xFF\xD8\xFF"},
  };
  for (const auto& c : invalid) {
    auto r = preview(c.image);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrInvalid)) << c.name << ": " << r.error().message();
  }
}

// A preview is whole or fails: damaged input must not give a partly filled picture.
TEST(Preview, DamagedImagesFail) {
  const std::string jpeg = clipimg::JPEG(64, 64, 5), png = clipimg::PNG(64, 64, 5), gif = img::GIF(64, 64, 9, 9, 9);
  struct Case {
    const char* name;
    std::string image;
  };
  std::string flipped = png;
  flipped[flipped.size() / 2] ^= 0x55;  // the image data's checksum no longer holds
  // Cutting two bytes from the JPEG removes its end marker. The GIF without a frame keeps the 13
  // bytes of signature and screen descriptor and the 6 bytes of a two-colour palette, followed by
  // the closing ";".
  const Case cases[] = {
      {"truncated JPEG", jpeg.substr(0, jpeg.size() / 2)},
      {"JPEG without its end", jpeg.substr(0, jpeg.size() - 2)},
      {"truncated PNG", png.substr(0, png.size() / 2)},
      {"PNG with damaged data", flipped},
      {"truncated GIF", gif.substr(0, 20)},
      {"GIF without any frame", gif.substr(0, 13 + 6) + ";"},
  };
  for (const auto& c : cases) EXPECT_FALSE(preview(c.image)) << c.name;
  // The frame may not reach beyond the screen.
  std::string wide = img::GIF(8, 8, 1, 1, 1);
  // Lowers the screen width from 8 to 4 while the frame descriptor still says 8.
  wide[6] = 4;
  EXPECT_FALSE(preview(wide));
}

TEST(Preview, HeadersTellFormatAndSize) {
  struct Case {
    const char* name;
    std::string image;
    Header want;
  };
  // The PNG is above the pixel bound and its header still reads: ReadHeader reports the size, and
  // the bound is applied by preview.
  const Case cases[] = {
      {"png", clipimg::PNGHeader(10000, 4001), {"png", 10000, 4001}},
      {"jpeg", clipimg::JPEG(33, 17), {"jpeg", 33, 17}},
      {"gif", img::GIF(300, 2, 0, 0, 0), {"gif", 300, 2}},
  };
  for (const auto& c : cases) {
    auto h = ReadHeader(c.image);
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(h->Format, c.want.Format);
    EXPECT_EQ(h->Width, c.want.Width) << c.name;
    EXPECT_EQ(h->Height, c.want.Height) << c.name;
  }
}

// ---- the handler ----

class FakePosts final : public PostReader {
 public:
  // Knows a single post; another id gets the same error the real store gives.
  Result<Post> Get(const Context&, const std::string& id) override {
    if (id != post.ID) return fail(ErrPostNotFound);
    return post;
  }
  Post post;
};

// The reader callback captures the fixture and looks at image and read_error at call time, so a
// test can change them between requests. It records each call in reads before deciding the answer.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    // Entry 0 is an image and entry 1 a video with a poster, so index 2 is the first one out of
    // range.
    posts_.post = {"p1", "proj", {{"image", 0, "a.png", "", "image/png", 400, 200},
                                 {"video", 1500, "v.mp4", "v.jpg", "video/mp4", 1920, 1080}}};
    handler_ = New({&posts_, [this](const Context&, const std::string& project, const Media& m) -> Result<std::string> {
                      reads.push_back({project, m});
                      if (!read_error.empty()) return fail(Error(read_error));
                      // The poster alone gives a 120 × 90 picture, so the size of the answer shows
                      // which file was served.
                      return m.Kind == "image" && m.Path == "v.jpg" ? clipimg::JPEG(120, 90) : image;
                    }});
  }
  RecordingWriter get(const std::string& target) {
    // A real Mux fills in pid and n from the pattern, so the handler sees path values as it would
    // in service.
    http::Mux mux;
    mux.handle("GET /m/v1/marketing/posts/{pid}/media/{n}", handler_);
    auto r = testing::make_request("GET", target);
    RecordingWriter w;
    mux.serve(w, r);
    return w;
  }

  FakePosts posts_;
  http::Handler handler_;
  std::string image = img::RGBA(400, 200, 1, 2, 3, 255);
  std::string read_error;
  std::vector<std::pair<std::string, Media>> reads;
};

TEST_F(HandlerTest, AnswersTheEntryAsAJPEG) {
  auto w = get("/m/v1/marketing/posts/p1/media/0");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.headers.get("Content-Type").value_or(""), "image/jpeg");
  EXPECT_EQ(w.headers.get("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options").value_or(""), "nosniff");
  auto d = img::DecodeJPEG(w.body);
  ASSERT_TRUE(d);
  // 400 is within the preview bound, so the width is unchanged.
  EXPECT_EQ(d->width, 400u);
  ASSERT_EQ(reads.size(), 1u);
  // The project comes from the stored post; the URL names only the post and the index.
  EXPECT_EQ(reads[0].first, "proj");
  EXPECT_EQ(reads[0].second.Path, "a.png");
  EXPECT_EQ(reads[0].second.Width, 400);
}

TEST_F(HandlerTest, AVideoServesItsPoster) {
  auto w = get("/m/v1/marketing/posts/p1/media/1");
  ASSERT_EQ(w.status, 200) << w.body;
  auto d = img::DecodeJPEG(w.body);
  ASSERT_TRUE(d);
  // The width of the poster, not of the 400-pixel image the callback returns otherwise.
  EXPECT_EQ(d->width, 120u);
  ASSERT_EQ(reads.size(), 1u);
  const Media& m = reads[0].second;
  EXPECT_EQ(m.Kind, "image");
  EXPECT_EQ(m.Path, "v.jpg");
  EXPECT_EQ(m.Mime, "image/jpeg");
  EXPECT_EQ(m.Width, 0) << "a poster's size is not known";
  EXPECT_EQ(m.Height, 0);
}

TEST_F(HandlerTest, EveryFailureIsMediaMissing) {
  // The cases cover a query, indexes on either side of the list, text that is not a whole number,
  // a number beyond 64 bits and an unknown post.
  for (const std::string t : {"/m/v1/marketing/posts/p1/media/0?x=1", "/m/v1/marketing/posts/p1/media/0?",
                               "/m/v1/marketing/posts/p1/media/-1", "/m/v1/marketing/posts/p1/media/2",
                               "/m/v1/marketing/posts/p1/media/x", "/m/v1/marketing/posts/p1/media/1.0",
                               "/m/v1/marketing/posts/p1/media/99999999999999999999",
                               "/m/v1/marketing/posts/nope/media/0"}) {
    auto w = get(t);
    // A bare "?" carries no query: the image is served.
    if (t.ends_with("?")) {
      EXPECT_EQ(w.status, 200) << t;
      continue;
    }
    EXPECT_EQ(w.status, 404) << t;
    EXPECT_EQ(w.body, "{\"code\":\"media_missing\"}\n") << t;
  }
  // Here the read succeeds and the preview fails; below, the read itself fails. The phone gets the
  // same body for both.
  image = "not an image";
  EXPECT_EQ(get("/m/v1/marketing/posts/p1/media/0").body, "{\"code\":\"media_missing\"}\n");
  read_error = "media_rejected";
  EXPECT_EQ(get("/m/v1/marketing/posts/p1/media/0").body, "{\"code\":\"media_missing\"}\n");
}

// ---- the readers ----

class MediaFilesTest : public ::testing::Test {
 protected:
  // Lays out two projects and a file outside the media folder. The outside file holds a valid PNG
  // of the expected size, so refusing it can only be due to its path.
  MediaFilesTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "postmedia-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string.
    data_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(data_ / "media" / "proj" / "sub");
    std::filesystem::create_directories(data_ / "media" / "other");
    write(data_ / "media" / "proj" / "a.png", png_);
    write(data_ / "media" / "proj" / "sub" / "b.gif", gif_);
    write(data_ / "media" / "other" / "c.png", png_);
    write(data_ / "connection.json", png_);
    // One link has an absolute target outside the project; the other is relative and resolves to a
    // file beside it.
    std::filesystem::create_symlink(data_ / "connection.json", data_ / "media" / "proj" / "out.png");
    std::filesystem::create_symlink("a.png", data_ / "media" / "proj" / "in.png");
  }
  ~MediaFilesTest() override {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(data_, ec);
  }
  static void write(const std::filesystem::path& p, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are written before
    // a reader opens the file.
    std::ofstream(p, std::ios::binary) << bytes;
  }

  std::filesystem::path data_;
  std::string png_ = img::RGBA(20, 10, 0, 0, 0, 255);
  std::string gif_ = img::GIF(7, 5, 0, 0, 0);
};

TEST_F(MediaFilesTest, ReadsOnlyTheEntryItNamesBeneathTheProjectFolder) {
  MediaFiles files(data_);
  struct Case {
    const char* name;
    std::string project;
    Media m;
    bool ok;
  };
  // The first case passes, and the refused sizes, types and paths each change one thing in it. The
  // file of the other project is a PNG of the right type and size, so what refuses it is the
  // confinement to the project's own folder.
  const Case cases[] = {
      {"a sized PNG", "proj", {"image", 0, "a.png", "", "image/png", 20, 10}, true},
      {"a size left open", "proj", {"image", 0, "a.png", "", "image/png", 0, 0}, true},
      {"a GIF in a sub-folder", "proj", {"image", 0, "sub/b.gif", "", "image/gif", 7, 5}, true},
      {"a link that stays inside", "proj", {"image", 0, "in.png", "", "image/png", 20, 10}, true},
      {"another size", "proj", {"image", 0, "a.png", "", "image/png", 20, 11}, false},
      {"only one side open", "proj", {"image", 0, "a.png", "", "image/png", 20, 0}, false},
      {"another type", "proj", {"image", 0, "a.png", "", "image/jpeg", 20, 10}, false},
      {"no type", "proj", {"image", 0, "a.png", "", "", 20, 10}, false},
      {"up and out", "proj", {"image", 0, "../../connection.json", "", "image/png", 20, 10}, false},
      {"into another project", "proj", {"image", 0, "../other/c.png", "", "image/png", 20, 10}, false},
      {"an absolute path", "proj", {"image", 0, (data_ / "connection.json").string(), "", "image/png", 20, 10}, false},
      {"a link leading out", "proj", {"image", 0, "out.png", "", "image/png", 20, 10}, false},
      {"a folder", "proj", {"image", 0, "sub", "", "image/png", 20, 10}, false},
      {"a missing file", "proj", {"image", 0, "nope.png", "", "image/png", 20, 10}, false},
      {"no path", "proj", {"image", 0, "", "", "image/png", 20, 10}, false},
      {"a project id that climbs", "..", {"image", 0, "connection.json", "", "image/png", 20, 10}, false},
      {"a project id with a slash", "proj/sub", {"image", 0, "b.gif", "", "image/gif", 7, 5}, false},
      {"an unknown project", "none", {"image", 0, "a.png", "", "image/png", 20, 10}, false},
  };
  for (const auto& c : cases) {
    auto r = files.Read(kCtx, c.project, c.m);
    // Checks only that a case is refused, not how: an unknown project fails on opening its folder,
    // not with ErrRejected.
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name << ": " << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ(*r, c.m.Path.ends_with(".gif") ? gif_ : png_) << c.name;
    }
  }
}

TEST_F(MediaFilesTest, ALargerFileThanTheLimitIsRejected) {
  const Media m{"image", 0, "a.png", "", "image/png", 20, 10};
  // A file of exactly the limit is accepted; with the limit one byte lower the same file is
  // refused.
  EXPECT_TRUE(MediaFiles(data_, png_.size()).Read(kCtx, "proj", m));
  auto r = MediaFiles(data_, png_.size() - 1).Read(kCtx, "proj", m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrRejected));
}

TEST(PostStore, GetsThePostWithItsProjectAndMedia) {
  store::testing::TestDB db;
  db.exec("INSERT INTO projects(id, name) VALUES ('proj', 'Shop')");
  const std::string cols =
      "INSERT INTO marketing_posts(id, project_id, title, message, variants, media, platforms, status, origin, "
      "created_at, updated_at) VALUES ";
  // The member "extra" is unknown to the decoder and must be ignored, not refused.
  db.exec(cols + "('p1', 'proj', 'T', '{}', '[]', '[{\"kind\":\"video\",\"duration_ms\":3,\"path\":\"v.mp4\","
                 "\"poster\":\"v.jpg\",\"mime\":\"video/mp4\",\"width\":4,\"height\":2,\"extra\":true}]', '[]', "
                 "'waiting', 'user', '2026-12-17T05:00:00Z', '2026-12-17T05:00:00Z')");
  // The width is a string here, which makes the whole list fail to decode.
  db.exec(cols + "('bad', 'proj', 'T', '{}', '[]', '[{\"width\":\"4\"}]', '[]', 'waiting', 'user', "
                 "'2026-12-17T05:00:00Z', '2026-12-17T05:00:00Z')");
  // The store keeps a reference to the database, so db has to outlive it.
  PostStore posts(*db);
  auto p = posts.Get(kCtx, "p1");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->ProjectID, "proj");
  ASSERT_EQ(p->MediaList.size(), 1u);
  const Media& m = p->MediaList[0];
  EXPECT_EQ(m.Kind, "video");
  EXPECT_EQ(m.DurationMS, 3);
  EXPECT_EQ(m.Path, "v.mp4");
  EXPECT_EQ(m.Poster, "v.jpg");
  EXPECT_EQ(m.Mime, "video/mp4");
  EXPECT_EQ(m.Width, 4);
  EXPECT_EQ(m.Height, 2);
  auto missing = posts.Get(kCtx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrPostNotFound));
  EXPECT_FALSE(posts.Get(kCtx, "bad")) << "a media list that does not decode";
}

}  // namespace
}  // namespace morvalix::mobile::postmedia
