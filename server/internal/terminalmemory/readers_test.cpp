/*
 * Checks the terminal log readers from single lines up to whole folders. JSON lines go straight
 * through the three parsers, while logs written into a throwaway home folder go through the
 * confined open, the range read and discovery. Parser tables compare speaker and text alone, so
 * byte offsets and times have assertions of their own. Each row of those tables gets a new parser,
 * because a parser remembers things from one line to the next within a read.
 */
#include "server/internal/terminalmemory/readers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace morvalix::terminalmemory {
namespace {

namespace stdfs = std::filesystem;

// A home folder in a temporary directory, removed afterwards.
struct Home {
  // mkdtemp writes the unique name over the six X characters, so it needs the string's own
  // writable buffer. Each test gets a separate folder, and tests running side by side do not see
  // each other's logs.
  Home() {
    std::string tmpl = (stdfs::temp_directory_path() / "terminal-home-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Home() {
    // With an error_code, remove_all reports a failure instead of throwing; an exception leaving a
    // destructor would end the whole test run.
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
  // Writing to a path a second time replaces the file, which the partial-line test uses to finish
  // a log. Binary mode keeps the file's bytes equal to the string's, so offsets can be worked out
  // from string sizes. The stream is a temporary and is closed before the path is returned, so a
  // reader sees the full text.
  std::string write(const std::string& rel, const std::string& text) const {
    const stdfs::path p = stdfs::path(path) / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string path;
};

// A message reduced to speaker and text, so that expected values need not spell out offsets and
// times.
struct Said {
  bool user;
  std::string text;
  bool operator==(const Said&) const = default;
};
// GoogleTest finds this operator through the argument's namespace and prints readable text when a
// comparison fails.
std::ostream& operator<<(std::ostream& o, const Said& s) { return o << (s.user ? "user: " : "agent: ") << s.text; }

std::vector<Said> said(const std::vector<Message>& ms) {
  std::vector<Said> out;
  for (const auto& m : ms) out.push_back({m.user, m.text});
  return out;
}

// Every line of the text through one parser, as one read would.
std::vector<Said> parse(Parser& p, const std::string& lines) {
  // `i` walks the text and `at` counts the offsets given to the parser; both move by the line's
  // length plus one for its newline. A last line without a newline is still parsed, and its stop
  // offset counts the absent newline: a lone "{}" gets start 0 and stop 3. This differs from
  // readMessages, which leaves such a line for later.
  std::vector<Message> all;
  std::int64_t at = 0;
  std::size_t i = 0;
  while (i < lines.size()) {
    auto nl = lines.find('\n', i);
    if (nl == std::string::npos) nl = lines.size();
    auto ms = p.Line(std::string_view(lines).substr(i, nl - i), at, at + static_cast<std::int64_t>(nl - i + 1));
    all.insert(all.end(), ms.begin(), ms.end());
    at += static_cast<std::int64_t>(nl - i + 1);
    i = nl + 1;
  }
  return said(all);
}

// Rows that expect an empty list show lines dropped whole; rows with several lines show that a
// dropped line does not disturb the ones after it.
TEST(Readers, ClaudeLines) {
  // The parser has to remember the id q1 from this line to recognise the answer. The line itself
  // yields no message, since it holds a tool call and no text.
  const std::string ask =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"AskUserQuestion","id":"q1"}]}})";
  // Holds two user texts. "Use SQLite" sits in a tool result and counts only when the same parser
  // has seen question q1; "and hurry" is plain text and counts either way.
  const std::string answer =
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"q1","content":[{"type":"text","text":" Use SQLite "}]},{"type":"text","text":"and hurry"}]}})";
  struct Case {
    const char* name;
    std::string lines;
    std::vector<Said> want;
  } cases[] = {
      {"string prompt and an answer",
       R"({"type":"user","message":{"content":"  Add a CSV export  "}})"
       "\n"
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"Done."},{"type":"thinking","text":"x"}]}})",
       {{true, "Add a CSV export"}, {false, "Done."}}},
      {"machine prefixes dropped",
       R"({"type":"user","message":{"content":"<command-name>/clear</command-name>"}})"
       "\n"
       R"({"type":"user","message":{"content":"Caveat: the messages below"}})"
       "\n"
       R"({"type":"user","message":{"content":"[Request interrupted by user]"}})",
       {}},
      {"reminders stripped",
       R"({"type":"user","message":{"content":"<system-reminder>x\ny</system-reminder>"}})"
       "\n"
       R"({"type":"user","message":{"content":"Fix <system-reminder>be brief</system-reminder>the bug"}})",
       {{true, "Fix the bug"}}},
      {"meta, sidechain, compact summary and other origins",
       R"({"type":"user","isMeta":true,"message":{"content":"meta"}})"
       "\n"
       R"({"type":"assistant","isSidechain":true,"message":{"content":[{"type":"text","text":"side"}]}})"
       "\n"
       R"({"type":"user","isCompactSummary":true,"message":{"content":"summary"}})"
       "\n"
       R"({"type":"user","origin":{"kind":"hook"},"message":{"content":"from a hook"}})"
       "\n"
       R"({"type":"user","origin":{"kind":"human"},"message":{"content":"typed"}})",
       {{true, "typed"}}},
      {"the answer to a question asked in the same read", ask + "\n" + answer,
       {{true, "Use SQLite"}, {true, "and hurry"}}},
      {"an answer to an unknown question", answer, {{true, "and hurry"}}},
      {"queued commands",
       R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"run the tests"}})"
       "\n"
       R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"also lint","commandMode":"prompt"}})"
       "\n"
       R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"ls","commandMode":"bash"}})"
       "\n"
       R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"x","origin":{"kind":"task"}}})",
       {{true, "run the tests"}, {true, "also lint"}}},
      {"member names in any letter case, exact first",
       R"({"TYPE":"user","Message":{"Content":"upper"}})"
       "\n"
       R"({"type":"user","Type":"assistant","message":{"content":"exact wins"}})",
       {{true, "upper"}, {true, "exact wins"}}},
      {"a listed member of another type skips the line",
       R"({"type":"user","isMeta":"no","message":{"content":"bad flag"}})"
       "\n"
       R"({"type":"assistant","message":{"content":[{"type":"text","text":7}]}})"
       "\n"
       R"({"type":"user","timestamp":5,"message":{"content":"bad time"}})"
       "\n"
       "not json\n"
       R"({"type":"user","isMeta":null,"message":{"content":"null is absent"}})",
       {{true, "null is absent"}}},
      {"invalid UTF-8 replaced whole", "{\"type\":\"user\",\"message\":{\"content\":\"caf\xc3 ok\"}}",
       {{true, "caf\xef\xbf\xbd ok"}}},
      {"secrets redacted",
       std::string(R"({"type":"user","message":{"content":"key sk-)") + "ant-" + "api03-" + std::string(40, 'A') + "\"}}",
       {}},
  };
  for (const auto& c : cases) {
    // A parser shared between rows would still know q1 from the earlier row, and the
    // unknown-question row would then wrongly yield both texts.
    auto p = claudeParser();
    auto got = parse(*p, c.lines);
    // The expected list of this row is not used. It is enough that one message survives and that
    // no run of twenty A's is left of the forty, so the test does not depend on the wording put in
    // the secret's place.
    if (std::string(c.name) == "secrets redacted") {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0].text.find("AAAAAAAAAAAAAAAAAAAA"), std::string::npos) << got[0].text;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The question's id lives for one read only.
  auto first = claudeParser();
  // `first` is still alive while `later` reads the answer, so the id must be held in the parser
  // object and not in anything shared between parsers.
  parse(*first, ask);
  auto later = claudeParser();
  EXPECT_EQ(parse(*later, answer), (std::vector<Said>{{true, "and hurry"}}));
}

