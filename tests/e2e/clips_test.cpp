// Clips through the real server: images made with libpng and libjpeg-turbo
// uploaded raw and as JSON, edited, read back with ranges, exported,
// attached to a thread and expired by the retention clean-up.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/fs/fs.h"
#include "server/internal/clips/imagetest/imagetest.h"
#include "tests/e2e/helpers.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using json = nlohmann::json;
namespace img = clips::imagetest;
namespace sfs = std::filesystem;

// Base64 takes four characters for each started group of three bytes, so 4 bytes give 4 * ((4 + 2)
// / 3) = 8 characters. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
// terminator; the length it returns leaves that NUL out.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The search resumes one character after the last match, so overlapping matches count: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Each test gets its own directory and server. The helpers go through the HTTP routes, except
// files(), which looks at the disk so that a test can tell a removed row from a removed file.
class Clips : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime directory has to exist before the server starts with it in its environment. Mode
    // 0700 is what the XDG rules ask for; exported images end up below it.
    runtime = dir.path + "/runtime";
    sfs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    s = testing::start_server(MORVALIX_SERVER_BIN, dir, {{"XDG_RUNTIME_DIR", runtime}});
    // Read after the assignment above, since the data directory comes from the started server.
    clips_dir = s.data_dir + "/clips";
  }

  // The bytes go out unchanged. The Content-Type matters to the server: one it does not know as an
  // image is read as JSON, as the "Image/png" case below shows.
  testing::Response raw(const std::string& target, const std::string& data, const std::string& type = "image/png") {
    return s.call("POST", target, data, {{"Content-Type", type}});
  }
  // A repeated upload of the same bytes passes here too, because the server answers it with 201 as
  // well. The check is not fatal, so the caller goes on after a failure.
  json upload(const std::string& data, const std::string& kind = "screenshot") {
    auto r = raw("/v1/clips?kind=" + kind, data);
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
  // ending the test with a throw.
  static json body(const testing::Response& r) { return json::parse(r.body, nullptr, false); }
  // An object without "code" gives an empty string, but value() throws on anything that is not an
  // object, so use this on answers with an object body.
  static std::string code(const testing::Response& r) { return body(r).value("code", ""); }
  // A missing directory sets ec and gives the end iterator, so the count is 0. Every entry counts,
  // whatever its name, so a leftover partial file would show as well.
  std::size_t files() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = sfs::directory_iterator(clips_dir, ec); it != sfs::directory_iterator(); ++it) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the server handle goes before the directory the
  // server works in.
  testing::TempDir dir;
  std::string runtime, clips_dir;
  testing::StartedServer s;
};

