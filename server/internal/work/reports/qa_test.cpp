/*
 * Checks how a QA verdict is read from a message, encoded again, queried and changed by screenshot
 * resolution, and how the three instruction texts differ. Verdicts enter through QA(), mostly as a
 * body wrapped by the block helper, so the fence and verdict rules run along with the behaviour
 * under test. Table rows carry a name that is streamed into the expectations to tell which row
 * failed. The tests share no state; the resolution test changes its own verdict in place, so its
 * later checks depend on that call.
 */
#include "server/internal/work/reports/qa.h"

#include <gtest/gtest.h>

#include <map>

namespace morvalix::work::reports {
namespace {

// Yields one opening marker and one closing fence, the two fences QA() wants; two calls joined, as
// in the "two blocks" row, give four and are refused. The body goes in as it stands, which lets a
// row pass broken JSON.
std::string block(std::string_view body) { return "Checked.\n```json\n" + std::string(body) + "\n```\n"; }

TEST(ReportsQA, ParsesLenientlyAndRefusesBadFencesAndVerdicts) {
  struct Case {
    std::string name;
    std::string message;
    std::string want_error;  // empty: parses; else a part of the error text
  };
  // The rows mark where leniency ends: a null member, a null list element or an unknown member
  // still parses, but a string in place of a list is refused. The verdict word is case-sensitive
  // and is quoted with escapes in the error; a missing one reads as empty.
  for (const Case& c : std::vector<Case>{
           {"null exit code and unknown member",
            block(R"({"verdict":"pass","checks":[{"command":"make test","exit_code":null,"result":"passed"}],"mood":"fine","summary":"ok"})"),
            ""},
           {"null members read as empty", block(R"({"verdict":"fail","route":null,"summary":null,"review":[null]})"), ""},
           {"capital verdict", block(R"({"verdict":"Pass"})"), R"(verdict "Pass" not in pass|fail|blocked)"},
           {"escaped verdict", block(R"({"verdict":"a\"b"})"), R"(verdict "a\"b" not in pass|fail|blocked)"},
           {"missing verdict", block(R"({"summary":"s"})"), R"(verdict "" not in pass|fail|blocked)"},
           {"two blocks", block(R"({"verdict":"pass"})") + block(R"({"verdict":"pass"})"),
            "expected exactly one fenced JSON block"},
           {"no opening marker", "```\n{\"verdict\":\"pass\"}\n```", "expected exactly one fenced JSON block"},
           {"no block", "all good", "expected exactly one fenced JSON block"},
           {"wrong type", block(R"({"verdict":"pass","checks":"none"})"), "checks"},
           {"syntax", block(R"({"verdict":)"), "end of JSON input"},
       }) {
    auto p = QA(c.message);
    if (c.want_error.empty()) {
      EXPECT_TRUE(p.has_value()) << c.name << ": " << (p ? "" : p.error().message());
    } else {
      // Fatal because the next line calls error(), which needs a result without a value. It also
      // ends the test, so later rows do not run after such a failure.
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_NE(p.error().message().find(c.want_error), std::string::npos) << c.name << ": " << p.error().message();
    }
  }
}

TEST(ReportsQA, ReencodesInTableOrderLeavingEmptyOptionalsOut) {
  // The members come out of order and include an unknown one, so a match with the fixed string
  // below shows that raw is written from the record and not copied from the message.
  auto p = QA(block(
      R"({"summary":"s","route":{"brief":"b","to":"developer"},"review":[],"checks":[{"note":"n","result":"not_run","command":"c"},{"exit_code":1,"command":"d","result":"failed","note":""}],"verdict":"fail","acceptance":[{"item":"i","evidence":"e"}],"commit_message":"","extra":1})"));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // Absent and empty part ways here: pre_existing was not sent and becomes null, while review was
  // sent as [] and stays []. The first check has no exit_code and the member is left out, whereas
  // the second keeps its empty note. The empty commit_message and the route's missing worker_id
  // are left out too.
  EXPECT_EQ(p->raw,
            R"({"verdict":"fail","checks":[{"command":"c","result":"not_run","note":"n"},{"exit_code":1,"command":"d","result":"failed","note":""}],"acceptance":[{"item":"i","evidence":"e"}],"pre_existing":null,"review":[],"route":{"to":"developer","brief":"b"},"summary":"s"})");
  // The stored form reads back to the same record.
  auto again = decode_qa_verdict(p->raw);
  ASSERT_TRUE(again.has_value());
  // The defaulted equality compares every field, so null has to read back as an absent list and []
  // as an empty one; mixing them up would fail here.
  EXPECT_EQ(*again, p->verdict);
}

TEST(ReportsQA, BlockCategoryAndUntested) {
  struct Case {
    std::string name;
    std::string body;
    std::string want_category;
    std::vector<QACheck> want_untested;
  };
  // Brace values follow the declaration order of QACheck, exit_code first, so reordering its
  // fields changes what these rows mean.
  const QACheck skipped{std::nullopt, "make e2e", "not_run", "no browser"};
  // The category falls back to product_decision, even for a pass verdict, when neither the
  // category member nor the brief names another. A made-up check takes its note from the brief, or
  // from the summary when the brief is empty or there is no route. One real not_run check is
  // enough to suppress it, and identical not_run checks are both kept.
  for (const Case& c : std::vector<Case>{
           {"explicit category", R"({"verdict":"blocked","category":"permission","route":{"to":"user","brief":"need .env"}})",
            "permission", {}},
           {"evidence named in brief, made-up check from brief",
            R"({"verdict":"blocked","route":{"to":"user","brief":"evidence_unavailable: no docker"},"summary":"s"})",
            "evidence_unavailable", {{std::nullopt, "", "not_run", "evidence_unavailable: no docker"}}},
           {"evidence category, made-up check from summary",
            R"({"verdict":"blocked","category":"evidence_unavailable","route":{"to":"user","brief":""},"summary":"no docker here"})",
            "evidence_unavailable", {{std::nullopt, "", "not_run", "no docker here"}}},
           {"evidence category without route", R"({"verdict":"blocked","category":"evidence_unavailable","summary":"x"})",
            "evidence_unavailable", {{std::nullopt, "", "not_run", "x"}}},
           {"no category, no mention", R"({"verdict":"blocked","route":{"to":"user","brief":"which colour?"}})",
            "product_decision", {}},
           {"not_run checks listed in order",
            R"({"verdict":"pass","checks":[{"command":"make e2e","result":"not_run","note":"no browser"},{"command":"make test","exit_code":0,"result":"passed"},{"command":"make e2e","result":"not_run","note":"no browser"}]})",
            "product_decision", {skipped, skipped}},
           {"blocked evidence with a not_run check keeps only that",
            R"({"verdict":"blocked","category":"evidence_unavailable","checks":[{"command":"make e2e","result":"not_run","note":"no browser"}],"summary":"s"})",
            "evidence_unavailable", {skipped}},
           {"pass without not_run", R"({"verdict":"pass","checks":[{"command":"make test","exit_code":0,"result":"passed"}]})",
            "product_decision", {}},
       }) {
    auto p = QA(block(c.body));
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->verdict.BlockCategory(), c.want_category) << c.name;
    EXPECT_EQ(p->verdict.Untested(), c.want_untested) << c.name;
  }
}

TEST(ReportsQA, ResolveScreenshotsKeepsEachIdOnceAndDropsUnknownOnes) {
  // Item one repeats a and names the unknown x, and item two shares a with item one, so repeats
  // within an item and across items are both covered.
  auto p = QA(block(
      R"({"verdict":"pass","acceptance":[{"item":"one","screenshots":["a","a","x"]},{"item":"two","screenshots":["b","a"]}],"dropped_screenshots":["old"]})"));
  ASSERT_TRUE(p.has_value());
  const std::map<std::string, contract::AttachmentRef> known = {
      {"a", {"a", "a.png", "image/png", 10, "image"}},
      {"b", {"b", "b.png", "image/png", 20, "image"}},
  };
  std::vector<std::string> asked;
  auto refs = p->verdict.ResolveScreenshots([&](const std::string& id) {
    asked.push_back(id);
    auto it = known.find(id);
    // Both branches must have the same pair type. The bool is what signals a miss; the reference
    // beside it is then just a default one.
    return it == known.end() ? std::pair{contract::AttachmentRef{}, false} : std::pair{it->second, true};
  });
  // The resolver is asked for every occurrence, repeats included, in item order: five calls for
  // three distinct ids.
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "a", "x", "b", "a"}));
  const auto& acc = *p->verdict.acceptance;
  EXPECT_EQ(acc[0].screenshots, std::vector<std::string>{"a"});
  EXPECT_EQ(acc[1].screenshots, (std::vector<std::string>{"b", "a"}));
  // The id "old" sent in the message is gone and only the new miss is listed. The repeated a in
  // item one was removed without counting as dropped.
  EXPECT_EQ(p->verdict.dropped_screenshots, std::vector<std::string>{"x"});
  ASSERT_EQ(refs.size(), 2u);
  // Though a occurs in both items it is returned once, ahead of b because it was seen first.
  EXPECT_EQ(refs[0], known.at("a"));
  EXPECT_EQ(refs[1], known.at("b"));
  EXPECT_EQ(p->verdict.screenshots, refs);
  // The resolved references and dropped ids are part of the record from now on.
  const std::string enc = encode(p->verdict);
  EXPECT_TRUE(enc.starts_with(R"({"screenshots":[{"id":"a",)")) << enc;
  EXPECT_NE(enc.find(R"("dropped_screenshots":["x"],"verdict":"pass")"), std::string::npos) << enc;
}

