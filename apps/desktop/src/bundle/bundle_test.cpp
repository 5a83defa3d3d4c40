#include "apps/desktop/src/bundle/bundle.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/paths.h"

namespace morvalix::desktop::bundle {
namespace fixture {
const Table& table();
}  // namespace fixture

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> files_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out["/" + fs::relative(e.path(), root).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

fs::path fixture_folder() { return fs::path(MORVALIX_SOURCE_DIR) / "apps/desktop/src/bundle/testdata/fixture"; }

// The folder the desktop's table was made from: the interface's build, or
// the fixture where the tree has none.
fs::path desktop_folder() {
  const auto dist = fs::path(MORVALIX_BINARY_DIR) / "ui" / "dist";
  return fs::exists(dist / "index.html") ? dist : fixture_folder();
}

// Every file of the folder is found under its path and decodes to its exact
// bytes; no other path is found: none near a real one (each byte changed,
// cut short, longer), none of the usual wrong spellings.
void expect_exactly(const Table& table, const fs::path& folder) {
  const auto want = files_of(folder);
  ASSERT_FALSE(want.empty()) << folder;
  EXPECT_EQ(table.files.size(), want.size());
  for (const auto& [path, bytes] : want) {
    const File* f = find(table, path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(f->path, path);
    EXPECT_EQ(f->size, bytes.size()) << path;
    auto got = decompress(*f);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == bytes) << path;
  }
  std::set<std::string> near;
  for (const auto& [path, bytes] : want) {
    for (std::size_t i = 0; i < path.size(); ++i) {
      for (char c : {'a', 'Z', '0', '/', '.', '\0'}) {
        std::string p = path;
        p[i] = c;
        near.insert(p);
      }
    }
    near.insert(path.substr(0, path.size() - 1));
    near.insert(path + "x");
    near.insert(path + "/");
    near.insert(path.substr(1));
    near.insert("/assets/../" + path.substr(1));
  }
  for (const char* p : {"", "/", "/INDEX.HTML", "/index.htm", "/assets", "/assets/", "//index.html", "/index.html?x"}) {
    near.insert(p);
  }
  for (const auto& p : near) {
    if (want.count(p)) continue;
    EXPECT_EQ(find(table, p), nullptr) << p;
  }
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "sha256-" + std::string(reinterpret_cast<char*>(b64));
}

TEST(Bundle, TheFixtureTableHoldsItsFilesAndNoOtherPath) { expect_exactly(fixture::table(), fixture_folder()); }

TEST(Bundle, TheDesktopTableHoldsTheBuiltInterfaceAndNoOtherPath) {
  const Table& t = desktop();
  expect_exactly(t, desktop_folder());
  ASSERT_NE(find(t, "/index.html"), nullptr);
  for (const File& f : t.files) {
    // first-frame.json: the sidebar's screens and icons the desktop draws the first frame with.
    EXPECT_TRUE(f.path == "/index.html" || f.path == "/first-frame.json" || f.path.starts_with("/assets/")) << f.path;
    // Every file was stored compressed with Brotli, which never leaves the
    // stream empty.
    EXPECT_FALSE(f.compressed.empty()) << f.path;
  }
  EXPECT_EQ(find(t, "/index.html")->mime, "text/html; charset=utf-8");
}

TEST(Bundle, FilesCarryTheirMediaTypes) {
  const std::map<std::string, std::string> want = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/app-3f9a1c.js", "text/javascript; charset=utf-8"},
      {"/assets/style-77aa01.css", "text/css; charset=utf-8"},
      {"/assets/icon.svg", "image/svg+xml; charset=utf-8"},
      {"/assets/data/manifest.webmanifest", "application/manifest+json"},
      {"/assets/bytes-00ff.bin", "application/octet-stream"},
  };
  for (const auto& [path, mime] : want) {
    const File* f = find(fixture::table(), path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(f->mime, mime) << path;
  }
}

// Only the page's inline script is hashed for the policy, not the module it
// loads by address.
TEST(Bundle, TheIndexPagesInlineScriptsAreHashed) {
  const Table& t = fixture::table();
  ASSERT_EQ(t.script_hashes.size(), 1u);
  EXPECT_EQ(t.script_hashes[0], sha256_source("document.documentElement.dataset.theme = \"light\";"));
}

TEST(Bundle, ADamagedStreamIsRefused) {
  const File* f = find(fixture::table(), "/assets/bytes-00ff.bin");
  ASSERT_NE(f, nullptr);
  struct Case {
    const char* name;
    File file;
  };
  const std::string garbage(f->compressed.size(), '\x5a');
  const Case cases[] = {
      {"cut short", {f->path, f->mime, f->compressed.substr(0, f->compressed.size() / 2), f->size}},
      {"longer than stored", {f->path, f->mime, f->compressed, f->size + 1}},
      {"shorter than stored", {f->path, f->mime, f->compressed, f->size - 1}},
      {"not brotli", {f->path, f->mime, garbage, f->size}},
  };
  for (const auto& c : cases) {
    auto got = decompress(c.file);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(ErrCorrupt)) << c.name << ": " << got.error().message();
  }
}

}  // namespace
}  // namespace morvalix::desktop::bundle
