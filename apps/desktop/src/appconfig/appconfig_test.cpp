#include "apps/desktop/src/appconfig/appconfig.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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

// Sets or clears one variable for the scope of a test.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~Env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppConfig, DataFolderFollowsTheUserDataFolder) {
  testing::TempDir dir;
  const std::string data = dir.path + "/data", home = dir.path + "/home";
  {
    Env xdg("XDG_DATA_HOME", data.c_str());
    Env h("HOME", home.c_str());
    EXPECT_EQ(data_folder("dev.morvalix.desktop"), fs::path(data) / "dev.morvalix.desktop");
    // Nothing is made until it is asked for.
    EXPECT_FALSE(fs::exists(data));
    auto made = ensure_data_folder("dev.morvalix.desktop");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, fs::path(data) / "dev.morvalix.desktop");
    EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_all);
    // An existing folder is kept as the user left it.
    fs::permissions(*made, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_TRUE(ensure_data_folder("dev.morvalix.desktop"));
    EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  {
    // A relative XDG_DATA_HOME is ignored, as GLib ignores it.
    Env xdg("XDG_DATA_HOME", "relative/data");
    Env h("HOME", home.c_str());
    EXPECT_EQ(data_folder("x.y"), fs::path(home) / ".local/share/x.y");
  }
  {
    Env xdg("XDG_DATA_HOME", nullptr);
    Env h("HOME", nullptr);
    EXPECT_EQ(data_folder("x.y"), std::nullopt);
    auto none = ensure_data_folder("x.y");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(ErrNoDataFolder));
  }
  Env xdg("XDG_DATA_HOME", data.c_str());
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(data_folder(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace morvalix::desktop::appconfig