// The parser hands back the offsets it was given and does not work out positions itself. Here 10
// and 90 fit the line, which is 79 bytes and a newline.
TEST(Readers, ClaudeTimesAndPlaces) {
  auto p = claudeParser();
  auto ms = p->Line(R"({"type":"user","timestamp":"2026-03-01T10:00:00.5Z","message":{"content":"hi"}})", 10, 90);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].start, 10);
  EXPECT_EQ(ms[0].end, 90);
  EXPECT_EQ(timefmt::rfc3339_nano(ms[0].at), "2026-03-01T10:00:00.5Z");
  // A timestamp of the right type that cannot be read keeps the message and leaves its time zero.
  // A timestamp that is a number, as in the table above, drops the line.
  auto untimed = p->Line(R"({"type":"user","timestamp":"yesterday","message":{"content":"hi"}})", 0, 1);
  ASSERT_EQ(untimed.size(), 1u);
  EXPECT_EQ(untimed[0].at, timefmt::Time{});
}

// Role and content type must agree: input_text counts for the user and output_text for the
// assistant, and the swapped pairs give nothing. User text that opens with injected context or a
// machine tag is dropped too.
TEST(Readers, CodexLines) {
  // `text` is pasted in as raw JSON, so callers pass it with its quotes and escapes. The \n in the
  // environment_context row is therefore a JSON escape that the parser turns into a newline.
  auto item = [](const std::string& role, const std::string& type, const std::string& text) {
    return R"({"type":"response_item","timestamp":"2026-03-01T10:00:00Z","payload":{"type":"message","role":")" +
           role + R"(","content":[{"type":")" + type + R"(","text":)" + text + "}]}}";
  };
  struct Case {
    std::string line;
    std::vector<Said> want;
  } cases[] = {
      {item("user", "input_text", R"("Add tests")"), {{true, "Add tests"}}},
      {item("assistant", "output_text", R"("Added.")"), {{false, "Added."}}},
      {item("user", "input_text", R"("  \n<environment_context>cwd</environment_context>")"), {}},
      {item("user", "input_text", R"("# AGENTS.md instructions for /src")"), {}},
      {item("user", "input_text", R"("<user_shell_command>ls</user_shell_command>")"), {}},
      {item("user", "output_text", R"("wrong kind")"), {}},
      {item("assistant", "input_text", R"("wrong kind")"), {}},
      {item("user", "input_text", R"("<command-x>")"), {}},
      {R"({"type":"event_msg","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"x"}]}})",
       {}},
      {R"({"type":"response_item","payload":{"type":"message","role":"user","content":"not a list"}})", {}},
  };
  for (const auto& c : cases) {
    auto p = codexParser();
    EXPECT_EQ(parse(*p, c.line), c.want) << c.line;
  }
}

