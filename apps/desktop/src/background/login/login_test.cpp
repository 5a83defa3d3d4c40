#include "apps/desktop/src/background/login/login.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/standin.h"
#include "tests/support/env.h"

namespace morvalix::desktop::background::login {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kIdentifier = "dev.example.desktop";

// HOME and XDG_CONFIG_HOME of a temporary folder, put back afterwards.
class LoginItem : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.save({"HOME", "XDG_CONFIG_HOME"});
    ::setenv("HOME", (fs::path(dir_.path) / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (fs::path(dir_.path) / "config").c_str(), 1);
  }
  void TearDown() override {
    saved_.restore();
  }
  static bool present() {
    auto r = login_item(kIdentifier);
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  }
  fs::path file() const { return fs::path(dir_.path) / "config" / "autostart" / "dev.example.desktop.login.desktop"; }

  testing::TempDir dir_;
  morvalix::testing::SavedEnv saved_;
};

// The words of the entry's Exec line as GLib's launcher makes them: the
// value read with its escapes, the field codes expanded ("%%" is a percent
// sign; the entry has no others), then split as a shell would.
std::vector<std::string> exec_words(const fs::path& entry) {
  std::vector<std::string> words;
  GKeyFile* kf = g_key_file_new();
  GError* error = nullptr;
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, &error)) {
    gchar* exec = g_key_file_get_string(kf, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, &error);
    if (exec) {
      std::string expanded;
      for (const char* p = exec; *p; ++p) {
        expanded.push_back(*p);
        if (p[0] == '%' && p[1] == '%') ++p;
      }
      gchar** argv = nullptr;
      if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, &error)) {
        for (gchar** a = argv; *a; ++a) words.emplace_back(*a);
        g_strfreev(argv);
      }
      g_free(exec);
    }
  }
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  g_key_file_free(kf);
  return words;
}

// The words a program started through GLib's own reading of the entry gets.
std::vector<std::string> launched_words(const fs::path& entry, const fs::path& record) {
  std::vector<std::string> words;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) {
    ADD_FAILURE() << "GLib refused the entry";
    return words;
  }
  GError* error = nullptr;
  const bool ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  g_object_unref(info);
  if (!ok) return words;
  EXPECT_TRUE(testing::eventually([&] { return testing::read_file(record.string()).ends_with("end\n"); }, 10s));
  std::stringstream lines(testing::read_file(record.string()));
  for (std::string l; std::getline(lines, l) && l != "end";) words.push_back(l);
  return words;
}

TEST_F(LoginItem, AnExecutablePathWithShellAndFieldCharactersComesBackWhole) {
  const char* names[] = {"with space", "a&b", "quote\"d", "dollar$HOME", "percent%u", "back\\slash", "tick`x`"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const auto folder = fs::path(dir_.path) / "programs" / name;
    fs::create_directories(folder);
    const auto program = folder / "morvalix desktop";
    const auto record = fs::path(dir_.path) / "argv";
    fs::remove(record);
    std::ofstream(program) << "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; echo end; } > '" << record.string()
                           << "'\n";
    fs::permissions(program, fs::perms::owner_all);

    ASSERT_TRUE(set_login_item(kIdentifier, true, program));
    const std::string first = testing::read_file(file().string());
    ASSERT_TRUE(set_login_item(kIdentifier, true, program));
    EXPECT_EQ(testing::read_file(file().string()), first) << "a second write gives the same bytes";
    EXPECT_EQ(first, entry(program.string()));

    const std::string check = "desktop-file-validate '" + file().string() + "' 2>&1";
    FILE* p = ::popen(check.c_str(), "r");
    ASSERT_TRUE(p);
    std::string said;
    char buf[512];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) said.append(buf, n);
    EXPECT_EQ(WEXITSTATUS(::pclose(p)), 0) << said << first;
    EXPECT_EQ(said, "") << first;

    const std::vector<std::string> want{program.string(), "--background"};
    EXPECT_EQ(exec_words(file()), want) << first;
    // GLib looks for the program under the Exec line's words before it
    // expands "%%", so it refuses an entry whose path holds a percent sign;
    // the line itself is read back right above.
    if (std::string_view(name).find('%') == std::string_view::npos) {
      EXPECT_EQ(launched_words(file(), record), want) << first;
    }
    EXPECT_TRUE(present());
  }
}

TEST_F(LoginItem, TurningOffDeletesTheEntryAndAnAbsentOneCountsAsOff) {
  ASSERT_TRUE(set_login_item(kIdentifier, false, {}));
  EXPECT_FALSE(present());
  ASSERT_TRUE(set_login_item(kIdentifier, true, "/usr/bin/true"));
  EXPECT_TRUE(present());
  ASSERT_TRUE(set_login_item(kIdentifier, false, {}));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(present());
}

TEST_F(LoginItem, FoldersAndFilesThatCannotBeWrittenOrDeletedFail) {
  // The configuration folder is a file: the autostart folder cannot be made.
  std::ofstream(fs::path(dir_.path) / "config") << "x";
  auto blocked = set_login_item(kIdentifier, true, "/usr/bin/true");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is(ErrLoginItemFailed));
  fs::remove(fs::path(dir_.path) / "config");

  // No program to start.
  auto nothing = set_login_item(kIdentifier, true, {});
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().is(ErrLoginItemFailed));

  // The entry's name is taken by a folder with something in it.
  fs::create_directories(file() / "inside");
  for (const bool enabled : {true, false}) {
    auto r = set_login_item(kIdentifier, enabled, "/usr/bin/true");
    ASSERT_FALSE(r) << enabled;
    EXPECT_TRUE(r.error().is(ErrLoginItemFailed)) << enabled;
  }
  EXPECT_TRUE(fs::exists(file() / "inside"));
}

TEST_F(LoginItem, TheEntryLiesUnderTheConfigurationFolderOrHome) {
  struct Case {
    const char* home;
    const char* xdg;
    std::optional<std::string> want;  // nothing: "home_unavailable"
  };
  const Case cases[] = {
      {"/h", "/x", "/x/autostart/dev.example.desktop.login.desktop"},
      {"/h", nullptr, "/h/.config/autostart/dev.example.desktop.login.desktop"},
      {"/h", "relative", "/h/.config/autostart/dev.example.desktop.login.desktop"},
      {"/h", "", "/h/.config/autostart/dev.example.desktop.login.desktop"},
      {nullptr, "/x", "/x/autostart/dev.example.desktop.login.desktop"},
      {nullptr, nullptr, std::nullopt},
      {"", "relative", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + " " + (c.xdg ? c.xdg : "(unset)"));
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg, 1) : ::unsetenv("XDG_CONFIG_HOME");
    auto path = agent_path(kIdentifier);
    if (c.want) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(path->string(), *c.want);
      continue;
    }
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().is(ErrHomeUnavailable));
    auto asked = login_item(kIdentifier);
    ASSERT_FALSE(asked);
    EXPECT_TRUE(asked.error().is(ErrHomeUnavailable));
    auto set = set_login_item(kIdentifier, true, "/usr/bin/true");
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().is(ErrHomeUnavailable));
  }
}

TEST(LoginEscape, QuotesEscapesAndDoublesPercent) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"/usr/bin/app", R"("/usr/bin/app")"},
      {"/a b/&c", R"("/a b/&c")"},
      {"/q\"/d$/t`/p%", R"("/q\\"/d\\$/t\\`/p%%")"},
      {"/back\\slash", R"("/back\\\\slash")"},
      {"/line\nbreak\ttab", R"("/line\nbreak\ttab")"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace morvalix::desktop::background::login
