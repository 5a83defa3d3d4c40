#include "apps/desktop/src/terminal/output.h"

#include <gtest/gtest.h>

namespace morvalix::desktop::terminal {
namespace {

TEST(TerminalReplay, KeepsTheLastBytesFromALineStart) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;
  };
  const Case cases[] = {
      {"under the limit", {"ab\n", "cd"}, "ab\ncd"},
      {"cut after the first line end inside the window", {"aaaaa\nbbb\ncc"}, "bbb\ncc"},
      {"a line that does not fit whole goes", {"aaaa\nbbbbbbb\ncc"}, "cc"},
      {"a line end just before the window counts", {"aaa\nbbbbbbbb"}, "bbbbbbbb"},
      {"spread over chunks", {"1\n", "22\n", "333\n", "4444\n"}, "4444\n"},
      // One line longer than the limit: cut inside it, never inside a character.
      {"no line end", {"abc\xc3\xa9xyz0123"}, "xyz0123"},
  };
  for (const auto& c : cases) {
    Replay r(8);
    for (const auto& chunk : c.chunks) r.append(chunk);
    EXPECT_EQ(r.view(), c.want) << c.name;
  }
  // A long steady stream: the view stays within the limit and ends with the newest line.
  Replay r(100);
  std::string all;
  for (int i = 0; i < 5000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    all += line;
    r.append(line);
    ASSERT_LE(r.view().size(), 100u);
  }
  EXPECT_TRUE(all.ends_with(r.view()));
  EXPECT_TRUE(r.view().starts_with("line "));
}

TEST(TerminalOutput, SplitCharactersWaitForTheirRest) {
  struct Case {
    std::string bytes;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xc3", 1},              // first byte of a two-byte character
      {"a\xc3\xa9", 3},          // complete
      {"a\xe2\x82", 1},          // two of three
      {"a\xf0\x9f\x98", 1},      // three of four
      {"a\xf0\x9f\x98\x80", 5},  // complete
      {"a\x80\x80\x80\x80", 5},  // stray continuation bytes wait for nothing
      {"a\xff", 2},              // invalid lead byte
  };
  for (const auto& c : cases) EXPECT_EQ(complete_prefix(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
}

TEST(TerminalMarks, FolderAndCommandMarksAcrossReads) {
  Marks m;
  auto a = m.feed("plain text \x1b[1mbold\x1b[0m");
  EXPECT_FALSE(a.cwd);
  EXPECT_FALSE(a.busy);

  // An OSC 7 split over three reads, ended by BEL.
  EXPECT_FALSE(m.feed("x\x1b]7;file://ho").cwd);
  EXPECT_FALSE(m.feed("st/tmp/a%20b").cwd);
  auto b = m.feed("\x07\x1b]133;A\x07");
  EXPECT_EQ(b.cwd, "/tmp/a b");
  EXPECT_EQ(b.busy, false);

  // ST (ESC \) ends a mark as well; the last mark of a read wins.
  auto c = m.feed("\x1b]133;C\x1b\\");
  EXPECT_EQ(c.busy, true);
  auto d = m.feed("out\x1b]133;D;0\x07\x1b]133;A\x07");
  EXPECT_EQ(d.busy, false);

  // Other OSC strings (a title) change nothing; an overlong one is dropped
  // and the next mark is still read.
  EXPECT_FALSE(m.feed("\x1b]0;title\x07").busy);
  auto e = m.feed("\x1b]7;file://h" + std::string(5000, 'x') + "\x07\x1b]133;C\x07");
  EXPECT_FALSE(e.cwd);
  EXPECT_EQ(e.busy, true);
}

TEST(TerminalMarks, FileUrls) {
  EXPECT_EQ(file_url_path("file://host/home/u"), "/home/u");
  EXPECT_EQ(file_url_path("file:///x%25y"), "/x%y");
  EXPECT_EQ(file_url_path("file://h/a%zz"), "/a%zz");
  EXPECT_FALSE(file_url_path("http://h/x"));
  EXPECT_FALSE(file_url_path("file://hostonly"));
}

}  // namespace
}  // namespace morvalix::desktop::terminal
