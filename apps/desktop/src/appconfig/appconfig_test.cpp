#include "apps/desktop/src/appconfig/appconfig.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/buildinfo/buildinfo.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace morvalix::desktop::appconfig {
namespace {

namespace fs = std::filesystem;

TEST(AppConfig, TheBuiltFileReads) {
  const fs::path bin = fs::path(MORVALIX_BINARY_DIR) / "bin";
  ASSERT_TRUE(fs::exists(bin / kFileName));
  const auto c = load(bin);
  EXPECT_EQ(c.version, buildinfo::Version());
  EXPECT_FALSE(c.identifier.empty());
  EXPECT_FALSE(c.production_identifier.empty());
  const auto* feed = c.plugin("halvorekUpdater");
  ASSERT_NE(feed, nullptr);
  EXPECT_TRUE((*feed)["baseUrl"].is_string()) << feed->dump();
  const auto* updater = c.plugin("updater");
  ASSERT_NE(updater, nullptr);
  EXPECT_TRUE((*updater)["pubkey"].is_string()) << updater->dump();
  // The file's own version is the build's.
  std::ifstream in(bin / kFileName);
  const auto doc = nlohmann::json::parse(in);
  EXPECT_EQ(doc["version"], buildinfo::Version());
}

TEST(AppConfig, AFileThatDoesNotReadGivesNoPluginSettings) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // null: no file
  } cases[] = {
      {"missing", nullptr},
      {"not json", "plugins"},
      {"trailing text", R"({"plugins":{"updater":{}}} x)"},
      {"a key twice", R"({"plugins":{"updater":{}},"plugins":{"updater":{}}})"},
      {"plugins not an object", R"({"plugins":[{"updater":{}}]})"},
      {"not an object", R"([1])"},
  };
  for (const auto& c : cases) {
    fs::remove(fs::path(dir.path) / kFileName);
    if (c.content) std::ofstream(fs::path(dir.path) / kFileName) << c.content;
    const auto got = load(dir.path);
    EXPECT_EQ(got.plugins, json::Ordered::object()) << c.name;
    EXPECT_EQ(got.plugin("updater"), nullptr) << c.name;
    EXPECT_EQ(got.version, buildinfo::Version()) << c.name;
  }
  std::ofstream(fs::path(dir.path) / kFileName) << R"({"plugins":{"updater":{"pubkey":"k"}},"other":1})";
  const auto got = load(dir.path);
  ASSERT_NE(got.plugin("updater"), nullptr);
  EXPECT_EQ((*got.plugin("updater"))["pubkey"], "k");
}

}  // namespace
}  // namespace morvalix::desktop::appconfig