TEST(Readers, CommandCodeLines) {
  // Each line carries a padded text, an image part and a blank text, so one accepted line shows
  // trimming and the skipping of the other two at once. `extra` lands inside the meta object after
  // the source and must begin with a comma.
  auto line = [](const std::string& role, const std::string& source, const std::string& extra = "") {
    return R"({"type":"message","timestamp":"2026-03-01T10:00:00Z","message":{"role":")" + role +
           R"(","content":[{"type":"text","text":"  words  "},{"type":"image","text":"no"},{"type":"text","text":" "}],"meta":{"source":")" +
           source + "\"" + extra + "}}}";
  };
  // A line counts when role and source match, user with user or assistant with model. An isMeta of
  // true drops it, and so does one that is not a boolean.
  struct Case {
    std::string line;
    std::vector<Said> want;
  } cases[] = {
      {line("user", "user"), {{true, "words"}}},
      {line("assistant", "model"), {{false, "words"}}},
      {line("assistant", "user"), {}},
      {line("user", "model"), {}},
      {line("user", "user", R"(,"isMeta":true)"), {}},
      {line("user", "user", R"(,"isMeta":"yes")"), {}},
  };
  for (const auto& c : cases) {
    auto p = commandCodeParser();
    EXPECT_EQ(parse(*p, c.line), c.want) << c.line;
  }
}

