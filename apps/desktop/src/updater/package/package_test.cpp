#include "apps/desktop/src/updater/package/package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/desktop/src/updater/package/test_keys.h"
#include "common/jsonread/parse.h"
#include "tests/support/http_standin.h"
#include "tests/support/process.h"
#include "tests/support/test_ca.h"

namespace morvalix::desktop::updater::package {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Dereferences the result unchecked, so the text must be valid JSON; the bad cases below are
// well-formed documents that make no usable offer.
json::Ordered parsed(const std::string& text) { return *jsonread::parse(text); }

// The braces may stand as they are or percent-encoded, with hex digits in either case. Only the
// version's plus sign changes: 1.2.3-rc.1+b7 becomes 1.2.3-rc.1%2Bb7, because a bare plus can be
// decoded as a space.
TEST(Fill, PlaceholdersLiteralOrEncodedAndThePlusOfAVersion) {
  const std::string want = "https://u.example/linux/" + std::string(arch()) + "/1.2.3-rc.1%2Bb7?channel=stable";
  EXPECT_EQ(fill("https://u.example/{{target}}/{{arch}}/{{current_version}}?channel=stable", "1.2.3-rc.1+b7"), want);
  EXPECT_EQ(fill("https://u.example/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/%7B%7Bcurrent_version%7D%7D?channel=stable",
                 "1.2.3-rc.1+b7"),
            want);
}

TEST(ReadOffer, TheVersionAndThisPlatformsAddressAndSignature) {
  const std::string app = std::string("linux-") + std::string(arch()) + "-app";
  const std::string plain = std::string("linux-") + std::string(arch());
  // Three outcomes are told apart: ok false expects an error, ok true with an empty url expects
  // success without an offer, and ok true with a url expects that offer.
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    std::string url;  // empty: no offer
  };
  // When both platform keys are complete the one ending in -app wins. In the case after that its
  // entry has no signature, so the plain key's entry is taken instead of the whole answer failing.
  // The running version is 1.0.0, so 1.0.0 and 0.9.0 are valid answers that offer nothing.
  const std::vector<Case> cases = {
      {"top level", R"({"version":"2.0.0","url":"https://a/x","signature":"c2ln"})", true, "https://a/x"},
      {"name for version", R"({"name":"2.0.0","url":"https://a/x","signature":"c2ln"})", true, "https://a/x"},
      {"the app key first",
       R"({"version":"2.0.0","platforms":{")" + plain + R"(":{"url":"https://a/p","signature":"s"},")" + app +
           R"(":{"url":"https://a/app","signature":"s"}}})",
       true, "https://a/app"},
      {"then the plain key",
       R"({"version":"2.0.0","platforms":{")" + app + R"(":{"url":"https://a/app"},")" + plain +
           R"(":{"url":"https://a/p","signature":"s"}}})",
       true, "https://a/p"},
      {"the same version", R"({"version":"1.0.0","url":"https://a/x","signature":"s"})", true, ""},
      {"an older version", R"({"version":"0.9.0","url":"https://a/x","signature":"s"})", true, ""},
      {"another platform only", R"({"version":"2.0.0","platforms":{"darwin-x86_64":{"url":"https://a","signature":"s"}}})",
       false, ""},
      {"no signature", R"({"version":"2.0.0","url":"https://a/x"})", false, ""},
      {"plain http", R"({"version":"2.0.0","url":"http://a/x","signature":"s"})", false, ""},
      {"not a version", R"({"version":"v2","url":"https://a/x","signature":"s"})", false, ""},
      {"not an object", R"([1])", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = read_offer(parsed(c.answer), "1.0.0");
    ASSERT_EQ(offer.has_value(), c.ok);
    if (!c.ok) continue;
    ASSERT_EQ(offer->has_value(), !c.url.empty());
    // With no offer inside there is nothing to dereference below.
    if (c.url.empty()) continue;
    EXPECT_EQ((*offer)->url, c.url);
    EXPECT_EQ((*offer)->version, "2.0.0");
  }
}

// The feed over TLS on loopback with a CA made for the test, and keys made here.
class Feed : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and this initialiser reads files that ca_ has
  // made, so ca_ must stay declared before server_.
  Feed() : server_(testing::StandinTls{ca_.cert_file(), ca_.key_file()}) {
    options_.current_version = "1.0.0";
    options_.ca_file = ca_.ca_file();
    options_.updates_dir = dir_.path + "/data/updates";
    // 1 << 20 is 1,048,576 bytes: room for the 300,000-byte archives, yet small enough that a body
    // one byte over it is cheap to build.
    options_.limit = 1 << 20;
  }
  Offer offer(const std::string& signature, const std::string& path = "/archive") const {
    return Offer{"2.0.0", server_.url() + path, signature, {}};
  }
  testing::TempDir dir_;
  testing::TestCa ca_;
  testing::HttpStandin server_;
  Options options_;
  test::Keys keys_;
};

TEST_F(Feed, CheckAsksForJsonAndFollowsHttpsRedirectsOnly) {
  const std::string offered = R"({"version":"2.0.0","url":"https://h/a","signature":"s","notes":"n"})";
  // Six answers serve five checks: the second check uses two, the redirect and then the offer at
  // /moved. The redirect to plain http names another port, so it uses up only one and the 500 is
  // left for the fourth check.
  server_.script({{.status = 204, .body = ""},
                  {.status = 302, .body = "", .headers = {{"Location", server_.url() + "/moved"}}},
                  {.body = offered},
                  {.status = 302, .body = "", .headers = {{"Location", "http://127.0.0.1:9/plain"}}},
                  {.status = 500, .body = "{}"},
                  {.body = "not json"}});
  const std::string tmpl = server_.url() + "/{{target}}/{{arch}}/{{current_version}}?channel=stable";
  auto none = check(options_, tmpl);
  ASSERT_TRUE(none);
  // A 204 is a successful check that found no offer, which callers must keep apart from a failed
  // one.
  EXPECT_FALSE(*none);
  auto moved = check(options_, tmpl);
  ASSERT_TRUE(moved);
  ASSERT_TRUE(*moved);
  // The offer carries the feed's answer along, so members that play no part in the download, such
  // as the notes, still reach the caller.
  EXPECT_EQ((*moved)->answer["notes"], "n");
  EXPECT_FALSE(check(options_, tmpl)) << "a redirect to http";
  EXPECT_FALSE(check(options_, tmpl)) << "a server error";
  EXPECT_FALSE(check(options_, tmpl)) << "not JSON";
  const auto reqs = server_.requests();
  // Guards the indexing below: request 0 got the 204, request 1 the redirect, and request 2 is the
  // one that followed it.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/linux/" + std::string(arch()) + "/1.0.0?channel=stable");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[2].target, "/moved");
}

TEST_F(Feed, TheArchiveIsVerifiedInAnUnnamedPrivateFile) {
  const std::string archive(300000, 'a');
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    server_.script({{.body = archive, .content_type = "application/octet-stream"}});
    auto got = download(options_, offer(keys_.sign(archive, legacy)), keys_.pubkey());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size, archive.size());
    struct stat st{};
    ASSERT_EQ(::fstat(got->file.get(), &st), 0);
    // With a link count of zero the descriptor alone keeps the data alive, and the system frees
    // the space when it is closed, even after a crash.
    EXPECT_EQ(st.st_nlink, 0u) << "no name on disk";
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a
    // stray special bit would show too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string back(archive.size(), '\0');
    // pread takes its own offset, so the check does not depend on where download left the
    // descriptor's position.
    ASSERT_EQ(::pread(got->file.get(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, archive);
    EXPECT_EQ(server_.requests().back().header("Accept"), "application/octet-stream");
  }
  struct stat dir{};
  // The fixture only names this folder; download has to create it, closed to other users.
  ASSERT_EQ(::stat(options_.updates_dir.c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(options_.updates_dir));
}

// What the release tooling makes: keys and signatures from the minisign
// program itself, prehashed and legacy, verify; a byte changed does not.
TEST_F(Feed, TheMinisignProgramsKeysAndSignaturesVerify) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  const std::string d = dir_.path;
  // -W makes a key without a password, so neither this command nor the signing below stops at a
  // prompt.
  ASSERT_EQ(std::system(("cd '" + d + "' && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1").c_str()), 0);
  const std::string archive(300000, 'm');
  std::ofstream(d + "/archive.tar.gz", std::ios::binary) << archive;
  // Encodes the whole text file, comment lines included, because download expects that outer layer
  // of base64 around the file's own.
  auto base64_of = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return test::base64(std::string(std::istreambuf_iterator<char>(in), {}));
  };
  const std::string pubkey = base64_of(d + "/key.pub");
  // The empty string adds no option and leaves the program's default format; -l asks for the
  // legacy one.
  for (const char* how : {"", "-l"}) {
    SCOPED_TRACE(*how ? "legacy" : "prehashed");
    ASSERT_EQ(std::system(("cd '" + d + "' && minisign -S " + how +
                           " -s key.sec -m archive.tar.gz -x archive.minisig -t 'release 2.0.0' >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::string signature = base64_of(d + "/archive.minisig");
    server_.script({{.body = archive, .content_type = "application/octet-stream"}});
    auto got = download(options_, offer(signature), pubkey);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size, archive.size());
    // The length stays 300,000 and the signature is the one just accepted, so only the content can
    // cause the refusal.
    std::string changed = archive;
    changed[150000] = 'n';
    server_.script({{.body = changed, .content_type = "application/octet-stream"}});
    EXPECT_FALSE(download(options_, offer(signature), pubkey));
  }
}

TEST_F(Feed, EveryFailureIsADownloadFailureWithItsReason) {
  const std::string archive = "the archive's bytes";
  std::string flipped = archive;
  // Turns the space at index 3 (0x20) into an exclamation mark (0x21), leaving the length
  // unchanged.
  flipped[3] ^= 1;
  // Has its own random key id as well as its own key pair, so its signatures are well formed but
  // belong to another key.
  test::Keys other;
  struct Case {
    const char* name;
    testing::StandinAnswer answer;
    std::string signature;
    std::string reason;
  };
  // In the forged case the archive's own signature is valid; the comment gained text after the
  // global signature was made, so only checking that second signature finds it.
  const std::vector<Case> cases = {
      {"another key", {.body = archive}, other.sign(archive), "another key"},
      {"a flipped byte", {.body = flipped}, keys_.sign(archive), "does not match"},
      {"a flipped byte, legacy", {.body = flipped}, keys_.sign(archive, true), "does not match"},
      {"a forged trusted comment", {.body = archive}, keys_.sign(archive, false, true), "trusted comment"},
      {"not a signature", {.body = archive}, test::base64("hello"), "not a minisign signature"},
      {"a refusal", {.status = 404, .body = "gone"}, keys_.sign(archive), "Download request failed with status: 404"},
      {"over the cap", {.body = std::string(options_.limit + 1, 'x')}, keys_.sign(archive), "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script({c.answer});
    auto got = download(options_, offer(c.signature), keys_.pubkey());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrDownloadFailed));
    // The error kind is the same for each case, so the reason in its text is what shows that the
    // intended check refused the download.
    EXPECT_NE(got.error().message().find(c.reason), std::string::npos) << got.error().message();
  }

  // A transfer that stalls is cut at the limit.
  options_.timeout = 1500ms;
  server_.script({{.body = archive, .delay = 5s}});
  const auto start = std::chrono::steady_clock::now();
  auto stalled = download(options_, offer(keys_.sign(archive)), keys_.pubkey());
  ASSERT_FALSE(stalled);
  // The answer is held back for 5 s and the limit is 1.5 s; a bound of 4 s allows for a slow
  // machine but still proves the client did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(fs::is_empty(options_.updates_dir));
}

}  // namespace
}  // namespace morvalix::desktop::updater::package
