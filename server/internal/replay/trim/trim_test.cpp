/*
 * Checks the trimming through Envelope and reads the results back with nlohmann::json. One test
 * covers which end is cut and the members that record it; the other covers sequences lying across
 * the cut and envelopes that must come back equal.
 */
#include "server/internal/replay/trim/trim.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace morvalix::replay::trim {
namespace {

contract::Envelope env(const std::string& type, const std::string& payload) {
  contract::Envelope e;
  e.event_id = "e";
  e.type = type;
  e.payload = payload;
  return e;
}

TEST(Envelope, CutsPromptsFromTheHeadAndOutputFromTheTail) {
  const std::string text = std::string(19999, 'a') + "z";
  auto accepted = Envelope(env("run.accepted", R"({"text":")" + text + R"(","n":1.50})"));
  auto p = nlohmann::json::parse(accepted.payload);
  EXPECT_EQ(p["text"].get<std::string>(), std::string(16384, 'a'));
  EXPECT_EQ(p["text_truncated"], true);
  EXPECT_EQ(p["text_bytes"], 20000);
  EXPECT_NE(accepted.payload.find("\"n\":1.50"), std::string::npos) << "numbers keep their written form";

  auto tool = Envelope(env("tool.completed", R"({"output":")" + text + R"("})"));
  p = nlohmann::json::parse(tool.payload);
  EXPECT_EQ(p["output"].get<std::string>(), std::string(16383, 'a') + "z");
  EXPECT_EQ(p["truncated"], true);
  EXPECT_EQ(p["output_bytes"], 20000);
}

TEST(Envelope, NeverSplitsUtf8AndLeavesOthersAlone) {
  // "é" is two bytes; 8193 of them put a sequence across the cut.
  std::string e2;
  for (int i = 0; i < 8193; ++i) e2 += "\xc3\xa9";
  // The leading x puts each two-byte sequence at an odd offset, so byte 16384 is a second half and
  // the cut moves back to 16383.
  auto head = Envelope(env("run.accepted", R"({"text":"x)" + e2 + R"("})"));
  EXPECT_EQ(nlohmann::json::parse(head.payload)["text"].get<std::string>().size(), 16383u);
  // With the x at the end, the 16387 bytes start the tail at offset 3, a second half, so it begins
  // at 4.
  auto tail = Envelope(env("tool.updated", R"({"output_delta":")" + e2 + R"(x"})"));
  EXPECT_EQ(nlohmann::json::parse(tail.payload)["output_delta"].get<std::string>().size(), 16383u);

  struct Case {
    std::string name;
    contract::Envelope in;
  };
  // The JSON around the text takes 11 bytes, 9 before it and 2 after.
  const std::string exact = R"({"text":")" + std::string(16384 - 11, 'a') + R"("})";
  ASSERT_EQ(exact.size(), 16384u);
  // The first case stops at the payload size; the others are over it and are left alone for their
  // type, their shape or their short output.
  const Case same[] = {
      {"exactly the limit", env("run.accepted", exact)},
      {"other type", env("message.delta", R"({"text":")" + std::string(20000, 'a') + R"("})")},
      {"not an object", env("tool.completed", "[\"" + std::string(20000, 'a') + "\"]")},
      {"short member", env("tool.completed", R"({"output":"x","pad":")" + std::string(20000, 'a') + R"("})")},
  };
  for (const auto& c : same) EXPECT_EQ(Envelope(c.in), c.in) << c.name;
}

}  // namespace
}  // namespace morvalix::replay::trim