TEST(Readers, ReadMessagesTakesCompleteLinesOnly) {
  Home h;
  const std::string root = h.path + "/.claude/projects";
  const std::string one = R"({"type":"user","message":{"content":"first"}})";
  // 2 << 20 is 2,097,152 characters, about twice kMaxLine, so the line is skipped although it is
  // complete and valid JSON.
  const std::string big = R"({"type":"user","message":{"content":")" + std::string(2 << 20, 'x') + "\"}}";
  const std::string half = R"({"type":"user","message":{"content":"third"}})";
  // The log ends in the first ten bytes of the third line, as if its writer had been caught
  // halfway.
  const std::string path = h.write(".claude/projects/p/abcdefgh.jsonl", one + "\n" + big + "\n\n" + half.substr(0, 10));
  auto p = claudeParser();
  auto size = static_cast<std::int64_t>(stdfs::file_size(path));
  auto r = readMessages(root, path, 0, size, *p);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(said(r->messages), (std::vector<Said>{{true, "first"}}));
  EXPECT_EQ(r->messages[0].start, 0);
  // The end offset includes the newline: the first line is 45 bytes, so its message spans 0 to 46
  // and the next line starts at 46.
  EXPECT_EQ(r->messages[0].end, static_cast<std::int64_t>(one.size() + 1));
  // Past the 2 MiB line and the empty one; the half line waits.
  const auto half_at = static_cast<std::int64_t>(one.size() + 1 + big.size() + 1 + 1);
  // The position stops at the first byte of the half line and not at the end of the file. Were it
  // the file's size, the next read would start inside the third line and lose it.
  EXPECT_EQ(r->position, half_at);
  // Everything before the half line is rewritten unchanged, so the saved position still points at
  // the third line's first byte.
  h.write(".claude/projects/p/abcdefgh.jsonl", one + "\n" + big + "\n\n" + half + "\n");
  size = static_cast<std::int64_t>(stdfs::file_size(path));
  auto again = readMessages(root, path, r->position, size, *p);
  ASSERT_TRUE(again);
  ASSERT_EQ(said(again->messages), (std::vector<Said>{{true, "third"}}));
  EXPECT_EQ(again->messages[0].start, half_at);
  EXPECT_EQ(again->position, size);
  // The offset the caller found bounds the read: a line cut by it waits.
  auto cut = readMessages(root, path, 0, static_cast<std::int64_t>(one.size()), *p);
  // The bound is 45, which shuts out the newline at byte 45 even though the file holds it. The
  // line counts as incomplete and the position stays at the start offset, 0.
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->messages.empty());
  EXPECT_EQ(cut->position, 0);
}

