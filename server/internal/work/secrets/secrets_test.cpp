/*
 * Feeds the scan diffs held in strings and compares its findings with the expected file, line and
 * kind. The credential table wraps each sample with added(), while the line-number and environment
 * tables mostly spell out their diffs, because there the headers, removed lines and notes are what
 * is being tested. Those two compare whole lists, so an extra, missing or reordered finding fails
 * the case. The last test calls the helpers and the JSON writer directly.
 */
#include "server/internal/work/secrets/secrets.h"

#include <gtest/gtest.h>

namespace morvalix::work::secrets {
namespace {

// Credentials are assembled from pieces so this file holds none in one piece.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Parentheses pick the count-and-character constructor; braces would ask for a list of characters
// instead.
std::string rep(char c, std::size_t n) { return std::string(n, c); }

// A one-file diff adding `lines` at new-side line `start`.
std::string added(const std::string& file, std::int64_t start, const std::vector<std::string>& lines) {
  std::string d = "diff --git a/" + file + " b/" + file + "\nindex 1111111..2222222 100644\n--- a/" + file +
                  "\n+++ b/" + file + "\n@@ -0,0 +" + std::to_string(start) + "," + std::to_string(lines.size()) +
                  " @@\n";
  for (const auto& l : lines) d += "+" + l + "\n";
  return d;
}

TEST(SecretsTest, CredentialKinds) {
  struct Case {
    std::string name;
    std::string line;
    std::string want;  // empty: no finding
  };
  // Near misses sit beside the hits to pin each pattern's limits: 16 characters after the AWS
  // prefix match and 17 do not, 36 after the classic GitHub prefix match and 35 do not, 35 after
  // the Google prefix match and 34 do not. The "ask-" row wants no match when a letter stands
  // directly before the prefix. In the two-kinds row the GitHub token comes first in the text, yet
  // the one finding wanted is the AWS key.
  const std::vector<Case> cases = {
      {"rsa key", cat({"-----BEGIN ", "RSA PRIVATE KEY-----"}), "private_key"},
      {"generic key, marker start only", cat({"x = \"-----BEGIN ", "PRIVATE KEY"}), "private_key"},
      {"openssh key", cat({"-----BEGIN ", "OPENSSH PRIVATE KEY-----"}), "private_key"},
      {"public key", cat({"-----BEGIN ", "PUBLIC KEY-----"}), ""},
      {"aws long-term", cat({"key = ", "AK", "IA", "ABCDEFGHIJ234567"}), "aws_access_key"},
      {"aws temporary", cat({"AS", "IA", "ABCDEFGHIJ234567"}), "aws_access_key"},
      {"aws too long", cat({"AK", "IA", "ABCDEFGHIJ2345678"}), ""},
      {"aws lower case", cat({"AK", "IA", "abcdefghij234567"}), ""},
      {"github classic", cat({"token: ", "gh", "p_", rep('a', 36)}), "github_token"},
      {"github server", cat({"gh", "s_", rep('Z', 40)}), "github_token"},
      {"github too short", cat({"gh", "p_", rep('a', 35)}), ""},
      {"github fine-grained", cat({"github_", "pat_", rep('a', 30), "_", rep('b', 30)}), "github_token"},
      {"slack", cat({"xo", "xb-", "1234-5678-ab"}), "slack_token"},
      {"slack short", cat({"xo", "xb-", "123456789"}), ""},
      {"stripe live", cat({"sk_", "live_", rep('a', 20)}), "stripe_live_key"},
      {"stripe restricted", cat({"rk_", "live_", rep('9', 24)}), "stripe_live_key"},
      {"stripe test key", cat({"sk_", "test_", rep('a', 24)}), ""},
      {"google", cat({"AI", "za", rep('b', 35)}), "google_api_key"},
      {"google 34", cat({"AI", "za", rep('b', 34)}), ""},
      {"anthropic, not openai", cat({"sk-", "ant-", "api03-", rep('x', 40)}), "anthropic_key"},
      {"openai", cat({"OPENAI=", "sk-", rep('k', 32)}), "openai_key"},
      {"openai project", cat({"sk-", "proj-", rep('k', 40)}), "openai_key"},
      {"openai inside a word", cat({"ask-", rep('k', 40)}), ""},
      {"two kinds: table order wins", cat({"gh", "p_", rep('a', 36), " ", "AK", "IA", "ABCDEFGHIJ234567"}),
       "aws_access_key"},
      {"plain code", "const answer = 42;", ""},
  };
  for (const auto& c : cases) {
    auto got = Scan(added("src/a.txt", 5, {"fine", c.line}));
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    // ASSERT leaves the test on a wrong count, which keeps got[0] below from reading an empty
    // vector.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], (Leak{"src/a.txt", 6, c.want})) << c.name;
  }
}

TEST(SecretsTest, LineNumbersAndHunks) {
  const std::string key = cat({"AK", "IA", "ABCDEFGHIJ234567"});
  struct Case {
    std::string name;
    std::string diff;
    std::vector<Leak> want;
  };
  const std::vector<Case> cases = {
      {"added, removed, added after a hunk at 10",
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -10,1 +10,2 @@\n+" + key + "\n-" + key + "\n+" + key + "\n",
       {{"f", 10, "aws_access_key"}, {"f", 11, "aws_access_key"}}},
      {"removed only", "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -3 +2,0 @@\n-" + key + "\n", {}},
      {"context lines count",
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,3 +1,4 @@\n one\n two\n+x\n+" + key + "\n three\n",
       {{"f", 4, "aws_access_key"}}},
      {"second hunk restarts the count",
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n@@ -40,0 +41 @@\n+" + key + "\n",
       {{"f", 41, "aws_access_key"}}},
      // Inside a hunk a line is content: an added "++ " line is not a file header.
      {"added line starting ++",
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -0,0 +1,2 @@\n+++ " + key + "\n++" + key + "\n",
       {{"f", 1, "aws_access_key"}, {"f", 2, "aws_access_key"}}},
      {"no newline note", "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1 +1,2 @@\n-a\n\\ No newline at end of file\n+a\n+" +
                              key + "\n",
       {{"f", 2, "aws_access_key"}}},
      {"unreadable hunk header restarts at 0",
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -x +y @@\n+" + key + "\n", {{"f", 0, "aws_access_key"}}},
      {"two files", added("a.go", 3, {key}) + added("b.go", 7, {"x", key}),
       {{"a.go", 3, "aws_access_key"}, {"b.go", 8, "aws_access_key"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Scan(c.diff), c.want) << c.name;
}

TEST(SecretsTest, EnvironmentFiles) {
  struct Case {
    std::string name;
    std::string diff;
    std::vector<Leak> want;
  };
  // The empty, binary and renamed files have no "+++" line, so their path has to come from another
  // header line. The deleted file is named .env on its git line too, but must give no finding. In
  // the rename the new name decides: the source is a template, the target is not.
  const std::vector<Case> cases = {
      {"changed .env.local, one finding at line 1 whatever the hunks",
       "diff --git a/.env.local b/.env.local\n--- a/.env.local\n+++ b/.env.local\n@@ -4 +4 @@\n-A=1\n+A=2\n"
       "@@ -9,0 +10 @@\n+B=3\n",
       {{".env.local", 1, "env_file"}}},
      {"nested .env", added("app/config/.env", 1, {"X=1"}), {{"app/config/.env", 1, "env_file"}}},
      {".env.example", added(".env.example", 1, {"X="}), {}},
      {".env.sample", added("web/.env.sample", 1, {"X="}), {}},
      {".envrc", added(".envrc", 1, {"use nix"}), {}},
      {"empty new .env, named only by the git line",
       "diff --git a/.env b/.env\nnew file mode 100644\nindex 0000000..e69de29\n", {{".env", 1, "env_file"}}},
      {"binary .env.production",
       "diff --git a/.env.production b/.env.production\nnew file mode 100644\nBinary files /dev/null and "
       "b/.env.production differ\n",
       {{".env.production", 1, "env_file"}}},
      {"deleted .env",
       "diff --git a/.env b/.env\ndeleted file mode 100644\n--- a/.env\n+++ /dev/null\n@@ -1 +0,0 @@\n-X=1\n", {}},
      {"renamed into .env",
       "diff --git a/.env.example b/.env\nsimilarity index 100%\nrename from .env.example\nrename to .env\n",
       {{".env", 1, "env_file"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Scan(c.diff), c.want) << c.name;
}

TEST(SecretsTest, HelpersAndLeakRecord) {
  EXPECT_EQ(hunkStart("@@ -1,2 +10,3 @@ func()"), 10);
  EXPECT_EQ(hunkStart("@@ -1 +7 @@"), 7);
  // Without a "+" part there is no new-side start to read, and the answer is 0, the same as for a
  // start that is not a number.
  EXPECT_EQ(hunkStart("@@ -1"), 0);
  EXPECT_EQ(hunkStart("@@ -1 +x @@"), 0);
  EXPECT_TRUE(envFile(".env/"));
  EXPECT_TRUE(envFile("a/.env.test"));
  EXPECT_FALSE(envFile(".env.defaults"));
  EXPECT_FALSE(envFile(""));
  EXPECT_FALSE(envFile("env"));
  json::Writer w;
  write(w, Leak{"a.go", 3, "openai_key"});
  // Pins the field order and that the line is written as a number, not as a string.
  EXPECT_EQ(w.take(), R"({"file":"a.go","line":3,"kind":"openai_key"})");
}

}  // namespace
}  // namespace morvalix::work::secrets
