/*
 * Exercises loading of environment files from a project folder, and the sorting of hosts and
 * addresses into local and remote. The file cases write JSON into a fresh temporary folder, load
 * it and check the order of environments, the merged values, the collected secrets and the error
 * codes. The host cases are plain tables and touch no files. The fixture's load helper goes on
 * with an empty Set after a failure, so cases that expect an error call Load themselves.
 */
#include "server/internal/apitool/env/env.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace morvalix::apitool::env {
namespace {

namespace stdfs = std::filesystem;

std::string code_of(const morvalix::Error& e) { return as_error(e).code; }

std::vector<std::string> names_of(const Set& s) {
  std::vector<std::string> out;
  for (const Environment& e : s.environments) out.push_back(e.name);
  return out;
}

// Takes its list by value, so the caller's stays as it was. Used where the order of secrets is not
// part of what is checked.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class EnvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/apienv-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // The parent of a top-level file is dir_ itself, so this also brings the folder back after a
  // test has removed it. The temporary stream closes at the end of the statement, so a Load that
  // follows sees the whole file; an existing file is overwritten.
  void put(const std::string& rel, const std::string& data) {
    stdfs::create_directories((stdfs::path(dir_) / rel).parent_path());
    std::ofstream(stdfs::path(dir_) / rel, std::ios::binary) << data;
  }
  Set load() {
    auto s = Load(Context(), dir_);
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(Set{});
  }

  std::string dir_;
};

TEST_F(EnvFiles, NoFilesGiveTheDefaultEnvironment) {
  put("api/requests.http", "GET /\n");
  Set s = load();
  EXPECT_FALSE(s.found);
  EXPECT_EQ(names_of(s), std::vector<std::string>{"Yerel"});
  EXPECT_TRUE(s.environments[0].values.empty());
  EXPECT_TRUE(s.secrets.empty());
}

TEST_F(EnvFiles, OnlyThePrivateFileMakesEverythingSecret) {
  // "prod" is null to show that such an entry still counts as an environment, with no values.
  put("http-client.private.env.json",
      R"({"dev": {"token": "t-123", "port": 8080, "on": true, "none": null, "empty": "",
                  "nested": {"b": ["x1", 2.50], "a": {"deep": "d-9"}}}, "prod": null})");
  Set s = load();
  EXPECT_TRUE(s.found);
  EXPECT_EQ(names_of(s), (std::vector<std::string>{"dev", "prod"}));
  // A nested value is secret as a whole and in each of its parts: "nested" gives its own text,
  // that of "a" and "b", and the leaves "d-9", "x1" and "2.5". The empty string gives no secret,
  // while null and true do.
  EXPECT_EQ(sorted(s.secrets), sorted({"t-123", "8080", "true", "null", R"({"a":{"deep":"d-9"},"b":["x1",2.5]})",
                                       R"({"deep":"d-9"})", "d-9", R"(["x1",2.5])", "x1", "2.5"}));
  EXPECT_TRUE(s.environments[1].values.empty());
  // The private number shows as the mask where a URL holds it.
  EXPECT_EQ(Text("http://127.0.0.1:8080/a?t=t-123", s.secrets), "http://127.0.0.1:••••••/a?t=••••••");
}

// The root is looked at before "api". A private file alone is enough to settle on the root, so
// neither file in "api" adds a name or a secret.
TEST_F(EnvFiles, TheFirstFolderWithEitherFileSuppliesBoth) {
  put("http-client.private.env.json", R"({"here": {"k": "secret-here"}})");
  put("api/http-client.env.json", R"({"api": {"k": "v"}})");
  put("api/http-client.private.env.json", R"({"api": {"k": "secret-api"}})");
  Set s = load();
  EXPECT_EQ(names_of(s), std::vector<std::string>{"here"});
  EXPECT_EQ(s.secrets, std::vector<std::string>{"secret-here"});

  // With the root file gone the search reaches "api", where the private value of "k" replaces the
  // public "v".
  stdfs::remove(stdfs::path(dir_) / "http-client.private.env.json");
  s = load();
  EXPECT_TRUE(s.found);
  EXPECT_EQ(names_of(s), std::vector<std::string>{"api"});
  EXPECT_EQ(s.environments[0].values.at("k"), "secret-api");
}