// None of these logs exist, so Valid judges the text of path and id alone. An id of 7 characters
// or with an underscore is refused for Claude Code, and the file name must carry the reported id.
// Codex logs lie three date folders deep, Command Code logs exactly one project folder deep. "."
// and ".." elements are refused for Claude Code but "." is accepted for OpenCode, whose path is
// cleaned first.
TEST(Readers, PathsAreConfinedToEachCLIsFolder) {
  Home h;
  const auto src = sources(h.path, "");
  const std::string claude = h.path + "/.claude/projects/-src-app/";
  const std::string codex = h.path + "/.codex/sessions/2026/03/01/";
  const std::string cc = h.path + "/.commandcode/projects/app/";
  const std::string oc = h.path + "/.local/share/opencode/opencode.db";
  struct Case {
    std::string cli, path, session;
    bool valid;
  } cases[] = {
      {"claude", claude + "abcdefgh.jsonl", "abcdefgh", true},
      {"claude", claude + "abcdefg.jsonl", "abcdefg", false},  // 7 characters
      {"claude", claude + "abcd_efgh.jsonl", "abcd_efgh", false},
      {"claude", claude + "abcdefgh.jsonl", "abcdefgi", false},
      {"claude", claude + "../-src-app/abcdefgh.jsonl", "abcdefgh", false},
      {"claude", claude + "./abcdefgh.jsonl", "abcdefgh", false},
      {"claude", "/elsewhere/projects/x/abcdefgh.jsonl", "abcdefgh", false},
      {"claude", "abcdefgh.jsonl", "abcdefgh", false},
      {"codex", codex + "rollout-2026-03-01T10-00-00-0199abcd-1234.jsonl", "0199abcd-1234", true},
      {"codex", codex + "rollout-x-0199abcd-1234.jsonl", "0199abcd-9999", false},
      {"codex", h.path + "/.codex/sessions/2026/03/rollout-x-0199abcd-1234.jsonl", "0199abcd-1234", false},
      {"codex", "/tmp/sessions/2026/03/01/rollout-x-0199abcd-1234.jsonl", "0199abcd-1234", false},
      {"commandcode", cc + "abcdefgh.jsonl", "abcdefgh", true},
      {"commandcode", cc + "deeper/abcdefgh.jsonl", "abcdefgh", false},
      {"commandcode", "/other/.commandcode/projects/app/abcdefgh.jsonl", "abcdefgh", false},
      {"opencode", oc, "ses_abcdefgh", true},
      {"opencode", h.path + "/.local/share/opencode/./opencode.db/", "ses_abcdefgh", true},
      {"opencode", oc, "abcdefghij", false},
      {"opencode", oc, "ses_abc", false},
      {"opencode", h.path + "/opencode.db", "ses_abcdefgh", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(src.at(c.cli)->Valid(c.path, c.session), c.valid) << c.cli << " " << c.path << " " << c.session;
  }
  EXPECT_EQ(src.at("opencode")->Dir(), h.path + "/.local/share/opencode");
  // A data home takes the place of home/.local/share; the opencode folder is still added beneath
  // it.
  EXPECT_EQ(sources(h.path, "/xdg").at("opencode")->Dir(), "/xdg/opencode");
  EXPECT_TRUE(sources("", "").empty());
}

TEST(Readers, OpenConfinedRefusesLinksFIFOsAndEscapes) {
  Home h;
  const std::string root = h.path + "/.claude/projects";
  const std::string real = h.write(".claude/projects/p/abcdefgh.jsonl", "{}\n");
  // The outside file really exists, so the paths that lead to it fail because of the confinement
  // and not because nothing is there.
  h.write("outside/x.jsonl", "{}\n");
  ASSERT_EQ(::symlink(real.c_str(), (root + "/p/linked00.jsonl").c_str()), 0);
  // This link stands in the middle of a path, where refusing a link only at the last component
  // would miss it.
  ASSERT_EQ(::symlink((h.path + "/outside").c_str(), (root + "/away").c_str()), 0);
  // No process writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo((root + "/p/fifo0000.jsonl").c_str(), 0600), 0);
  // The path with three ".." elements begins with the root's text yet resolves to the existing
  // outside file, so comparing prefixes alone would let it through. The bare folder p is refused
  // as not being a regular file.
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {real, true},
      {root + "/p/linked00.jsonl", false},
      {root + "/away/x.jsonl", false},
      {root + "/p/fifo0000.jsonl", false},  // refused at once, never blocks
      {root + "/p/../../../outside/x.jsonl", false},
      {root + "/p", false},
      {h.path + "/outside/x.jsonl", false},
  };
  for (const auto& c : cases) {
    auto r = openConfined(root, c.path);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.path << (r ? "" : ": " + r.error().message());
  }
  auto missing = openConfined(root, root + "/p/nothere0.jsonl");
  ASSERT_FALSE(missing);
  // The code must stay ENOENT, because the service uses it to tell a log not written yet from one
  // it has to refuse.
  EXPECT_EQ(missing.error().code(), ENOENT);
}

