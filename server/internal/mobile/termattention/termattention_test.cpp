#include "server/internal/mobile/termattention/termattention.h"

#include <gtest/gtest.h>

namespace morvalix::mobile::termattention {
namespace {

constexpr const char* kGood1 =
    R"({"id":"t1","project_id":"p1","name":"api","cli":"claude","state":"idle","since":"2026-12-30T05:00:00Z"})";
constexpr const char* kGood2 =
    R"({"id":"t2","project_id":"p1","name":"","cli":"codex","state":"approval","since":"2026-12-30T07:00:01.25+02:00"})";

std::string list_with(const std::string& third) { return std::string("[") + kGood1 + "," + kGood2 + "," + third + "]"; }

TEST(TermAttention, ReadsAValidList) {
  auto d = Decode(std::string("[") + kGood1 + "," + kGood2 + "]");
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].ID, "t1");
  EXPECT_EQ(d.items[0].Name, "api");
  EXPECT_EQ(d.items[1].CLI, "codex");
  EXPECT_EQ(d.items[1].State, "approval");
  // The offset is honoured: 07:00:01.25+02:00 is 05:00:01.25 UTC.
  EXPECT_EQ(d.items[1].Since - d.items[0].Since, std::chrono::milliseconds(1250));
  EXPECT_EQ(to_json(d.items[1]).dump(),
            R"({"id":"t2","project_id":"p1","name":"","cli":"codex","state":"approval","since":"2026-12-30T05:00:01.25Z"})");

  auto empty = Decode(" [ ] ");
  EXPECT_TRUE(empty.ok);
  EXPECT_TRUE(empty.items.empty());
}

TEST(TermAttention, OneFaultRefusesTheWholeList) {
  const std::string item_prefix = R"({"id":"t3","project_id":"p2",)";
  struct Case {
    const char* name;
    std::string raw;
  };
  const Case cases[] = {
      {"cli outside its values", list_with(item_prefix + R"("cli":"gemini","state":"idle","since":"2026-12-30T05:00:00Z"})")},
      {"state outside its values", list_with(item_prefix + R"("cli":"claude","state":"busy","since":"2026-12-30T05:00:00Z"})")},
      {"unparsable since", list_with(item_prefix + R"("cli":"claude","state":"idle","since":"yesterday"})")},
      {"since without zone", list_with(item_prefix + R"("cli":"claude","state":"idle","since":"2026-12-30T05:00:00"})")},
      {"no since", list_with(item_prefix + R"("cli":"claude","state":"idle"})")},
      {"blank project", list_with(R"({"id":"t3","project_id":"  ","cli":"claude","state":"idle","since":"2026-12-30T05:00:00Z"})")},
      {"blank id", list_with(R"({"id":"\t","project_id":"p2","cli":"claude","state":"idle","since":"2026-12-30T05:00:00Z"})")},
      {"repeated id", list_with(R"({"id":"t1","project_id":"p2","cli":"claude","state":"idle","since":"2026-12-30T05:00:00Z"})")},
      {"unknown key", list_with(item_prefix + R"("cli":"claude","state":"idle","since":"2026-12-30T05:00:00Z","pid":7})")},
      {"a number for a string", list_with(item_prefix + R"("name":7,"cli":"claude","state":"idle","since":"2026-12-30T05:00:00Z"})")},
      {"an item that is not an object", list_with("\"t3\"")},
      {"a null item", list_with("null")},
      {"null", "null"},
      {"an object", kGood1},
      {"trailing data", std::string("[") + kGood1 + "] []"},
      {"not JSON", "[{"},
      {"empty text", ""},
  };
  for (const auto& c : cases) {
    auto d = Decode(c.raw);
    EXPECT_FALSE(d.ok) << c.name;
    EXPECT_TRUE(d.items.empty()) << c.name;
  }
}

TEST(TermAttention, ANullNameReadsAsEmpty) {
  auto d = Decode(R"([{"id":"t1","project_id":"p1","name":null,"cli":"claude","state":"idle","since":"2026-12-30T05:00:00Z"}])");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.items[0].Name, "");
}

}  // namespace
}  // namespace morvalix::mobile::termattention