TEST_F(EnvFiles, LayersNamesAndValueTexts) {
  // "dev" is written twice to check that a repeated name is listed once.
  put("http-client.env.json", R"({
    "$shared": {"a": "pub-shared", "b": "pub-shared", "c": "pub-shared", "num": 1.50, "big": 8080,
                "obj": {"z": 1, "a": [true, null, "<x>"]}},
    "dev": {"b": "pub-dev", "c": "pub-dev", "d": "pub-dev", "baseUrl": "http://localhost:3000"},
    "stage": null,
    "dev": {"b": "pub-dev", "c": "pub-dev", "d": "pub-dev", "baseUrl": "http://localhost:3000"}
  })");
  put("http-client.private.env.json", R"({
    "only-private": {"x": "1"},
    "$shared": {"c": "priv-shared", "d": "priv-shared"},
    "dev": {"d": "priv-dev"},
    "stage": {"baseUrl": "https://stage.example.com"}
  })");
  Set s = load();
  // Public names in file order (once), then the private file's own; "$shared" is none.
  EXPECT_EQ(names_of(s), (std::vector<std::string>{"dev", "stage", "only-private"}));
  // Later layers win: public "$shared", public environment, private "$shared", private
  // environment. "b" stops at the second layer because no private layer names it.
  const auto& dev = s.environments[0].values;
  EXPECT_EQ(dev.at("a"), "pub-shared");
  EXPECT_EQ(dev.at("b"), "pub-dev");
  EXPECT_EQ(dev.at("c"), "priv-shared");  // the private "$shared" beats the public environment's own
  EXPECT_EQ(dev.at("d"), "priv-dev");     // the private environment beats everything
  EXPECT_EQ(dev.at("num"), "1.5");
  EXPECT_EQ(dev.at("big"), "8080");
  // A nested value becomes compact JSON with sorted keys and with < and > escaped, whatever the
  // file's own spacing and order.
  EXPECT_EQ(dev.at("obj"), R"({"a":[true,null,"\u003cx\u003e"],"z":1})");
  // An environment known only to the private file still inherits the public "$shared" values.
  EXPECT_EQ(s.environments[2].values.at("a"), "pub-shared");
  EXPECT_EQ(s.environments[2].values.at("x"), "1");

  const std::vector<Env> views = s.Views();
  ASSERT_EQ(views.size(), 3u);
  // The base address comes from the merged "baseUrl": the public file gives it for "dev", the
  // private one for "stage". "only-private" has none, which leaves it empty and not remote.
  EXPECT_EQ(views[0].base_url, "http://localhost:3000");
  EXPECT_FALSE(views[0].remote);
  EXPECT_EQ(views[1].base_url, "https://stage.example.com");
  EXPECT_TRUE(views[1].remote);
  EXPECT_EQ(views[2].base_url, "");
  EXPECT_FALSE(views[2].remote);
}

TEST_F(EnvFiles, SharedValuesAloneMakeTheDefaultEnvironment) {
  put("api/http-client.env.json", R"({"$shared": {"host": "h"}})");
  Set s = load();
  EXPECT_TRUE(s.found);
  ASSERT_EQ(names_of(s), std::vector<std::string>{"Yerel"});
  EXPECT_EQ(s.environments[0].values.at("host"), "h");
}

TEST_F(EnvFiles, Select) {
  put("http-client.env.json", R"({"dev": {}, "Yerel": {"k": "v"}})");
  Set s = load();
  struct Case {
    std::string name;
    std::string want;  // "" for api_env_not_found
  };
  // An empty name picks "Yerel" although "dev" comes first in the file. Names must match exactly,
  // case included.
  for (const Case& c : std::vector<Case>{{"", "Yerel"}, {"dev", "dev"}, {"yerel", ""}, {"DEV", ""}, {"x", ""}}) {
    SCOPED_TRACE(c.name);
    auto e = s.Select(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(code_of(e.error()), "api_env_not_found");
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->name, c.want);
    }
  }
  // Without a "Yerel" entry, an empty name falls back to the first environment in file order, so
  // "b" and not the alphabetically first "a".
  put("http-client.env.json", R"({"b": {}, "a": {}})");
  auto first = load().Select("");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "b");
}

