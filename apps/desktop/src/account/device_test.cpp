/*
 * Checks the name filter and the machine-info reader on literal texts, then the file-based
 * functions on files in a temporary folder. The fixture points Settings at that folder, and the
 * tests write, rewrite and remove the files between calls, so they also show that a call reads
 * them afresh. The expected key comes from the shell's own tools, which checks the salt, the hash
 * and the encoding by a second path.
 */
#include "apps/desktop/src/account/device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>

#include "tests/support/process.h"

namespace morvalix::desktop::account::device {
namespace {

TEST(AccountDevice, TheNameKeepsLettersNumbersAndEightCharacters) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"Ayşe’s MacBook (2) - Pro_1.5", "Ayşe’s MacBook (2) - Pro_1.5"},
      {"O'Brien's Box", "O'Brien's Box"},
      {"Work★Station", "WorkStation"},
      {"Ali\xF0\x9F\x98\x80Veli", "AliVeli"},
      {"  padded name \n", "padded name"},
      {"Ünïcødé 東京 ٣", "Ünïcødé 東京 ٣"},
      {"Ⅻ ½", "Ⅻ ½"},
      {"a/b:c@d#e", "abcde"},
      {"★☆♥!?/", "Linux"},
      {"", "Linux"},
      {"   ", "Linux"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(60, 'x') + "★★" + std::string(40, 'y'), std::string(60, 'x') + std::string(20, 'y')},
      {std::string(100, '\0') + "z", "z"},
      {"bad\xff utf", "Linux"},
  };
  // Dropped characters do not use up the limit: 60 x, two stars and 40 y give 60 x and 20 y, and a
  // z after 100 zero bytes is still found.
  for (const auto& c : cases) EXPECT_EQ(filter_name(c.raw), c.want) << c.raw;
  // 80 characters, not bytes.
  std::string turkish;
  // Each ş takes two bytes in UTF-8, so a limit counted in bytes would stop after 40 of them.
  for (int i = 0; i < 100; ++i) turkish += "ş";
  std::string kept;
  for (int i = 0; i < 80; ++i) kept += "ş";
  EXPECT_EQ(filter_name(turkish), kept);
}

TEST(AccountDevice, PrettyHostnameIsReadFromItsAssignment) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Ayşe's Laptop\"\nICON_NAME=computer-laptop\n", "Ayşe's Laptop"},
      {"ICON_NAME=x\nPRETTY_HOSTNAME='Two  Spaces'\n", "Two  Spaces"},
      {"PRETTY_HOSTNAME=Bare\n", "Bare"},
      {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
      {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
      {"# PRETTY_HOSTNAME=commented\n", std::nullopt},
      {"ICON_NAME=computer\n", std::nullopt},
      {"", std::nullopt},
  };
  // An assignment of an empty string counts as none, and a line that starts with # does not match
  // the key at its beginning.
  for (const auto& c : cases) EXPECT_EQ(pretty_hostname(c.text), c.want) << c.text;
}

class AccountDeviceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.machine_info = dir_.path + "/machine-info";
    s_.machine_id = dir_.path + "/machine-id";
  }
  testing::TempDir dir_;
  Settings s_;
};

TEST_F(AccountDeviceFiles, TheNameComesFromMachineInfoElseTheHostName) {
  std::ofstream(s_.machine_info) << "PRETTY_HOSTNAME=\"Ayşe’s ★ Laptop\"\n";
  // The star alone is dropped; the spaces on both sides of it stay, hence two in a row.
  EXPECT_EQ(name(s_), "Ayşe’s  Laptop");
  std::ofstream(s_.machine_info) << "PRETTY_HOSTNAME=\"★\"\n";
  // The file did give a name, so the host name is not asked even though the filter leaves nothing
  // of it.
  EXPECT_EQ(name(s_), "Linux");

  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::ofstream(s_.machine_info) << "ICON_NAME=computer\n";
  EXPECT_EQ(name(s_), filter_name(host));
  std::filesystem::remove(s_.machine_info);
  EXPECT_EQ(name(s_), filter_name(host));
}

// What the shell's tools make of the same text.
std::string shell_key(const std::string& dir, const std::string& salted) {
  const std::string input = dir + "/salted";
  std::ofstream(input, std::ios::binary) << salted;
  // sha256sum prints small hexadecimal letters while basenc reads base16 in capitals, so tr raises
  // them first. -w0 keeps the result on one line, and the padding goes because key drops it too.
  const std::string cmd = "sha256sum < '" + input +
                          "' | cut -d' ' -f1 | tr a-f A-F | basenc --base16 -d | basenc --base64url -w0 | tr -d '='";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(AccountDeviceFiles, TheKeyIsTheSaltedHashOfTheMachineId) {
  const std::string id = "4c4c4544003957108052b4c04f384433";
  std::ofstream(s_.machine_id) << id << "\n";
  for (const char* instance : {"stable", "dev", ""}) {
    auto k = key(s_, instance);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->size(), 43u);
    EXPECT_EQ(*k, shell_key(dir_.path, "keflqdtl-bivldvq:" + std::string(instance) + ":" + id)) << instance;
    // The identifier itself must not be readable in what is sent.
    EXPECT_EQ(k->find(id), std::string::npos);
  }
  // The instance is part of the salt, so two instances on one machine have different keys.
  EXPECT_NE(key(s_, "stable"), key(s_, "dev"));

  // A blank first line has to count as no identifier; otherwise machines with such a file would
  // share one key.
  std::ofstream(s_.machine_id) << "\n";
  EXPECT_EQ(key(s_, "stable"), std::nullopt);
  std::filesystem::remove(s_.machine_id);
  EXPECT_EQ(key(s_, "stable"), std::nullopt);
}

}  // namespace
}  // namespace morvalix::desktop::account::device