TEST(ReportsQA, ContractVersionsReplaceMarkerAndSentences) {
  const std::string v3 = QAContractV3(), v4 = QAContractV4(), v5 = QAContractV5();
  // Both sentences must be in the third text word for word; otherwise their absence from a later
  // text would prove nothing about a replacement.
  const std::string repro = "On failure, return to the Developer with the exact repro.";
  const std::string product = "Use category=product_decision for a user product decision.";
  EXPECT_TRUE(v3.starts_with("qa.contract.v3 (fixed, takes precedence over extra instructions):\n"));
  EXPECT_NE(v3.find(repro), std::string::npos);
  EXPECT_NE(v3.find(product), std::string::npos);

  EXPECT_TRUE(v4.starts_with("qa.contract.v4 "));
  // The fourth text replaces the product sentence but keeps the repro one; the fifth, checked
  // below, drops both.
  EXPECT_EQ(v4.find(product), std::string::npos);
  EXPECT_NE(v4.find("Lead decides; do not ask the user a product question."), std::string::npos);
  EXPECT_NE(v4.find(repro), std::string::npos);

  // Taking the whole first line shows up any text left behind a replaced marker, which a prefix
  // check would miss.
  const std::string head = v5.substr(0, v5.find('\n'));
  EXPECT_EQ(head, "qa.contract.v5 (fixed, takes precedence over extra instructions):");
  for (std::string_view gone : {std::string_view("qa.contract.v3"), std::string_view("qa.contract.v4"),
                                std::string_view(repro), std::string_view(product)}) {
    EXPECT_EQ(v5.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(v5.find("commands_run is the runner's record of the commands the developer really ran; unverified_claims "
                    "are passes its report claims that the record does not show, so run those yourself."),
            std::string::npos);
  EXPECT_NE(v5.find("route.to=lead when the cause is the task spec"), std::string::npos);
  EXPECT_NE(v5.find("End with exactly one fenced json block:"), std::string::npos);
}

}  // namespace
}  // namespace morvalix::work::reports
