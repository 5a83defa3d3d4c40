/*
 * Runs Refusal and FileURLAllowed over tables of DevTools messages and URLs. The fixtures are real
 * temporary directories with real links, because the expected answers depend on what is on disk as
 * well as on how a path is spelt. The URL table is checked twice, once directly and once wrapped
 * in messages, so the two functions must agree.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/internal/browser/sessions/sessions.h"
#include "tests/support/process.h"

namespace morvalix::browser::sessions {
namespace {

namespace stdfs = std::filesystem;

// The temporary stream closes at the end of the statement, so the one-byte file is on disk before
// the next line runs.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(SessionFilter, RefusesBrowserEndingMethodsAndFilesOutsideTheRoots) {
  // Files in both directories really exist, so a refused path into the second one is refused for
  // where it lies, not for being missing.
  testing::TempDir root, outside;
  touch(root.path + "/upload.txt");
  touch(outside.path + "/secret.txt");
  stdfs::create_directories(root.path + "/downloads");
  stdfs::create_directories(root.path + "/sub");
  // A link inside the root that leads out of it, one that stays inside, and
  // an absolute one into the root (refused: it names a place, not a step).
  stdfs::create_symlink(outside.path, root.path + "/sub/out");
  // A relative target is resolved from the link's own folder: from sub, "../upload.txt" lands on
  // upload.txt in the root, so its ".." never climbs above the root.
  stdfs::create_symlink("../upload.txt", root.path + "/sub/in.txt");
  // Points at the same file as in.txt, so only the form of the link can explain the different
  // answers the two rows expect.
  stdfs::create_symlink(root.path + "/upload.txt", root.path + "/sub/abs.txt");
  // The empty and the relative entry must match nothing, and must not stop the search before the
  // usable root, which comes last.
  const std::vector<std::string> roots{"", "relative/root", root.path};

  // An empty argument becomes an empty JSON list, which passes, unlike the row whose "files" is a
  // bare string.
  auto files = [](std::vector<std::string> f) {
    return json::Value{{"id", 1}, {"method", "DOM.setFileInputFiles"}, {"params", {{"files", f}, {"nodeId", 3}}}};
  };
  auto download = [](const std::string& method, json::Value params) {
    return json::Value{{"id", 1}, {"method", method}, {"params", std::move(params)}};
  };
  struct Case {
    std::string name;
    json::Value msg;
    // Empty when the message may pass; otherwise the views are compared by their text, not by
    // address.
    std::optional<std::string_view> want;
  };
  // The closeX row shows that a forbidden name must match whole, not as a prefix. In the dot-dot
  // row, a root /t/a and an outside folder /t/b give /t/a/../b/secret.txt, which starts with the
  // root's text and still has to be refused.
  const Case cases[] = {
      {"evaluate passes", json::Value{{"id", 1}, {"method", "Runtime.evaluate"}}, std::nullopt},
      {"version passes", json::Value{{"id", 1}, {"method", "Browser.getVersion"}}, std::nullopt},
      {"close", json::Value{{"id", 1}, {"method", "Browser.close"}}, kMethodForbidden},
      {"crash", json::Value{{"id", 1}, {"method", "Browser.crash"}}, kMethodForbidden},
      {"gpu crash", json::Value{{"id", 1}, {"method", "Browser.crashGpuProcess"}}, kMethodForbidden},
      {"expose", json::Value{{"id", 1}, {"method", "Target.exposeDevToolsProtocol"}}, kMethodForbidden},
      {"remote", json::Value{{"id", 1}, {"method", "Target.setRemoteLocations"}}, kMethodForbidden},
      {"system info", json::Value{{"id", 1}, {"method", "SystemInfo.getProcessInfo"}}, kMethodForbidden},
      {"tethering", json::Value{{"id", 1}, {"method", "Tethering.bind"}}, kMethodForbidden},
      {"a look-alike name passes", json::Value{{"id", 1}, {"method", "Browser.closeX"}}, std::nullopt},
      {"upload inside", files({root.path + "/upload.txt"}), std::nullopt},
      {"no files", files({}), std::nullopt},
      {"upload outside", files({outside.path + "/secret.txt"}), kFileOutsideRoots},
      {"one of two outside", files({root.path + "/upload.txt", outside.path + "/secret.txt"}), kFileOutsideRoots},
      {"dot-dot out", files({root.path + "/../" + stdfs::path(outside.path).filename().string() + "/secret.txt"}),
       kFileOutsideRoots},
      {"link leading out", files({root.path + "/sub/out/secret.txt"}), kFileOutsideRoots},
      {"link staying inside", files({root.path + "/sub/in.txt"}), std::nullopt},
      {"absolute link", files({root.path + "/sub/abs.txt"}), kFileOutsideRoots},
      {"relative path", files({"upload.txt"}), kFileOutsideRoots},
      {"missing file", files({root.path + "/none.txt"}), kFileOutsideRoots},
      {"a folder is no upload", files({root.path + "/downloads"}), kFileOutsideRoots},
      {"files not a list",
       json::Value{{"id", 1}, {"method", "DOM.setFileInputFiles"}, {"params", {{"files", root.path + "/upload.txt"}}}},
       kFileOutsideRoots},
      {"downloads inside",
       download("Browser.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", root.path + "/downloads"}}),
       std::nullopt},
      {"downloads into the root itself",
       download("Page.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", root.path}}), std::nullopt},
      {"downloads outside",
       download("Page.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", outside.path}}),
       kFileOutsideRoots},
      {"downloads through a link out",
       download("Browser.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", root.path + "/sub/out"}}),
       kFileOutsideRoots},
      {"allowed downloads need a folder", download("Browser.setDownloadBehavior", {{"behavior", "allow"}}),
       kFileOutsideRoots},
      {"denied downloads need none", download("Browser.setDownloadBehavior", {{"behavior", "deny"}}), std::nullopt},
  };
  // EXPECT_EQ carries on after a failure, so one run reports each wrong row, and the name tells
  // which.
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.msg, roots), c.want) << c.name;
}

// file: URLs sent to create or navigate a page: only files and folders
// beneath a root, however the URL is spelt; other schemes pass.
TEST(SessionFilter, FileURLsOnlyBeneathTheRoots) {
  testing::TempDir root, outside;
  touch(root.path + "/page.html");
  touch(outside.path + "/secret.txt");
  stdfs::create_directories(root.path + "/sub");
  // Makes sub/out/secret.txt an existing path whose text starts with the root, so comparing
  // prefixes alone would let it through.
  stdfs::create_symlink(outside.path, root.path + "/sub/out");
  const std::vector<std::string> roots{root.path};
  const std::string out = outside.path + "/secret.txt";
  struct Case {
    std::string url;
    bool allowed;
  };
  // The refused rows spell one target in ways a URL parser evens out: %65 is "e", so /%65tc/passwd
  // means /etc/passwd, and backslashes count as slashes in file: URLs, so sub\..\.. climbs out of
  // the root. A query or fragment is no part of the path looked up.
  const Case cases[] = {
      {"https://example.test/", true},
      {"about:blank", true},
      {"data:text/html,hi", true},
      {"file://" + root.path + "/page.html", true},
      {"file://" + root.path + "/page.html?x=1#top", true},
      {"file://localhost" + root.path + "/page.html", true},
      {"file://" + root.path + "/", true},
      {"file:///etc/passwd", false},
      {"FILE:///etc/passwd", false},
      {"  file:///etc/passwd", false},
      {"fi\tle:///etc/passwd", false},
      {"file:/etc/passwd", false},
      {"file:etc/passwd", false},
      {"file:////etc/passwd", false},
      {"file://other.host/etc/passwd", false},
      {"file:///%65tc/passwd", false},
      {"view-source:file:///etc/passwd", false},
      {"filesystem:file:///etc/passwd", false},
      {"file://" + out, false},
      {"file://" + root.path + "/../" + stdfs::path(outside.path).filename().string() + "/secret.txt", false},
      {"file://" + root.path + "/sub/out/secret.txt", false},
      {"file://" + root.path + "/sub\\..\\..\\etc/passwd", false},
      {"file://" + root.path + "/none.html", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileURLAllowed(c.url, roots), c.allowed) << c.url;
    // One command opens a new target and the other steers an existing page; both carry the address
    // in params.url, so both need the check.
    for (const char* method : {"Target.createTarget", "Page.navigate"}) {
      const json::Value msg{{"id", 1}, {"method", method}, {"params", {{"url", c.url}}}};
      // The code is wrapped in an optional because nullopt and a bare string_view have no common
      // type for the conditional.
      EXPECT_EQ(Refusal(msg, roots), c.allowed ? std::nullopt : std::optional(kFileOutsideRoots)) << method << " " << c.url;
    }
  }
}

}  // namespace
}  // namespace morvalix::browser::sessions