TEST_F(EnvFiles, UnreadableFiles) {
  // Each text fails in its own way: a wrong type at the top or for an environment, trailing text,
  // a number beyond the range of a double, a cut-off object, or no content.
  for (const std::string text : {
           R"([{"dev": {}}])",
           R"({"dev": "value"})",
           R"({"dev": []})",
           R"({"dev": {}} trailing)",
           R"(null)",
           R"({"dev": {"n": 1e400}})",
           R"({"dev": )",
           "",
       }) {
    for (const std::string file : {"http-client.env.json", "api/http-client.private.env.json"}) {
      SCOPED_TRACE(file + ": " + text);
      // Clears the previous round's file. A root file left behind would be found first, and the
      // one under "api" would not be tested.
      stdfs::remove_all(dir_);
      put(file, text);
      auto s = Load(Context(), dir_);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(code_of(s.error()), "api_parse_failed");
    }
  }
  // A file that exists and cannot be read as one.
  stdfs::remove_all(dir_);
  stdfs::create_directories(stdfs::path(dir_) / "http-client.env.json");
  auto s = Load(Context(), dir_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(code_of(s.error()), "api_parse_failed");
}

TEST_F(EnvFiles, FolderThatCannotBeOpened) {
  put("plain", "x");
  // A bad folder is told apart from a bad file: it gives "api_internal", not "api_parse_failed".
  for (const std::string& dir : {dir_ + "/missing", dir_ + "/plain"}) {
    SCOPED_TRACE(dir);
    auto s = Load(Context(), dir);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(code_of(s.error()), "api_internal");
  }
  // The folder itself is fine here, so the cancelled context is the only reason for Load to fail.
  auto [ctx, cancel] = Context().with_cancel();
  cancel();
  auto s = Load(ctx, dir_);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is(ErrCanceled));
}

TEST(EnvHosts, Local) {
  struct Case {
    std::string host;
    bool local;
  };
  for (const Case& c : std::vector<Case>{
           {"localhost", true},          {"localhost.", true},       {"LOCALHOST", true},
           {"a.localhost", true},        {".localhost", true},       {"host.docker.internal", true},
           {"Host.Docker.Internal.", true}, {"127.0.0.1", true},     {"127.255.0.9", true},
           {"::1", true},                {"::ffff:127.0.0.1", true}, {"::ffff:7f00:2", true},
           {"::1%lo", true},             {"fe80::1%lo", false},      {"::1%", false},
           {"0.0.0.0", false},           {"::", false},              {"127.1", false},
           {"0177.0.0.1", false},        {"127.0.0.01", false},      {"127.0.0.1%lo", false},
           {"example.com", false},       {"localhost.example", false}, {"", false},
           {"::ffff:10.0.0.1", false},   {"localhost..", false},
       }) {
    EXPECT_EQ(Local(c.host), c.local) << c.host;
  }
}

TEST(EnvHosts, Remote) {
  struct Case {
    std::string address;
    bool remote;
  };
  // Port, user part and brackets do not affect the answer. A non-empty address whose host cannot
  // be told counts as remote: an unfilled placeholder, an unclosed bracket, an empty host, or no
  // scheme, which is why even "localhost:3000" is remote.
  for (const Case& c : std::vector<Case>{
           {"", false},
           {"http://localhost:3000/api", false},
           {"http://127.0.0.1", false},
           {"http://[::1]:8080/", false},
           {"https://user@a.localhost/x", false},
           {"https://api.example.com", true},
           {"{{host}}/x", true},
           {"api.test", true},
           {"localhost:3000", true},
           {"http://[::1", true},
           {"http:///path", true},
       }) {
    EXPECT_EQ(Remote(c.address), c.remote) << c.address;
  }
}

}  // namespace
}  // namespace morvalix::apitool::env
