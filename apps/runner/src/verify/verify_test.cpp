/*
 * Checks three parts of running a verify command: reading a wait status into an outcome and exit
 * code, keeping the tail of its output as text, and building the sandboxed command line or a
 * refusal. Each test walks a table whose row name is printed on failure. Wait statuses are
 * composed with macros instead of coming from a real child, so signal, core and stop states are
 * exact.
 */
#include "apps/runner/src/verify/verify.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>

#include "apps/runner/src/verify/process.h"
#include "common/text/text.h"
#include "tests/support/process.h"

namespace morvalix::runner::verify {
namespace {

namespace fs = std::filesystem;
using contract::VerifyOutcome;

TEST(Verify, SetStatus) {
  struct Case {
    std::string name;
    int status;
    VerifyOutcome outcome;
    std::optional<std::int32_t> exit_code;
  };
  // A death by signal reports 128 plus the signal number, as shells do: SIGTERM is 15, giving 143,
  // and SIGKILL is 9, giving 137 with the core flag 0x80 left out. A stopped child has not exited,
  // so it has no code.
  const std::vector<Case> cases = {
      {"exit 0", W_EXITCODE(0, 0), VerifyOutcome::passed, 0},
      {"exit 3", W_EXITCODE(3, 0), VerifyOutcome::failed, 3},
      {"not found", W_EXITCODE(127, 0), VerifyOutcome::not_found, 127},
      {"exit 255", W_EXITCODE(255, 0), VerifyOutcome::failed, 255},
      {"SIGTERM", SIGTERM, VerifyOutcome::failed, 143},
      {"SIGKILL with core", SIGKILL | 0x80, VerifyOutcome::failed, 137},
      {"stopped", W_STOPCODE(SIGSTOP), VerifyOutcome::failed, std::nullopt},
  };
  for (const auto& c : cases) {
    contract::VerifyResult r;
    // A leftover value: the stopped case passes only if set_status clears the field instead of
    // leaving it alone.
    r.exit_code = 99;
    set_status(r, c.status);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
  }
}

TEST(Verify, OutputKeepsTheLast8192BytesAsText) {
  OutputBuffer buf;
  buf.append(std::string(5000, 'a'));
  buf.append(std::string(5000, 'b'));
  // 10000 bytes went in and 8192 stay, so the oldest 1808 go and 5000 - 1808 = 3192 of the first
  // letter remain.
  EXPECT_EQ(buf.bytes(), std::string(3192, 'a') + std::string(5000, 'b'));
  // One append longer than the whole limit: 9001 bytes push out everything held before and the
  // start of their own data.
  buf.append(std::string(9000, 'c') + "d");
  EXPECT_EQ(buf.bytes(), std::string(8191, 'c') + "d");

  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::string e = "\xC3\xA9";  // é
  std::string evens;
  for (int i = 0; i < 4096; ++i) evens += e;
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"invalid bytes", "ok\xFF\xFEz", "ok\xEF\xBF\xBD\xEF\xBF\xBDz"},
      // 4096 two-byte characters after one byte: the cut lands inside none.
      {"cut at a boundary", "x" + evens, evens},
      // Each invalid byte grows to three: the tail is taken of the text.
      {"replacement grows the text", std::string(3000, '\xFF'),
       [] {
         std::string t;
         // 3000 replacements take 9000 bytes. 8192 bytes hold 2730 whole ones, 8190 bytes, and the
         // two bytes left over would start inside a character, so they are dropped.
         for (int i = 0; i < 2730; ++i) t += "\xEF\xBF\xBD";
         return t;
       }()},
  };
  for (const auto& c : cases) {
    const auto got = tail_string(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), contract::kOutputTailBytes) << c.name;
    EXPECT_TRUE(text::valid_utf8(got)) << c.name;
  }
}

TEST(Verify, CommandChecksTheRecordAndWrapsTheShell) {
  morvalix::testing::TempDir root;
  const fs::path dir = root.path;
  std::ofstream(dir / "file") << "x";
  // A valid record; each refusal row below spoils one thing, so the refusal can have no other
  // cause.
  auto cmd = [&dir](std::string command) {
    contract::VerifyRun r;
    r.task_id = "t";
    r.cwd = dir.string();
    r.command = std::move(command);
    r.timeout_s = 60;
    return r;
  };
  struct Case {
    std::string name;
    contract::VerifyRun run;
    std::optional<std::string> refusal;
  };
  std::vector<Case> cases;
  cases.push_back({"runs", cmd("make check"), std::nullopt});
  cases.push_back({"cwd is a file", cmd("true"), std::string(kCwdRefusal)});
  cases.back().run.cwd = (dir / "file").string();
  cases.push_back({"cwd missing", cmd("true"), std::string(kCwdRefusal)});
  cases.back().run.cwd = (dir / "none").string();
  cases.push_back({"white space only", cmd(" \t\u3000"), std::string(kInvalidRefusal)});
  cases.push_back({"no time", cmd("true"), std::string(kInvalidRefusal)});
  cases.back().run.timeout_s = 0;
  cases.push_back({"too long", cmd("true"), std::string(kInvalidRefusal)});
  cases.back().run.timeout_s = 10801;
  cases.push_back({"five slots", cmd("true"), std::string(kInvalidRefusal)});
  cases.back().run.verifier_slots = 5;
  cases.push_back({"no bwrap", cmd("true"), std::string(kProcessPrefix) + "bwrap not found on PATH"});

  for (const auto& c : cases) {
    sandbox::Options options{"/usr/bin/bwrap"};
    if (c.name == "no bwrap") options.bwrap.reset();
    const char* path = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    const std::string saved = path ? path : "";
    // The temporary directory holds no bwrap, so the lookup fails even on a machine that has it
    // installed.
    if (c.name == "no bwrap") ::setenv("PATH", dir.c_str(), 1);
    auto l = command(c.run, options);
    ::setenv("PATH", saved.c_str(), 1);
    if (c.refusal) {
      ASSERT_FALSE(l) << c.name;
      EXPECT_EQ(l.error().text(), *c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(l) << c.name << ": " << l.error().text();
    EXPECT_EQ(l->program, "/usr/bin/bwrap");
    // Stops the test here when there are fewer arguments, since end() - 4 would then point before
    // the start.
    ASSERT_GE(l->args.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(l->args.end() - 4, l->args.end()),
              (std::vector<std::string>{"--", "/bin/sh", "-c", "make check"}));
    EXPECT_EQ(l->cwd, dir);
    EXPECT_NE(std::find(l->env.begin(), l->env.end(), "CI=1"), l->env.end());
  }
}

}  // namespace
}  // namespace morvalix::runner::verify
