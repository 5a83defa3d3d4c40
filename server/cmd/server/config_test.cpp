/*
 * Checks how the configuration is derived from the environment: where the configuration folder
 * comes from, the defaults of the stable and dev instances, which instance names are accepted, and
 * which overrides become absolute paths. Each case builds an Env that prepares the environment
 * before loadConfig or paths::configDir reads it. Environment and working folder belong to the
 * whole process, so cases must run one after another.
 */
#include "server/cmd/server/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "common/paths/paths.h"

namespace morvalix::server {
namespace {

const char* const kVars[] = {"MORVALIX_INSTANCE",       "MORVALIX_ADDR",        "MORVALIX_MOBILE_ADDR",
                             "MORVALIX_CONNECTION_FILE", "DATABASE_PATH",        "MORVALIX_STT_FILE",
                             "MORVALIX_OPENROUTER_URL",  "MORVALIX_FIXTURE_DIR", "MORVALIX_DRAFTS_DIR",
                             "MORVALIX_ATTACHMENTS_DIR", "MORVALIX_WORKTREES_DIR", "MORVALIX_VAULT_ADDR",
                             "XDG_CONFIG_HOME",          "HOME",                 "TMPDIR"};

// Sets exactly the given variables for one case and restores the rest after.
class Env {
 public:
  // Listed names are cleared before the case's own are set, so a value from the developer's shell
  // can't stand in for a default. The old value is copied into a string first, since unsetenv may
  // invalidate the pointer getenv gave. A name that was set but empty is saved too; one that was
  // unset is not.
  explicit Env(const std::map<std::string, std::string>& vars) {
    for (const char* name : kVars) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~Env() {
    for (const char* name : kVars) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// TMPDIR appears in several cases to show that it is never a fallback: with no absolute
// XDG_CONFIG_HOME or HOME the result is an empty path, which loadConfig turns into an error.
TEST(ConfigDir, Fallbacks) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
      {{{"HOME", "/h"}}, "/h/.config"},
      // A relative or empty XDG_CONFIG_HOME is ignored.
      {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}, {"TMPDIR", "/t"}}, "/h/.config"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config"},
      // No usable home: no folder at all, never a shared one.
      {{{"XDG_CONFIG_HOME", "rel"}, {"TMPDIR", "/t"}}, ""},
      {{{"HOME", "rel"}, {"TMPDIR", "/t"}}, ""},
      {{{"HOME", ""}}, ""},
      {{{"TMPDIR", "/t"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // Built inside the loop body, so it is destroyed before the next case starts.
    Env env(c.vars);
    EXPECT_EQ(paths::configDir().string(), c.want);
  }
}

TEST(LoadConfig, DefaultsOfBothInstances) {
  {
    Env env(std::map<std::string, std::string>{{"XDG_CONFIG_HOME", "/cfg"}});
    auto c = loadConfig();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Instance.Name, "stable");
    // The stable ports lie ten apart: 7317 for the main address, 7327 for mobile and 7337 for the
    // vault. The dev preset below uses the next number of each, so the default addresses of the
    // two instances don't collide.
    EXPECT_EQ(c->Addr, "127.0.0.1:7317");
    EXPECT_EQ(c->MobileAddr, "127.0.0.1:7327");
    EXPECT_EQ(c->VaultAddr, "127.0.0.1:7337");
    // The data folder is the configuration folder plus the instance's own name; the file and
    // folder defaults checked below all sit inside it.
    EXPECT_EQ(c->Instance.DataDir, "/cfg/morvalix");
    EXPECT_EQ(c->DatabasePath, "/cfg/morvalix/morvalix.db");
    EXPECT_EQ(c->ConnectionFile, "/cfg/morvalix/connection.json");
    EXPECT_EQ(c->STTFile, "/cfg/morvalix/stt.json");
    EXPECT_EQ(c->DraftsDir, "/cfg/morvalix/drafts");
    EXPECT_EQ(c->WorktreesDir, "/cfg/morvalix/worktrees");
    EXPECT_EQ(c->AttachmentsDir, "/cfg/morvalix/attachments");
    EXPECT_EQ(c->FixtureDir, "/cfg/morvalix/readonly-fixture");
    EXPECT_EQ(c->OpenRouterURL, "https://openrouter.ai");
    EXPECT_EQ(c->TelegramURL, "https://api.telegram.org");
    EXPECT_EQ(c->ExpoURL, "");
    EXPECT_EQ(c->TailscaleAdminHost, "login.tailscale.com");
    EXPECT_EQ(c->TelegramLinkHost, "t.me");
    EXPECT_EQ(c->Origins, (std::vector<std::string>{"morvalix://localhost", "http://morvalix.localhost"}));
  }
  {
    Env env({{"XDG_CONFIG_HOME", "/cfg"}, {"MORVALIX_INSTANCE", "dev"}});
    auto c = loadConfig();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Addr, "127.0.0.1:7318");
    EXPECT_EQ(c->MobileAddr, "127.0.0.1:7328");
    EXPECT_EQ(c->VaultAddr, "127.0.0.1:7338");
    EXPECT_EQ(c->Instance.MobileHTTPSPort, 8444);
    // The dev data folder is morvalix-dev, so the two instances don't share a database by default.
    EXPECT_EQ(c->DatabasePath, "/cfg/morvalix-dev/morvalix.db");
    EXPECT_EQ(c->Origins, (std::vector<std::string>{"morvalix://localhost", "http://morvalix.localhost",
                                                    "http://localhost:1420"}));
  }
  // Two ways to have no home: no folder variable but an empty TMPDIR, and a relative
  // XDG_CONFIG_HOME with HOME cleared by Env. A usable TMPDIR doesn't rescue the second.
  for (const auto& vars : {std::map<std::string, std::string>{{"TMPDIR", ""}},
                           std::map<std::string, std::string>{{"TMPDIR", "/t"}, {"XDG_CONFIG_HOME", "rel"}}}) {
    Env env(vars);
    auto c = loadConfig();
    ASSERT_FALSE(c.has_value());
    // Only the start of the message is fixed here; the advice after it may be reworded.
    EXPECT_TRUE(c.error().message().starts_with("no home folder: ")) << c.error().message();
  }
}

TEST(LoadConfig, InstanceNames) {
  struct Case {
    std::string value;
    bool ok;
  };
  // Names are matched exactly, without trimming or case folding: Dev and a dev with a space on
  // either side are refused. Empty counts as unset and gives the default instance.
  const Case cases[] = {{"", true}, {"stable", true}, {"dev", true}, {"Dev", false}, {" dev", false}, {"dev ", false}};
  for (const auto& c : cases) {
    Env env({{"XDG_CONFIG_HOME", "/cfg"}, {"MORVALIX_INSTANCE", c.value}});
    auto got = loadConfig();
    ASSERT_EQ(got.has_value(), c.ok) << c.value;
    if (!c.ok) {
      // The message puts the value in quotes, which makes a stray space visible.
      EXPECT_EQ(got.error().message(), "invalid MORVALIX_INSTANCE: \"" + c.value + "\"");
    }
  }
}

TEST(LoadConfig, OverridesAndWhichPathsBecomeAbsolute) {
  // mkdtemp writes the final name over the X characters, so the template must be a writable array
  // and not a string literal.
  char tmpl[] = "/tmp/morvalix-cfg-XXXXXX";
  std::string work = ::mkdtemp(tmpl);
  char old_cwd[4096];
  // The old folder is remembered because chdir affects the whole process; later tests would
  // otherwise run inside a removed folder.
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(work.c_str()), 0);
  {
    Env env({{"XDG_CONFIG_HOME", "/cfg"},
             {"MORVALIX_ADDR", ""},
             {"MORVALIX_MOBILE_ADDR", "127.0.0.1:9"},
             {"DATABASE_PATH", "data/./x.db"},
             {"MORVALIX_CONNECTION_FILE", "conn.json"},
             {"MORVALIX_DRAFTS_DIR", "d/../drafts/"},
             {"MORVALIX_WORKTREES_DIR", "/abs/w"},
             {"MORVALIX_ATTACHMENTS_DIR", "att"},
             {"MORVALIX_FIXTURE_DIR", "fx"},
             {"MORVALIX_STT_FILE", "s.json"},
             {"MORVALIX_OPENROUTER_URL", "http://127.0.0.1:1"},
             {"MORVALIX_TELEGRAM_URL", "http://127.0.0.1:3"},
             {"MORVALIX_TELEGRAM_LINK_HOST", "links.test"},
             {"MORVALIX_EXPO_URL", "http://127.0.0.1:4"},
             {"MORVALIX_TAILSCALE_ADMIN_HOST", "admin.test"},
             {"MORVALIX_VAULT_ADDR", "127.0.0.1:2"}});
    auto c = loadConfig();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Addr, "127.0.0.1:7317");  // empty counts as unset
    EXPECT_EQ(c->MobileAddr, "127.0.0.1:9");
    // Relative values of the absEnv fields are joined to the working folder and cleaned:
    // data/./x.db loses its dot step.
    EXPECT_EQ(c->DatabasePath, work + "/data/x.db");
    EXPECT_EQ(c->ConnectionFile, "conn.json");  // stays relative
    // d/../drafts/ becomes drafts under the working folder although d doesn't exist, and the
    // trailing slash goes.
    EXPECT_EQ(c->DraftsDir, work + "/drafts");
    EXPECT_EQ(c->WorktreesDir, "/abs/w");
    EXPECT_EQ(c->AttachmentsDir, work + "/att");
    // The fixture folder and the STT file are read through plain env, so they come back exactly as
    // given.
    EXPECT_EQ(c->FixtureDir, "fx");
    EXPECT_EQ(c->STTFile, "s.json");
    EXPECT_EQ(c->OpenRouterURL, "http://127.0.0.1:1");
    EXPECT_EQ(c->TelegramURL, "http://127.0.0.1:3");
    EXPECT_EQ(c->TelegramLinkHost, "links.test");
    EXPECT_EQ(c->ExpoURL, "http://127.0.0.1:4");
    EXPECT_EQ(c->TailscaleAdminHost, "admin.test");
    EXPECT_EQ(c->VaultAddr, "127.0.0.1:2");
  }
  {
    // Moving the connection file moves nothing else: the STT file's default comes from the data
    // folder, not from the folder of the connection file.
    Env env({{"XDG_CONFIG_HOME", "/cfg"}, {"MORVALIX_CONNECTION_FILE", "/other/c.json"}});
    auto c = loadConfig();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->STTFile, "/cfg/morvalix/stt.json");
  }
  // Leaves the temporary folder before removing it. rmdir takes only an empty folder, which it
  // still is because loading creates none of the configured paths.
  ASSERT_EQ(::chdir(old_cwd), 0);
  ::rmdir(work.c_str());
}

}  // namespace
}  // namespace morvalix::server