TEST_F(Clips, UploadsAreCheckedAndDeduplicated) {
  // Opened before the first upload so that none of the changes below is missed.
  Stream events(s);
  EXPECT_EQ(s.call("GET", "/v1/clips").body, "[]\n");
  const std::string a = img::PNG(64, 48, 1);
  json first = upload(a);
  EXPECT_EQ(first["mime"], "image/png");
  EXPECT_EQ(first["width"], 64);
  EXPECT_EQ(first["height"], 48);
  EXPECT_EQ(first["hash"].get<std::string>().size(), 64u);
  EXPECT_TRUE(first["project_id"].is_null());
  json jpeg = upload(img::JPEG(32, 32, 2), "copied");
  // The same bytes as the first upload: the id stays, no second file is written, and the clip
  // moves ahead of the JPEG in the list.
  json again = upload(a);
  EXPECT_EQ(again["id"], first["id"]);
  auto list = body(s.call("GET", "/v1/clips"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], first["id"]) << "the re-collected image moves to the top";
  EXPECT_EQ(files(), 2u);
  // The marker is not expected to come, so the read lasts its full two seconds and would also pick
  // up a surplus event.
  const std::string seen = events.until("never-sent", std::chrono::seconds(2));
  // Three uploads made two clips, yet there are three events: collecting an image again is
  // announced too.
  EXPECT_EQ(count(seen, "\"clips.changed\""), 3u) << seen;
  EXPECT_EQ(count(seen, "\"event_id\":\"clips:"), 3u) << seen;

  const std::string small = img::PNG(8, 8, 3);
  // Each row is one refused upload. The sizes sit just past a limit: one byte over 10 MiB, one
  // pixel over the width, one row over the area.
  struct Case {
    const char* name;
    std::string target, data, type;
    int status;
    const char* code;
  } cases[] = {
      {"no kind", "/v1/clips", small, "image/png", 400, "invalid_request"},
      {"unknown kind", "/v1/clips?kind=screenshots", small, "image/png", 400, "invalid_request"},
      {"10 MiB and one byte", "/v1/clips?kind=copied", std::string((10u << 20) + 1, 'x'), "image/png", 413,
       "clip_too_large"},
      {"gif", "/v1/clips?kind=copied", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", "image/gif", 415, "clip_image_invalid"},
      {"png cut after its header", "/v1/clips?kind=copied", small.substr(0, 40), "image/png", 415,
       "clip_image_invalid"},
      {"upper-case type reads as JSON", "/v1/clips?kind=copied", small, "Image/png", 400, "invalid_request"},
      {"bad base64", "/v1/clips", R"({"kind":"copied","data":"iVBOR*=="})", "application/json", 400,
       "invalid_request"},
      {"unknown key", "/v1/clips", R"({"kind":"copied","data":"","extra":1})", "application/json", 400,
       "invalid_request"},
      {"trailing data", "/v1/clips", R"({"kind":"copied","data":""} {})", "application/json", 400,
       "invalid_request"},
      {"16384 x 2442", "/v1/clips?kind=copied", img::PNG(16384, 2442, 0, true), "image/png", 413, "clip_too_large"},
      {"16385 x 1", "/v1/clips?kind=copied", img::PNG(16385, 1), "image/png", 413, "clip_too_large"},
  };
  // The checks are not fatal, so one wrong row does not hide the rows after it; the name tells
  // which one failed.
  for (const Case& c : cases) {
    auto r = raw(c.target, c.data, c.type);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(code(r), c.code) << c.name;
  }
  EXPECT_EQ(files(), 2u) << "refused uploads leave no file";

  // In the JSON form the kind travels in the body, so the target has no query.
  json copied = json{{"kind", "copied"}, {"data", base64(img::PNG(9, 9, 4))}};
  auto r = s.call("POST", "/v1/clips", copied.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(body(r)["kind"], "copied");

  // One row less than the refused case. 16384 x 2441 is 39,993,344 pixels and passes, 16384 x 2442
  // is 40,009,728 and does not, so the area limit lies between them. The 16385 x 1 case shows that
  // the width has a limit of its own.
  r = raw("/v1/clips?kind=browser", img::PNG(16384, 2441, 0, true));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(body(r)["width"], 16384);
  EXPECT_EQ(body(r)["height"], 2441);
}

TEST_F(Clips, EditsImagesAndExports) {
  // The three sizes differ, so the width in an answer tells which image the clip holds.
  const std::string a = img::PNG(20, 20, 1), b = img::PNG(30, 30, 2), c = img::PNG(40, 40, 3);
  const std::string id = upload(a)["id"];
  const std::string base = "/v1/clips/" + id;
  // JPEG bytes under raw's default image/png type. A clip may be uploaded as JPEG, but this edit
  // is refused and leaves the clip as it was.
  auto r = raw(base + "/edit", img::JPEG(10, 10));
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(code(r), "clip_image_invalid");

  // A raw edit does not ask to keep the original, so b takes the place of a and one file remains.
  r = raw(base + "/edit", b);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["original_file"], "");
  EXPECT_EQ(body(r)["width"], 30);
  EXPECT_EQ(files(), 1u) << "the old original is gone";
  // No original is kept at this point. "original=1" asks for it and gets 404, while
  // "original=true" is not taken as that request and returns the current image.
  r = s.call("GET", base + "/image?original=1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(code(r), "clip_not_found");
  EXPECT_EQ(s.call("GET", base + "/image?original=true").body, b);

  // With keep_original, b stays on disk as the original and c becomes the current image, which
  // makes two files.
  r = s.call("POST", base + "/edit", json{{"data", base64(c)}, {"keep_original", true}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string first_edit = body(r)["original_file"];
  EXPECT_FALSE(first_edit.empty());
  EXPECT_EQ(files(), 2u);
  EXPECT_EQ(s.call("GET", base + "/image?original=1").body, b);

  r = s.call("GET", base + "/image");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, c);
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // Both ends of a byte range are included. Offsets 1 to 3 of a PNG hold the letters "PNG", and
  // Content-Range still gives the size of the whole image.
  r = s.call("GET", base + "/image", "", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "PNG");
  EXPECT_EQ(r.header("Content-Range"), "bytes 1-3/" + std::to_string(c.size()));

  // A patch that changes nothing is an error, not a silent success.
  r = s.call("PATCH", base, "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(code(r), "invalid_request");
  r = s.call("PATCH", "/v1/clips/nope", R"({"pinned":true})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(code(r), "clip_not_found");
  r = s.call("PATCH", base, R"({"pinned":true})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body(r)["pinned"], true);

  // A JPEG clip exports as .jpg; a second export replaces the file, and a
  // link planted at its name is replaced, not followed.
  const std::string jpeg = img::JPEG(24, 24, 5);
  const std::string jid = upload(jpeg)["id"];
  r = s.call("POST", "/v1/clips/" + jid + "/export");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string path = body(r)["path"];
  EXPECT_EQ(path, runtime + "/halvorek-pano/pano-" + jid + ".jpg");
  EXPECT_EQ(fs::read_file(path).value_or(""), jpeg);
  const std::string target = dir.path + "/target";
  { std::ofstream(target) << "mine"; }
  // The exported file has to go first, because create_symlink fails on a name that exists. Had the
  // second export written through the link, target would hold the JPEG instead of "mine".
  sfs::remove(path);
  sfs::create_symlink(target, path);
  r = s.call("POST", "/v1/clips/" + jid + "/export");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["path"], path);
  EXPECT_EQ(fs::read_file(target).value_or(""), "mine");
  EXPECT_FALSE(sfs::is_symlink(path));
  EXPECT_EQ(fs::read_file(path).value_or(""), jpeg);

  // Three files were there: b and c of this clip and the JPEG of the other. Deleting the clip
  // takes its kept original along, and exports lie outside clips_dir.
  r = s.call("DELETE", base);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(files(), 1u);
}

TEST_F(Clips, AttachesToAThread) {
  auto t = s.call("PUT", "/v1/threads/t1", R"({"project_id":"drafts","provider":"claude","title":"clips"})");
  ASSERT_EQ(t.status / 100, 2) << t.body;
  const std::string id = upload(img::PNG(16, 16, 1))["id"];
  auto r = s.call("POST", "/v1/clips/" + id + "/attach", R"({"thread_id":"t1"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(body(r)["name"], "pano-" + id + ".png");
  // This is the attachment's kind; the clip itself was uploaded as "screenshot".
  EXPECT_EQ(body(r)["kind"], "image");
  EXPECT_EQ(body(r)["mime"], "image/png");
  // A well-formed id of no thread gives 404, an empty one is a bad request.
  r = s.call("POST", "/v1/clips/" + id + "/attach", R"({"thread_id":"nope"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(code(r), "thread_not_found");
  r = s.call("POST", "/v1/clips/" + id + "/attach", R"({"thread_id":""})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(code(r), "invalid_request");
}

TEST_F(Clips, SettingsAndRetention) {
  // The values just outside the accepted range; 365 and 1 are both saved further down.
  for (int days : {0, 366}) {
    auto r = s.call("PUT", "/v1/settings/clips", json{{"retention_days", days}}.dump());
    EXPECT_EQ(r.status, 400) << days;
    EXPECT_EQ(code(r), "invalid_request");
  }
  const json set = {{"clipboard", true}, {"screenshots", false}, {"dock", true}, {"retention_days", 365}};
  auto r = s.call("PUT", "/v1/settings/clips", set.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r), set);
  EXPECT_EQ(body(s.call("GET", "/v1/settings/clips")), set);

  // The stream opens after the save and still has to show one clips.changed. A second one would
  // mean that the failed delete was announced.
  Stream events(s);
  r = s.call("DELETE", "/v1/clips/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(code(r), "clip_not_found");
  EXPECT_EQ(count(events.until("never-sent", std::chrono::seconds(1)), "clips.changed"), 1u)
      << "only the settings change is announced";

  // A settings row gone from the database (no route removes it) is written
  // again by the next save, never reported saved with nothing stored.
  testing::sql(s.db, "DELETE FROM app_settings WHERE key = 'clips'");
  // Every field differs from set, so an answer built from the old values would not match.
  const json again = {{"clipboard", false}, {"screenshots", true}, {"dock", false}, {"retention_days", 30}};
  r = s.call("PUT", "/v1/settings/clips", again.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(s.call("GET", "/v1/settings/clips")), again);

  // A body with just one field is accepted. One day of retention makes the 25 hours set below old
  // enough to expire.
  ASSERT_EQ(s.call("PUT", "/v1/settings/clips", json{{"retention_days", 1}}.dump()).status, 200);
  // Both clips get the same old time, so the pin is the one thing that can save the second.
  const std::string old = upload(img::PNG(8, 8, 1))["id"];
  const std::string pinned = upload(img::PNG(8, 8, 2))["id"];
  ASSERT_EQ(s.call("PATCH", "/v1/clips/" + pinned, R"({"pinned":true})").status, 200);
  EXPECT_EQ(files(), 2u);
  // No route moves a clip's added time back; the database is set directly.
  testing::sql(s.db, "UPDATE clips SET added_at = strftime('%Y-%m-%dT%H:%M:%S.000000Z', 'now', '-25 hours')");
  // The clean-up runs when the server starts.
  s.proc.reset();
  // The same directory gives the new server the old database and images. The first process is let
  // go before this one starts.
  s = testing::start_server(MORVALIX_SERVER_BIN, dir, {{"XDG_RUNTIME_DIR", runtime}});
  // Polled, because the server may answer before its clean-up is through.
  ASSERT_TRUE(eventually([&] { return body(s.call("GET", "/v1/clips")).size() == 1; }));
  auto list = body(s.call("GET", "/v1/clips"));
  EXPECT_EQ(list[0]["id"], pinned);
  // The clean-up has to remove the image file along with the row.
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(s.call("GET", "/v1/clips/" + old + "/image").status, 404);
}

}  // namespace
}  // namespace morvalix::e2e
