// The transfer commands as the page calls them: the window's bridge, GTK's
// own file chooser going through a FileChooser portal stand-in on the test's
// session bus, and the real server the page exchanges the files with.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/src/commands/build.h"
#include "apps/desktop/src/shell/program_home_test.h"
#include "apps/desktop/src/shell/run.h"
#include "apps/desktop/src/shell/shell.h"
#include "apps/desktop/src/shell/test_client.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/env.h"

namespace morvalix::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;



std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string file_uri(const fs::path& p) {
  char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// The portal stand-in (python3-dbusmock with the FileChooser template),
// owning the portal's name on this process's session bus; it answers with
// the lines `answer` writes and logs what it was asked.
class Portal {
 public:
  Portal(const fs::path& dir) : log_(dir / "portal.log"), answers_(dir / "portal.answers") {
    std::ofstream(answers_).flush();
    std::ofstream(log_).flush();
    // Held for the stand-in's life: the process's shared connection, which
    // GTK's chooser calls from, stays the one whose name the stand-in answers.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    GDBusConnection* bus = bus_;
    const json params = {{"caller", g_dbus_connection_get_unique_name(bus)},
                         {"log", log_.string()},
                         {"answers", answers_.string()}};
    const std::string tmpl = std::string(MORVALIX_SOURCE_DIR) + "/tests/support/portal_filechooser.py";
    const std::string p = params.dump();
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", tmpl.c_str(), "-p", p.c_str(),
                          nullptr};
    GPid pid = 0;
    if (g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                      nullptr)) {
      pid_ = pid;
      up_ = pump_until(
          [&] {
            GVariant* r = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", "org.freedesktop.portal.Desktop"), G_VARIANT_TYPE("(b)"),
                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
            gboolean owned = FALSE;
            if (r) {
              g_variant_get(r, "(b)", &owned);
              g_variant_unref(r);
            }
            return owned == TRUE;
          },
          20s);
    }
  }
  ~Portal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (bus_) g_object_unref(bus_);
  }
  bool up() const { return up_; }
  void answer(const std::string& line) { std::ofstream(answers_, std::ios::app) << line << "\n"; }
  // The calls so far, one JSON record each.
  std::vector<json> asked() const {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

 private:
  fs::path log_, answers_;
  GDBusConnection* bus_ = nullptr;
  pid_t pid_ = -1;
  bool up_ = false;
};

class TransferWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run"; }

  void SetUp() override {
    root_ = home_.open("transfer-window", {.programs = false, .plain_shell = false, .instance = "stable"});
    fs::create_directories(root_ / "chosen");
  }
  void TearDown() override {
    home_.restore();
    fs::remove_all(root_);
  }

  fs::path root_;
  ProgramHome home_;
};

