/*
 * Checks the connection reader through its three entry points: parse on text, load_file on real
 * files and load through the environment. The file tests work in a temporary directory that the
 * fixture creates and removes around each of them. Errors are told apart by kind: code comes with
 * a fixed code as its text, json with the parser's message after a prefix, and read with failures
 * to open or accept the file.
 */
#include "apps/runner/src/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace morvalix::runner::config {
namespace {

const std::string kToken(64, 'a');

// Puts addr and token into the JSON without escaping them, so a case can pass JSON escapes such as
// \r\n and leave the decoding to the parser.
std::string file_text(std::string_view addr, std::string_view token = kToken) {
  return std::string(R"({"addr":")") + std::string(addr) + R"(","token":")" + std::string(token) + R"("})";
}

TEST(Config, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
    // Not looked at when ok is true.
    ConfigError::Kind kind;
    std::string want;  // the code, or a prefix of the error text
  };
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {file_text("127.0.0.1:7317"), true, {}, ""},
      {file_text("127.0.0.2:7317"), true, {}, ""},
      {file_text("[::1]:7317"), true, {}, ""},
      {file_text("127.0.0.1:7317", hex), true, {}, ""},
      {R"({"addr":"127.0.0.1:1","token":")" + kToken + R"(","pid":42})", true, {}, ""},
      {file_text("192.168.1.5:7317"), false, ConfigError::Kind::code, "connection_not_loopback"},
      {file_text("[::ffff:127.0.0.1]:7317"), false, ConfigError::Kind::code, "connection_not_loopback"},
      {file_text("localhost:7317"), false, ConfigError::Kind::code, "connection_invalid"},
      {file_text("127.0.0.1"), false, ConfigError::Kind::code, "connection_invalid"},
      {file_text("127.0.0.1:70000"), false, ConfigError::Kind::code, "connection_invalid"},
      {file_text("::1:7317"), false, ConfigError::Kind::code, "connection_invalid"},
      {file_text("127.0.0.1:7317", std::string(64, 'A')), false, ConfigError::Kind::code, "connection_token_invalid"},
      {file_text("127.0.0.1:7317", std::string(63, 'a')), false, ConfigError::Kind::code, "connection_token_invalid"},
      {file_text("127.0.0.1:7317", R"(tok\r\nX: y)"), false, ConfigError::Kind::code, "connection_token_invalid"},
      {R"({"addr":"127.0.0.1:1"})", false, ConfigError::Kind::json, "connection file is not valid JSON: "},
      {R"({"addr":"127.0.0.1:1","token":5})", false, ConfigError::Kind::json, "connection file is not valid JSON: "},
      {R"({"addr":"127.0.0.1:1","addr":"127.0.0.1:2","token":")" + kToken + R"("})", false, ConfigError::Kind::json,
       "connection file is not valid JSON: "},
      {file_text("127.0.0.1:1") + "x", false, ConfigError::Kind::json, "connection file is not valid JSON: "},
      {"[]", false, ConfigError::Kind::json, "connection file is not valid JSON: "},
  };
  for (const auto& c : cases) {
    auto got = parse(c.text);
    // This must be an ASSERT, because error() below may be read only when got holds no value.
    ASSERT_EQ(got.has_value(), c.ok) << c.text << " -> " << (got ? "" : got.error().text());
    if (c.ok) continue;
    EXPECT_EQ(got.error().kind, c.kind) << c.text;
    if (c.kind == ConfigError::Kind::code) {
      EXPECT_EQ(got.error().text(), c.want);
    } else {
      EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
      // A text longer than the prefix shows that the parser's own message follows it.
      EXPECT_GT(got.error().text().size(), c.want.size()) << "parser message missing";
    }
  }
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so it needs a writable array rather than a string
    // literal.
    char tmpl[] = "/tmp/runner-config-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ / "connection.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Sets the mode with chmod afterwards, since the stream cannot choose one and the umask affects
  // what it creates. The stream is a temporary, so the text is written out and the file closed
  // before that.
  void write(const std::string& text, mode_t mode) {
    std::ofstream(path_) << text;
    ::chmod(path_.c_str(), mode);
  }
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST_F(ConfigFile, ReadsPrivateFile) {
  write(file_text("127.0.0.1:7317"), 0600);
  auto got = load_file(path_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->addr, "127.0.0.1:7317");
  EXPECT_EQ(got->token, kToken);
}

TEST_F(ConfigFile, RefusesOpenModesMissingFilesAndLinks) {
  write(file_text("127.0.0.1:7317"), 0644);
  auto got = load_file(path_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ConfigError::Kind::read);
  EXPECT_EQ(got.error().text(), "connection file " + path_.string() + ": mode 0644, want 0600");

  auto missing = load_file(dir_ / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "connection file " + (dir_ / "none.json").string() + ": No such file or directory");

  ::chmod(path_.c_str(), 0600);
  // The target has its 0600 mode back by now, so the link itself is the only thing left to refuse.
  std::filesystem::create_symlink(path_, dir_ / "link.json");
  auto link = load_file(dir_ / "link.json");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, ConfigError::Kind::read);
}

TEST_F(ConfigFile, LoadFollowsInstanceAndOverride) {
  write(file_text("127.0.0.1:9"), 0600);
  ::setenv("MORVALIX_CONNECTION_FILE", path_.c_str(), 1);
  ::unsetenv("MORVALIX_INSTANCE");
  auto got = load();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->addr, "127.0.0.1:9");

  ::setenv("MORVALIX_INSTANCE", "prod", 1);
  // The override still points at the good file, so this failure shows that the instance name is
  // checked even when an override is set.
  auto bad = load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ConfigError::Kind::code);
  EXPECT_EQ(bad.error().text(), "instance_invalid");
  ::unsetenv("MORVALIX_INSTANCE");
  ::unsetenv("MORVALIX_CONNECTION_FILE");
}

}  // namespace
}  // namespace morvalix::runner::config
