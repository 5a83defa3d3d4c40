/*
 * Checks the first user turn from the inside out: the fixed prompt texts, the joined turn text,
 * and then the complete JSON line with attachments. Attachment tests write real files to a
 * temporary folder, because the code under test reads them from disk. Several cases compare the
 * exact encoded line, so member order and separators are part of what is pinned.
 */
#include "apps/runner/src/providers/claude/input.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/process.h"

namespace morvalix::runner::providers::claude {
namespace {

using contract::AttachmentKind;

// Pins the lengths of the shared prompt texts, so an accidental edit shows up here. An edit that
// keeps the length would pass.
TEST(ClaudeInput, FixedTexts) {
  EXPECT_EQ(kMemoryHeader.size(), 237u);
  EXPECT_EQ(kCitationInstruction.size(), 210u);
  EXPECT_EQ(kMemoryToolGuidance.size(), 1052u);
}

// Each case lists the whole expected string, which fixes the order of the sections: memory or
// context and tool guidance first, the user's message last.
TEST(ClaudeInput, TurnText) {
  const std::string guide(kMemoryToolGuidance), head(kMemoryHeader), cite(kCitationInstruction), sep(kSectionSeparator);
  struct Case {
    std::string name;
    std::optional<std::string> memory, context;
    bool tools;
    std::string want;
  };
  // Memory of spaces only counts as none. A label such as [M1] in the memory adds the citation
  // instruction right after the header, and the CRLF inside the memory is kept as it is. Memory
  // and guidance are parted by a blank line, and the section separator comes before the message.
  const std::vector<Case> cases = {
      {"message only", std::nullopt, std::nullopt, false, "hi"},
      {"blank memory", "   ", std::nullopt, false, "hi"},
      {"tools only", std::nullopt, std::nullopt, true, guide + sep + "hi"},
      {"plain memory", "- note", std::nullopt, false, head + "\n- note" + sep + "hi"},
      {"labelled memory", "x\r\n- [M1] note", std::nullopt, true,
       head + "\n" + cite + "\nx\r\n- [M1] note\n\n" + guide + sep + "hi"},
      {"context", std::nullopt, "before", false, std::string(kContextHeader) + "\nbefore" + sep + "hi"},
  };
  for (const auto& c : cases) {
    contract::RunStart r;
    r.text = "hi";
    r.memory = c.memory;
    r.context = c.context;
    auto t = turn_text(r, c.tools);
    ASSERT_TRUE(std::holds_alternative<std::string>(t)) << c.name;
    EXPECT_EQ(std::get<std::string>(t), c.want) << c.name;
  }
}

// The product-tool guidance follows the command's endpoint: a run started
// without "mcp" is never told of tools it cannot reach.
TEST(ClaudeInput, ToolGuidanceOnlyWithTheEndpoint) {
  const std::string guide(kMemoryToolGuidance);
  contract::RunStart r;
  r.text = "hi";
  r.memory = "- note";
  // The message is a temporary, so the text is copied out of it before the expression ends.
  auto text = [&] { return std::get<json::Ordered>(user_message(r))["message"]["content"].get<std::string>(); };
  EXPECT_EQ(text().find(guide), std::string::npos);
  // With memory gone and no endpoint yet, nothing is left to put before the message, so the bare
  // text remains.
  r.memory.reset();
  EXPECT_EQ(text(), "hi");
  r.mcp = contract::McpAccess{"http://127.0.0.1:1/mcp", "t"};
  EXPECT_EQ(text(), guide + std::string(kSectionSeparator) + "hi");
}

TEST(ClaudeInput, Attachments) {
  morvalix::testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path + "/" + name, std::ios::binary) << bytes;
    return dir.path + "/" + name;
  };
  const auto notes = write("notes.txt", "a <b>");
  // One byte over the limit, the smallest size that must be refused.
  const auto big = write("big.txt", std::string(kTextAttachmentBytes + 1, 'x'));
  // The bytes FF and FE never occur in valid UTF-8.
  const auto bad = write("bad.txt", "\xff\xfe");
  const auto png = write("p.png", "\x89PNG");

  contract::RunStart r;
  r.text = "look";
  r.attachments = {{notes, "my \"notes\".txt", "text/plain", AttachmentKind::text},
                   {png, "p.png", "image/png", AttachmentKind::image}};
  auto m = user_message(r);
  ASSERT_TRUE(std::holds_alternative<json::Ordered>(m));
  // The four image bytes 89 50 4E 47 encode to "iVBORw==". Double quotes in the file name turn
  // into single ones so that they do not end the name attribute, while the file's own "<b>" stays
  // unescaped.
  EXPECT_EQ(json::encode(std::get<json::Ordered>(m), false),
            R"({"message":{"content":[{"source":{"data":"iVBORw==","media_type":"image/png","type":"base64"},"type":"image"},{"text":"look\n\n<attachment name=\"my 'notes'.txt\">\na <b>\n</attachment>","type":"text"}],"role":"user"},"type":"user"})");
  // Without blocks the content is the text itself.
  r.attachments.pop_back();
  // The image was popped but the text file is still attached. It adds no block of its own, so the
  // three blocks expected below are PDF, image and the joined text.
  r.attachments.push_back({png, "d.pdf", "x/y", AttachmentKind::pdf});
  r.attachments.push_back({png, "p.png", "image/png", AttachmentKind::image});
  m = user_message(r);
  ASSERT_TRUE(std::holds_alternative<json::Ordered>(m));
  const auto& content = std::get<json::Ordered>(m)["message"]["content"];
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0]["type"], "document");
  EXPECT_EQ(content[0]["source"]["media_type"], "application/pdf");
  EXPECT_EQ(content[1]["type"], "image");
  EXPECT_EQ(content[2]["type"], "text");
  contract::RunStart plain;
  plain.text = "just text";
  EXPECT_EQ(json::encode(std::get<json::Ordered>(user_message(plain)), false),
            R"({"message":{"content":"just text","role":"user"},"type":"user"})");
  // One-shot runs with an endpoint are not told about memory tools.
  plain.mcp = contract::McpAccess{"u", "t"};
  plain.one_shot = true;
  EXPECT_EQ(std::get<json::Ordered>(user_message(plain))["message"]["content"], "just text");

  struct Case {
    std::string path;
    AttachmentKind kind;
    std::string detail;
  };
  // The three text cases fail while the turn text is built and the PDF case fails in the binary
  // read, yet both paths must give the same failure code. The detail names the attachment by its
  // display name "f", not by its path on disk.
  for (const Case& c : std::vector<Case>{{dir.path, AttachmentKind::text, "f: not a file"},
                                         {big, AttachmentKind::text, "f: too large"},
                                         {bad, AttachmentKind::text, "f: not UTF-8"},
                                         {dir.path + "/none", AttachmentKind::pdf, "f: cannot open"}}) {
    contract::RunStart one;
    one.attachments = {{c.path, "f", "x/y", c.kind}};
    auto failed = user_message(one);
    ASSERT_TRUE(std::holds_alternative<contract::Failure>(failed)) << c.detail;
    EXPECT_EQ(std::get<contract::Failure>(failed), (contract::Failure{"attachment_unreadable", c.detail}));
  }
}

}  // namespace
}  // namespace morvalix::runner::providers::claude
