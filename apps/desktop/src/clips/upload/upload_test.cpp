#include "apps/desktop/src/clips/upload/upload.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/linkproof/linkproof.h"
#include "tests/support/http_standin.h"

namespace morvalix::desktop::clips {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpStandin;
using testing::StandinAnswer;
using testing::StandinRequest;

const std::string kToken(64, 'b');

// A recording stand-in in place of the server: it answers the listener's
// proof itself and the clip request from the test's script.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("clips-upload-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    file_ = dir_ / "connection.json";
    ::setenv("MORVALIX_CONNECTION_FILE", file_.c_str(), 1);
    const std::string url = server_.url();
    std::ofstream(file_) << R"({"addr":")" << url.substr(url.find("//") + 2) << R"(","token":")" << kToken << "\"}";
    ::chmod(file_.c_str(), 0600);
    server_.respond([this](const StandinRequest& r) {
      auto answer = testing::link_proof_answer(r, kToken, wrong_proof_);
      if (answer) answer->delay = proof_delay_;
      return answer;
    });
  }
  void TearDown() override {
    ::unsetenv("MORVALIX_CONNECTION_FILE");
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    fs::remove_all(dir_);
  }
  // The requests past the proof.
  std::vector<StandinRequest> clip_requests() const {
    std::vector<StandinRequest> out;
    for (auto& r : server_.requests())
      if (!r.target.starts_with(linkproof::kPath)) out.push_back(r);
    return out;
  }
  fs::path write_file(const std::string& name, std::size_t size) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }

  HttpStandin server_;
  fs::path dir_;
  fs::path file_;
  bool wrong_proof_ = false;
  std::chrono::milliseconds proof_delay_{0};
};

TEST_F(Upload, SendsTheWholeFileAtTheLimitAsAScreenshotClip) {
  server_.fallback({.status = 201, .body = R"({"kind":"screenshot","id":"c1"})"});
  auto bytes = read_image(write_file("capture.png", kMaxClipBytes));
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto clip = upload(*bytes, kKindScreenshot);
  ASSERT_TRUE(clip) << clip.error().message();
  // Passed on as the server wrote it, members unsorted.
  EXPECT_EQ(clip->dump(), R"({"kind":"screenshot","id":"c1"})");
  auto reqs = clip_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/clips?kind=screenshot");
  EXPECT_EQ(reqs[0].header("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(reqs[0].header("Authorization").value_or(""), "Bearer " + kToken);
  EXPECT_EQ(reqs[0].body.size(), kMaxClipBytes);
  EXPECT_EQ(reqs[0].body, *bytes);
}

TEST_F(Upload, JudgesEveryAnswerByItsBody) {
  struct Case {
    const char* name;
    StandinAnswer answer;
    const char* want;  // the error, or nullptr for success
  };
  const std::vector<Case> cases = {
      {"413 with a code", {.status = 413, .body = R"({"code":"clip_too_large"})"}, "clip_too_large"},
      {"415 with a code", {.status = 415, .body = R"({"code":"clip_image_invalid"})"}, "clip_image_invalid"},
      {"an empty code passes as it is", {.status = 400, .body = R"({"code":""})"}, ""},
      {"500 with text", {.status = 500, .body = "it broke", .content_type = "text/plain"}, "network"},
      {"400 without a code", {.status = 400, .body = "{}"}, "generic"},
      {"a code that is no string", {.status = 400, .body = R"({"code":7})"}, "generic"},
      {"an array", {.status = 409, .body = "[1]"}, "generic"},
      {"201 not JSON", {.status = 201, .body = "created", .content_type = "text/plain"}, "network"},
      {"200 JSON", {.status = 200, .body = R"({"id":"c2"})"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script({c.answer});
    auto r = upload("png bytes", kKindCopied);
    if (c.want == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, nlohmann::ordered_json::parse(c.answer.body));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  EXPECT_EQ(clip_requests().size(), cases.size());
  EXPECT_EQ(clip_requests().back().target, "/v1/clips?kind=copied");
}

TEST_F(Upload, FollowsNoRedirectAndNoProxy) {
  HttpStandin elsewhere;
  elsewhere.fallback({.status = 201, .body = R"({"id":"wrong"})"});
  ::setenv("http_proxy", elsewhere.url().c_str(), 1);
  ::setenv("HTTP_PROXY", elsewhere.url().c_str(), 1);

  server_.script({{.status = 302, .body = R"({"code":"moved"})", .headers = {{"Location", elsewhere.url() + "/v1/clips"}}}});
  auto moved = upload("png", kKindScreenshot);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "moved");

  server_.script({{.status = 302, .body = "", .headers = {{"Location", elsewhere.url() + "/v1/clips"}}}});
  auto bare = upload("png", kKindScreenshot);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "network");

  server_.script({{.status = 201, .body = R"({"id":"c3"})"}});
  auto straight = upload("png", kKindScreenshot);
  ASSERT_TRUE(straight) << straight.error().message();
  EXPECT_EQ((*straight)["id"], "c3");
  EXPECT_EQ(clip_requests().size(), 3u);
  EXPECT_EQ(elsewhere.count(), 0u);
}

TEST_F(Upload, AStalledAnswerIsANetworkFailure) {
  server_.script({{.status = 201, .body = R"({"id":"late"})", .delay = 1500ms}});
  const auto start = std::chrono::steady_clock::now();
  auto r = upload("png", kKindScreenshot, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "network");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
}

TEST_F(Upload, TheLimitCoversTheProofAndTheRequestTogether) {
  proof_delay_ = 700ms;
  server_.script({{.status = 201, .body = R"({"id":"late"})", .delay = 700ms}});
  auto r = upload("png", kKindScreenshot, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "network");
}

TEST_F(Upload, SendsNothingWithoutAConnectionFile) {
  fs::remove(file_);
  auto r = upload("png", kKindScreenshot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server_not_running");
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(Upload, AListenerFailingTheProofNeverSeesTheToken) {
  wrong_proof_ = true;
  server_.fallback({.status = 201, .body = R"({"id":"stolen"})"});
  auto r = upload("png", kKindScreenshot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "network");
  ASSERT_FALSE(server_.requests().empty());
  for (const auto& req : server_.requests()) {
    EXPECT_FALSE(req.header("Authorization"));
    EXPECT_TRUE(req.target.starts_with(linkproof::kPath));
  }
}

TEST(ReadImage, TakesOnlyRegularFilesWithinTheLimit) {
  const fs::path dir = fs::temp_directory_path() / ("clips-read-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const std::string& name, std::size_t size) {
    std::ofstream(dir / name, std::ios::binary) << std::string(size, 'y');
    return dir / name;
  };
  struct Case {
    const char* name;
    fs::path path;
    const char* want;  // error, or nullptr
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"at the limit", write("limit.png", kMaxClipBytes), nullptr, kMaxClipBytes},
      {"one byte over", write("over.png", kMaxClipBytes + 1), "clip_too_large", 0},
      {"empty", write("empty.png", 0), nullptr, 0},
      {"small", write("small.png", 5), nullptr, 5},
      {"a folder", dir, "clip_too_large", 0},
      {"missing", dir / "missing.png", "screenshot_read_failed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_image(c.path);
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), c.size);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace morvalix::desktop::clips