TEST(Readers, DiscoveryReadsTheStartOfEachLog) {
  Home h;
  const auto src = sources(h.path, "");
  // A JSON member, spliced into the objects below.
  const std::string cwd = R"("cwd":"/src/app")";
  // The working directory and entry point are on the second line, so discovery has to look past a
  // first line that lacks them.
  h.write(".claude/projects/-src-app/cli00001.jsonl",
          "{\"type\":\"summary\"}\n{" + cwd + R"(,"entrypoint":"cli","type":"user"})" "\n");
  h.write(".claude/projects/-src-app/sdk00001.jsonl", "{" + cwd + R"(,"entrypoint":"sdk-ts"})" "\n");
  h.write(".claude/projects/-src-app/nocwd001.jsonl", R"({"entrypoint":"cli"})" "\n");
  h.write(".codex/sessions/2026/03/01/rollout-a-0199aaaa-0001.jsonl",
          R"({"type":"session_meta","payload":{"id":"0199aaaa-0001","cwd":"/src/app","originator":"codex-tui"}})" "\n");
  h.write(".codex/sessions/2026/03/01/rollout-b-0199bbbb-0002.jsonl",
          R"({"type":"session_meta","payload":{"id":"0199bbbb-0002","cwd":"/src/app","originator":"codex_exec"}})" "\n");
  // A zero look-back time admits every file, so what is missing from the list was left out for its
  // content: an sdk entry point or no working directory.
  auto claude = src.at("claude")->Sessions(timefmt::Time{});
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude[0].id, "cli00001");
  EXPECT_EQ(claude[0].cwd, "/src/app");
  auto codex = src.at("codex")->Sessions(timefmt::Time{});
  // Both Codex logs name a working directory; the second is left out because its originator is not
  // codex-tui.
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0].id, "0199aaaa-0001");
  // Files older than the look-back are not listed.
  EXPECT_TRUE(src.at("claude")->Sessions(timefmt::now() + std::chrono::hours(1)).empty());
  // The Command Code folder was not created, and discovery answers that with an empty list.
  EXPECT_TRUE(src.at("commandcode")->Sessions(timefmt::Time{}).empty());
}

// A ".." at the top of an absolute path has nothing to remove and vanishes, so "/../a" gives "/a".
// In a relative path it stays: in "a/../.." the first ".." removes "a" and the second is left
// over.
TEST(Readers, CleanAndInside) {
  struct Case {
    std::string in, want;
  } cases[] = {{"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../a", "/a"}, {"/", "/"}, {"a/../..", ".."}};
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
  EXPECT_TRUE(inside("/src/app/", "/src/app"));
  // The root is cleaned before the comparison while the path is taken as given.
  EXPECT_TRUE(inside("/src/./app", "/src/app/lib"));
  // "/src/apple" starts with "/src/app", but the match must end at a separator or at the end of
  // the path.
  EXPECT_FALSE(inside("/src/app", "/src/apple"));
  EXPECT_FALSE(inside("/src/app", "/src"));
}

TEST(Readers, TypedAndInjected) {
  EXPECT_FALSE(typed("   "));
  EXPECT_FALSE(typed("<bash-input>ls</bash-input>"));
  EXPECT_EQ(typed("  keep me  ")->text, "keep me");
  // Leading white space is skipped before the tag is looked for. In the next check the tag stands
  // in mid-sentence, so the text stays the user's own.
  EXPECT_TRUE(injected("\n <turn_aborted>"));
  EXPECT_FALSE(injected("please read <user_instructions>"));
}

}  // namespace
}  // namespace morvalix::terminalmemory
