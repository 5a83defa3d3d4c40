/*
 * Runs capture_screenshot through a real command table against a started server, with small shell
 * scripts as the screenshot program. program() writes a script that notes its folder, call()
 * dispatches the command and blocks for the answer, and folder() and clips_listed() then show what
 * was left on disk and what the server holds. The server is shared by the suite, so the tests look
 * for their own clip or compare counts instead of expecting an empty list.
 */
#include "apps/desktop/src/commands/clips.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "server/internal/clips/imagetest/imagetest.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Turns the resolver's callback into a blocking call. The callback keeps a pointer to this object,
// which therefore has to stay in place until the answer has come.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<bool, std::string>> got;
  Resolver resolver() {
    return Resolver([this](bool ok, std::string encoded) {
      std::lock_guard lock(mu);
      got.emplace(ok, std::move(encoded));
      cv.notify_all();
    });
  }
  std::pair<bool, std::string> wait() {
    std::unique_lock lock(mu);
    // The predicate also catches an answer that came before the wait began; after 30 seconds
    // without one the caller gets a failure reading "no answer".
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.has_value(); });
    return got.value_or(std::pair<bool, std::string>{false, "no answer"});
  }
};

// capture_screenshot against the real server, with stand-ins in place of the
// screenshot program that each note the folder they were given.
class CaptureScreenshot : public ::testing::Test {
 protected:
  // One server for the suite; its folder is made first because the server is started in it.
  static void SetUpTestSuite() {
    server_dir_ = new testing::TempDir();
    server_ = new testing::StartedServer(testing::start_server(MORVALIX_SERVER_BIN, *server_dir_));
  }
  static void TearDownTestSuite() {
    // The server goes before the folder it works in.
    delete server_;
    delete server_dir_;
  }
  // The connection file is set again for each test, because one of them points it at a missing
  // file. The picture gets a new seed each time.
  void SetUp() override {
    ::setenv("MORVALIX_CONNECTION_FILE", server_->conn_file.c_str(), 1);
    png_ = fs::path(dir_.path) / "shot.png";
    std::ofstream(png_, std::ios::binary) << ::morvalix::clips::imagetest::PNG(40, 30, seed_++);
  }
  void TearDown() override { ::unsetenv("MORVALIX_CONNECTION_FILE"); }

  // A program running body after noting the folder of its one argument.
  fs::path program(const std::string& body) {
    // The counter gives each script its own file within the test's folder.
    auto p = fs::path(dir_.path) / ("program-" + std::to_string(programs_++));
    // The script writes the folder with printf, without a newline, so folder() can use the text as
    // a path unchanged.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s' \"$(dirname \"$1\")\" > '" << (dir_.path + "/folder") << "'\n"
                     << body << "\n";
    ::chmod(p.c_str(), 0700);
    return p;
  }
  // The table is local, so the answer is awaited before it goes away.
  std::pair<bool, std::string> call(const fs::path& prog) {
    Table table(clip_rows(prog));
    Answer a;
    EXPECT_TRUE(table.dispatch("capture_screenshot", json::object(), a.resolver()));
    return a.wait();
  }
  // Gives the note of the last script that ran; a program that could not start leaves the earlier
  // note in place.
  fs::path folder() const {
    std::ifstream in(dir_.path + "/folder");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return s;
  }
  json clips_listed() const {
    auto r = server_->call("GET", "/v1/clips");
    EXPECT_EQ(r.status, 200) << r.body;
    // Text that is not JSON gives a discarded value here instead of an exception.
    return json::parse(r.body, nullptr, false);
  }

  static inline testing::TempDir* server_dir_ = nullptr;
  static inline testing::StartedServer* server_ = nullptr;
  static inline int seed_ = 1;
  testing::TempDir dir_;
  fs::path png_;
  int programs_ = 0;
};

// The written file decides the outcome: the second round exits with 3 and writes to stderr, and
// still has to give a clip.
TEST_F(CaptureScreenshot, AWrittenFileBecomesAScreenshotClipWhateverTheExitStatus) {
  for (const char* exit : {"exit 0", "echo 'noise' >&2; exit 3"}) {
    SCOPED_TRACE(exit);
    auto [ok, answer] = call(program("cp '" + png_.string() + "' \"$1\"\n" + exit));
    ASSERT_TRUE(ok) << answer;
    auto clip = json::parse(answer);
    EXPECT_EQ(clip["kind"], "screenshot");
    EXPECT_EQ(clip["width"], 40);
    EXPECT_EQ(clip["height"], 30);
    bool listed = false;
    for (const auto& c : clips_listed())
      if (c["id"] == clip["id"]) listed = c["kind"] == "screenshot";
    EXPECT_TRUE(listed) << clips_listed().dump();
    const fs::path used = folder();
    // The program was given a file in a folder of the capture's own, and that folder is gone once
    // the answer is there.
    EXPECT_TRUE(used.filename().string().starts_with("morvalix-capture-")) << used;
    EXPECT_FALSE(fs::exists(used)) << used;
    // The next round uploads a picture of another seed.
    std::ofstream(png_, std::ios::binary) << ::morvalix::clips::imagetest::PNG(40, 30, seed_++);
  }
}

// With no file written, stderr decides: silence is a cancel even with exit status 1, a message
// there is a failure, and text on stdout counts as silence.
TEST_F(CaptureScreenshot, NoFileIsACancelOrAFailureBySilence) {
  const auto before = clips_listed().size();
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"silent cancel", "exit 1", true, "null"},
      {"a message", "echo 'no display' >&2; exit 1", false, "screenshot_failed"},
      {"output alone is silence", "echo 'chatter'", true, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ok, answer] = call(program(c.body));
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(answer, c.answer);
    EXPECT_FALSE(fs::exists(folder())) << folder();
  }
  // None of the three cases may have reached the server with a clip.
  EXPECT_EQ(clips_listed().size(), before);
}

TEST_F(CaptureScreenshot, ReaderAndUploadFailuresPassThrough) {
  // One byte more than 10 MiB, as 10 * 1024 * 1024 is 10485760.
  auto [big_ok, big] = call(program("head -c 10485761 /dev/zero > \"$1\""));
  EXPECT_FALSE(big_ok);
  EXPECT_EQ(big, "clip_too_large");
  EXPECT_FALSE(fs::exists(folder()));

  auto [bad_ok, bad] = call(program("echo 'not an image' > \"$1\""));
  EXPECT_FALSE(bad_ok);
  EXPECT_EQ(bad, "clip_image_invalid");

  // A program that cannot be started fails with the same code as one that left a message.
  auto [gone_ok, gone] = call(fs::path(dir_.path) / "no-such-program");
  EXPECT_FALSE(gone_ok);
  EXPECT_EQ(gone, "screenshot_failed");

  ::setenv("MORVALIX_CONNECTION_FILE", (dir_.path + "/missing.json").c_str(), 1);
  // The picture is good this time, so the failure comes from the missing connection file, and the
  // folder is removed all the same. TearDown unsets the variable.
  auto [off_ok, off] = call(program("cp '" + png_.string() + "' \"$1\""));
  EXPECT_FALSE(off_ok);
  EXPECT_EQ(off, "server_not_running");
  EXPECT_FALSE(fs::exists(folder()));
}

}  // namespace
}  // namespace morvalix::desktop::commands