// The whole exchange, in a process of its own (see the test below).
void through_the_portal(const fs::path& root) {
  Portal portal(root);
  ASSERT_TRUE(portal.up()) << "the portal stand-in did not take its name";

  testing::TempDir server_dir;
  auto server = testing::start_server(MORVALIX_SERVER_BIN, server_dir);
  ASSERT_FALSE(server.token.empty()) << server.proc->stderr_text();

  lifecycle::Runtime rt(root / "bin");
  commands::Table table(commands::build(std::make_shared<NoExit>(), rt, std::make_shared<notify_open::Notifier>()));
  auto folders = web_folders("org.morvalix.test");
  ASSERT_TRUE(folders);
  auto opened = Shell::open(table, *folders);
  ASSERT_TRUE(opened) << opened.error().message();
  WebKitWebView* view = (**opened).view();
  ASSERT_TRUE(pump_until([&] { return bridge_call(view, "runtime_status")["ok"] == true; }, 30s));

  auto made = server.call("POST", "/v1/memories",
                          json{{"kind", "fact"}, {"text", "The chooser keeps this"}, {"scope", "global"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = json::parse(made.body).at("id");

  // The folder the user picks takes the server's copies.
  const fs::path backups = root / "chosen" / "Yedekler";
  fs::create_directories(backups);
  portal.answer(file_uri(backups));
  const json picked = bridge_call(view, "pick_backup_folder");
  ASSERT_EQ(picked, (json{{"ok", true}, {"value", backups.string()}}));
  auto put = server.call("PUT", "/v1/settings/backups",
                         json{{"folder", picked["value"]}, {"scope", "memory"}, {"time", "04:15"}, {"daily", 5},
                              {"pre_migration", 2}}
                             .dump());
  ASSERT_EQ(put.status, 200) << put.body;
  auto copying = [&] {
    auto status = json::parse(server.call("GET", "/v1/backups").body, nullptr, false);
    return status.is_discarded() || status["copy"]["running"] == true;
  };
  // The copy is made from the day's snapshot, whose own copy runs first.
  ASSERT_EQ(server.call("POST", "/v1/backups").status, 200);
  ASSERT_TRUE(pump_until([&] { return !copying(); }, 20s));
  auto copy = server.call("POST", "/v1/backups/copy");
  ASSERT_EQ(copy.status, 200) << copy.body;
  EXPECT_TRUE(pump_until(
      [&] {
        for (const auto& e : fs::directory_iterator(backups)) {
          if (e.path().filename().string().starts_with("morvalix-memory-daily-")) return true;
        }
        return false;
      },
      20s))
      << server.call("GET", "/v1/backups").body;

  // The memory saved out, deleted, and read back in.
  auto exported = server.call("GET", "/v1/memory/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  json data = json::array();
  for (unsigned char c : exported.body) data.push_back(c);
  const fs::path saved_at = root / "chosen" / "memory.json";
  portal.answer(file_uri(saved_at));
  EXPECT_EQ(bridge_call(view, "save_memory_export", json{{"data", data}, {"name", "memory.json"}}.dump()),
            (json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(slurp(saved_at), exported.body);
  struct stat st{};
  ASSERT_EQ(::stat(saved_at.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The server keeps a deleted memory's tombstone, so an archive never
  // brings it back there: the archive read back goes to a second server,
  // which learns the memory from it alone.
  ASSERT_EQ(server.call("DELETE", "/v1/memories/" + id).status, 204);
  portal.answer(file_uri(saved_at));
  const json read = bridge_call(view, "read_memory_import");
  ASSERT_EQ(read["ok"], true) << read.dump();
  ASSERT_TRUE(read["value"].is_string()) << read.dump();
  EXPECT_EQ(read["value"], exported.body);
  testing::TempDir other_dir;
  auto other = testing::start_server(MORVALIX_SERVER_BIN, other_dir);
  ASSERT_FALSE(other.token.empty()) << other.proc->stderr_text();
  ASSERT_EQ(other.call("GET", "/v1/memories").body.find("The chooser keeps this"), std::string::npos);
  auto imported =
      other.call("POST", "/v1/memory/import", R"({"archive":)" + read["value"].get<std::string>() + "}");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(json::parse(imported.body), (json{{"imported", 1}, {"skipped", 0}})) << imported.body;
  EXPECT_NE(other.call("GET", "/v1/memories").body.find("The chooser keeps this"), std::string::npos);

  // Cancelled in the portal: nothing chosen, nothing written.
  portal.answer("cancel");
  EXPECT_EQ(bridge_call(view, "pick_backup_folder"), (json{{"ok", true}, {"value", nullptr}}));
  portal.answer("cancel");
  EXPECT_EQ(bridge_call(view, "read_memory_import"), (json{{"ok", true}, {"value", nullptr}}));
  portal.answer("cancel");
  EXPECT_EQ(bridge_call(view, "save_memory_export", R"({"data": [1, 2], "name": "memory-markdown.zip"})"),
            (json{{"ok", true}, {"value", false}}));
  EXPECT_FALSE(fs::exists(root / "chosen" / "memory-markdown.zip"));

  // What GTK asked the portal for.
  const auto asked = portal.asked();
  ASSERT_EQ(asked.size(), 6u);
  const char* methods[] = {"OpenFile", "SaveFile", "OpenFile", "OpenFile", "OpenFile", "SaveFile"};
  for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i]["method"], methods[i]) << i;
  EXPECT_EQ(asked[0]["options"]["directory"], true);
  EXPECT_EQ(asked[0]["options"]["filters"], json::array());
  EXPECT_EQ(asked[1]["options"]["current_name"], "memory.json");
  EXPECT_EQ(asked[1]["options"]["filters"], json::array());
  EXPECT_EQ(asked[2]["options"]["directory"], false);
  EXPECT_EQ(asked[2]["options"]["filters"], json::parse(R"([["JSON", [[0, "*.json"]]]])"));
  EXPECT_EQ(asked[5]["options"]["current_name"], "memory-markdown.zip");
  for (const auto& a : asked) EXPECT_EQ(a["title"], "") << a.dump();
}

TEST_F(TransferWindow, BackupsAndMemoryGoThroughThePortalsChooser) {
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-dbusmock is not installed (dev.sh installs it)";
  }
  // GTK and GIO read GTK_USE_PORTAL once per process and then send every
  // file chooser, and GIO its URI launches, through the portal: the test
  // runs in a fresh process of its own so the other tests of this binary
  // keep talking to the desktop directly.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("GTK_USE_PORTAL", "1", 1);
        through_the_portal(root_);
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvalix::desktop::shell
