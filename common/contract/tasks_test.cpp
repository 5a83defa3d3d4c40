// Records of the runner's one-off tasks: verification, team suggestion,
// agent brief and memory suggestion.
#include <gtest/gtest.h>

#include "common/contract/brief.h"
#include "common/contract/memory.h"
#include "common/contract/verify.h"
#include "common/jsonread/parse.h"

namespace morvalix::contract {
namespace {

// The parse result is unwrapped unchecked, so the text must be well-formed JSON even where a
// record reader is expected to refuse it.
json::Ordered J(std::string_view text) { return jsonread::parse(text).value(); }

// The record's type selects the write overload. Any status write returns is dropped here, so tests
// that check it build their own Writer.
template <class T>
std::string enc(const T& v) {
  json::Writer w(true);
  write(w, v);
  return w.take();
}

TEST(Verify, ServerWritesCommand) {
  // cid must stay empty for the comparison below: read_verify_run does not read it, so a non-empty
  // one would be written and then lost on the way back.
  VerifyRun v{"", "p1", 3, BrowserEnv{"ws://c", "t"}, "t1", "/w", "make", 1200};
  EXPECT_EQ(enc(v),
            R"({"project_id":"p1","verifier_slots":3,"browser":{"cdp":"ws://c","token":"t"},"kind":"verify.run",)"
            R"("task_id":"t1","cwd":"/w","command":"make","timeout_s":1200})");
  auto back = read_verify_run(J(enc(v)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  // With no verifier_slots member the reader fills in the default, so slots() gives 2.
  EXPECT_EQ(read_verify_run(J(R"({"task_id":"t","cwd":"/w","command":"c","timeout_s":1})"))->slots(), 2u);
  // A negative and a fractional number fail for the unsigned timeout_s, null fails for a required
  // string, and so does a missing command. Range limits are not tested here because the reader
  // leaves them to valid().
  for (std::string_view bad : {R"({"task_id":"t","cwd":"/w","command":"c","timeout_s":-1})",
                               R"({"task_id":"t","cwd":"/w","command":"c","timeout_s":1.5})",
                               R"({"task_id":null,"cwd":"/w","command":"c","timeout_s":1})",
                               R"({"task_id":"t","cwd":"/w","timeout_s":1})"}) {
    EXPECT_FALSE(read_verify_run(J(bad))) << bad;
  }
}

TEST(Verify, ServerFormAndAcceptance) {
  ServerVerifyResult first;
  first.task_id = "t1";
  first.outcome = "failed";
  first.exit_code = 1;
  first.duration_ms = 10;
  // duration_ms keeps its default of 0 and output_tail stays empty, so neither appears in the
  // expected text, while the nested first attempt writes its 10 ms.
  ServerVerifyResult r;
  r.outcome_detail = "flaky";
  r.first_attempt = std::make_shared<const ServerVerifyResult>(first);
  r.screenshots = {AttachmentRef{"s1", "shot.png", "image/png", 99, "image"}};
  r.task_id = "t2";
  r.outcome = "passed";
  // Zero is a present exit code, not a missing one, so it must show up in the text below.
  r.exit_code = 0;
  const std::string text = enc(r);
  EXPECT_EQ(text,
            R"({"outcome_detail":"flaky","first_attempt":{"kind":"verify.result","task_id":"t1","outcome":"failed","exit_code":1,"duration_ms":10},)"
            R"("screenshots":[{"id":"s1","name":"shot.png","mime":"image/png","size":99,"kind":"image"}],)"
            R"("kind":"verify.result","task_id":"t2","outcome":"passed","exit_code":0})");
  auto back = read_server_verify_result(J(text));
  ASSERT_TRUE(back);
  // The reader allocates a new first_attempt, so this holds only because equality compares the
  // attempt's content and not the pointer.
  EXPECT_EQ(*back, r);

  struct Case {
    std::string outcome;
    std::optional<std::int64_t> exit;
    std::string want;
  };
  // "passed" survives only with exit code 0, and "failed" needs some exit code. "timeout" passes
  // through without one, since no rule asks it for a code.
  const Case cases[] = {
      {"passed", 0, "passed"}, {"passed", 1, "error"},   {"passed", {}, "error"},
      {"failed", {}, "error"}, {"failed", 2, "failed"}, {"timeout", {}, "timeout"},
  };
  for (const auto& c : cases) {
    ServerVerifyResult x;
    x.outcome = c.outcome;
    x.exit_code = c.exit;
    EXPECT_EQ(accept_verify_result(x).outcome, c.want) << c.outcome;
  }
  ServerVerifyResult longtail;
  longtail.outcome = "failed";
  longtail.exit_code = 1;
  // 1808 + 8192 makes 10000 bytes, so cutting to the last 8192 removes exactly the x part and
  // keeps the whole y part.
  longtail.output_tail = std::string(1808, 'x') + std::string(8192, 'y');
  EXPECT_EQ(accept_verify_result(longtail).output_tail, std::string(8192, 'y'));
  // A cut never starts inside a character.
  EXPECT_EQ(utf8_tail("a\xC3\xA9" "bc", 3), "bc");
}

TEST(TeamSuggestion, ReadsInputAsAnyValue) {
  // input has no fixed shape: an array with a nested object is kept as its JSON text, null
  // included. An empty effort is still a readable string.
  auto t = read_team_suggest(J(R"({"task_id":"t","provider":"p","model":"m","effort":"","input":[1,{"a":null}]})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->input, R"([1,{"a":null}])");
  EXPECT_TRUE(t->valid());
  // Here effort is null instead of an empty string, and the read must fail.
  EXPECT_FALSE(read_team_suggest(J(R"({"task_id":"t","provider":"p","model":"m","effort":null,"input":1})")));
  ServerTeamSuggestionResult s;
  s.tseq = 4;
  s.task_id = "t";
  // result holds raw JSON text. The expected output loses the space after the colon but keeps the
  // number spelled 1.0, so the value is not passed through a double and shortened to 1.
  s.result = R"({"a": 1.0})";
  s.error = "";
  // The middle count is absent and comes out as null, whereas the empty error set above is left
  // out of the output altogether.
  s.usage = {5, {}, 0.1};
  json::Writer w(true);
  ASSERT_TRUE(write(w, s));
  EXPECT_EQ(w.str(),
            R"({"tseq":4,"kind":"team.suggestion.result","task_id":"t","result":{"a":1.0},"usage":{"input_tokens":5,"output_tokens":null,"cost_usd":0.1}})");
}

TEST(Brief, ItemsRoundTripAndRefuseOtherShapes) {
  // The initialiser order is goal, decisions, out_of_scope, open_questions. The empty third list
  // checks that a list without items also survives the round trip.
  const Brief b{{"Build the thing", {"r1:user", "a1"}}, {{"Use C++", {"request"}}}, {}, {{"Which OS?", {"a1"}}}};
  auto round = read_brief(J(enc(b)));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, b);
  // The item form read here is an array of a text and its sources. One element is too few, three
  // are too many, and the object form belongs to the loose and strict readers below.
  EXPECT_FALSE(read_brief_item(J(R"(["a"])")));
  EXPECT_FALSE(read_brief_item(J(R"(["a",["b"],3])")));
  EXPECT_FALSE(read_brief_item(J(R"({"text":1,"sources":[]})")));
}

// ok states whether the read succeeds, and want states what the brief holds afterwards. The two
// are independent: a source list of "m1", 2, "m2" reports a failure yet still yields m1 and m2.
TEST(Brief, LooseReadSkipsWhatItCannotUse) {
  struct Case {
    std::string name;
    std::string raw;
    bool ok;
    Brief want;
  };
  const std::vector<Case> cases = {
      {"unknown members and nulls ignored",
       R"({"goal":{"text":"g","sources":["m1",null],"why":1},"decisions":null,"x":[1],)"
       R"("open_questions":[{"text":"q","sources":null}]})",
       true, Brief{{"g", {"m1"}}, {}, {}, {{"q", {}}}}},
      {"null brief reads as empty", "null", true, Brief{}},
      {"wrong list type skipped, the rest read",
       R"({"goal":{"text":"g","sources":["m1"]},"decisions":"d","out_of_scope":[{"text":"o","sources":["m2"]}]})",
       false, Brief{{"g", {"m1"}}, {}, {{"o", {"m2"}}}, {}}},
      {"wrong text type skipped", R"({"goal":{"text":["g"],"sources":["m1"]}})", false, Brief{{"", {"m1"}}, {}, {}, {}}},
      {"bad source skipped", R"({"goal":{"text":"g","sources":["m1",2,"m2"]}})", false,
       Brief{{"g", {"m1", "m2"}}, {}, {}, {}}},
      {"item of the wrong type left empty", R"({"goal":{"text":"g","sources":[]},"decisions":["d"]})", false,
       Brief{{"g", {}}, {BriefItem{}}, {}, {}}},
      {"not an object", "[1]", false, Brief{}},
  };
  for (const auto& c : cases) {
    // A fresh brief for each case keeps fields from an earlier one from leaking in. It is compared
    // even after a failed read, because the loose reader fills in whatever it could use.
    Brief got;
    auto r = read_brief_loose(J(c.raw), got);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Brief, StrictReadRefusesUnknownMembersAtEveryDepth) {
  // Strictness concerns member names and types, not content: the blanks around "g" are kept, and a
  // missing or null sources list reads as empty, as does a null out_of_scope.
  auto ok = read_brief_strict(
      J(R"({"goal":{"text":" g ","sources":["m1"]},"decisions":[{"text":"d"}],"out_of_scope":null,)"
        R"("open_questions":[{"text":"q","sources":null}]})"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (Brief{{" g ", {"m1"}}, {{"d", {}}}, {}, {{"q", {}}}}));
  EXPECT_EQ(*read_brief_strict(J("{}")), Brief{});
  // Unknown members are refused at the top, inside goal and inside a list item, even when their
  // value is null. The remaining entries have a wrong type at some level, down to a number among
  // the sources.
  for (std::string_view bad : {R"({"goal":{"text":"g"},"note":1})", R"({"goal":{"text":"g","why":1}})",
                               R"({"decisions":[{"text":"d","sources":[],"x":null}]})", R"({"goal":{"text":1}})",
                               R"({"goal":"g"})", R"({"decisions":{}})", R"({"goal":{"sources":[1]}})", "[]"}) {
    EXPECT_FALSE(read_brief_strict(J(bad))) << bad;
  }
}

// extra is a run of raw members without braces, appended after the base ones. For example, extra
// "kind":"lesson" gives an object with two kind members, and last_wins makes it read as "lesson".
json::Ordered item(std::string_view extra) {
  std::string s = R"({"kind":"fact","text":" The API uses REST ","scope":"project","from":"user","quote":"we use REST")";
  if (!extra.empty()) s += std::string(",") + std::string(extra);
  // Later members replace the base ones, as in a parsed answer.
  return jsonread::parse(s + "}", {.duplicates = jsonread::Duplicates::last_wins}).value();
}

TEST(Memory, CommandReading) {
  // An empty transcript is readable and passes valid(). A null consolidation counts as none, so
  // this is an ordinary suggestion.
  auto m = read_memory_suggest(J(R"({"kind":"memory.suggest","task_id":"t","provider":"p","transcript":"",)"
                                 R"("consolidation":null,"model":null,"key_records":[{"id":"k","text":"x","revision":2}],)"
                                 R"("existing":[{"id":"e1","kind":"rule","text":"x","status":"auto"}]})"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->is_consolidation());
  EXPECT_TRUE(m->valid());
  // Nulls are not accepted everywhere: consolidation and model may be null above, but repo_rules
  // may not. The last entry drops transcript, which may be empty but not missing.
  for (std::string_view bad : {R"({"task_id":"t","provider":"p","transcript":"","existing":[{"id":"e","kind":"Rule","text":"x"}]})",
                               R"({"task_id":"t","provider":"p","transcript":"","existing":[{"id":"e","kind":"lesson","text":"x"}]})",
                               R"({"task_id":"t","provider":"p","transcript":"","key_records":[{"id":"k","text":"x","revision":-1}]})",
                               R"({"task_id":"t","provider":"p","transcript":"","key_records":[{"id":"k","text":"x","revision":1.5}]})",
                               R"({"task_id":"t","provider":"p","transcript":"","repo_rules":null})",
                               R"({"task_id":"t","provider":"p"})"}) {
    EXPECT_FALSE(read_memory_suggest(J(bad))) << bad;
  }
  MemorySuggest c;
  c.consolidation = R"({"records":[],"links":[]})";
  c.task_id = "consolidate-x";
  c.provider = "claude";
  c.fallback_provider = "codex";
  json::Writer w(true);
  ASSERT_TRUE(write(w, c));
  // An empty transcript is still written, while the fallback_provider set above does not appear in
  // this form. The consolidation text goes in as JSON and not as a quoted string.
  EXPECT_EQ(w.str(),
            R"({"consolidation":{"records":[],"links":[]},"kind":"memory.suggest","task_id":"consolidate-x","provider":"claude","transcript":""})");
}

TEST(Memory, ItemsOverTheirLimits) {
  // These two ids are the known ones against which target_id and related_ids are checked.
  const std::vector<MemoryRecord> existing = {{"e1", MemoryKind::fact, "x", "", {}}, {"e2", MemoryKind::rule, "y", "", {}}};
  const std::string five = R"("keys":["a","b","c","d","e"])";
  struct Case {
    std::string name;
    json::Ordered proposed;
    bool kept;
  };
  // The quote limit is inclusive, with 12000 kept and 12001 dropped. Update and supersede need the
  // id of an existing record. The assistant may propose a decision but neither a rule nor a
  // preference. The "no from" case is spelled out in full because item() puts that member in.
  const Case cases[] = {
      {"plain", item(""), true},
      {"no from", J(R"({"kind":"fact","text":"t","scope":"project","quote":"q"})"), false},
      {"blank quote", item(R"("quote":"   ")"), false},
      {"quote 12000 chars", item(R"("quote":")" + std::string(12000, 'q') + "\""), true},
      {"quote 12001 chars", item(R"("quote":")" + std::string(12001, 'q') + "\""), false},
      {"update without target", item(R"("op":"update")"), false},
      {"update unknown target", item(R"("op":"update","target_id":"zz")"), false},
      {"supersede known target", item(R"("op":"supersede","target_id":"e1")"), true},
      {"assistant rule", item(R"("from":"assistant","kind":"rule")"), false},
      {"assistant preference", item(R"("from":"assistant","kind":"preference")"), false},
      {"assistant decision", item(R"("from":"assistant","kind":"decision")"), true},
      {"kind outside set", item(R"("kind":"lesson")"), false},
      {"blank text", item(R"("text":"  ")"), false},
  };
  for (const auto& c : cases) {
    // Each proposal gets its own call, so the limit on the number of items cannot hide why one was
    // dropped.
    auto got = accept_memory_items({c.proposed}, existing);
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u) << c.name;
  }
  // Faulty links are filtered without losing the item: the repeated e2 and the unknown zz go, and
  // the rest keep their order, leaving e2, e1.
  auto shaped = accept_memory_items({item(five + R"(,"op":"add","target_id":"e1","related_ids":["e2","e2","zz","e1"],"subject":"api")")},
                                    existing);
  ASSERT_EQ(shaped.size(), 1u);
  EXPECT_EQ(shaped[0].text, "The API uses REST");
  EXPECT_FALSE(shaped[0].target_id);  // "add" carries no target
  EXPECT_EQ(shaped[0].related_ids, (std::vector<std::string>{"e2", "e1"}));
  EXPECT_EQ(shaped[0].keys.size(), 5u);
  // A bad optional field is cleared while its item stays: four keys are too few, and a subject
  // with a line break is emptied. The missing op becomes add.
  auto defaulted = accept_memory_items({item(R"("keys":["a","b","c","d"],"subject":"bad\nsubject")")}, existing);
  ASSERT_EQ(defaulted.size(), 1u);
  EXPECT_EQ(defaulted[0].op, MemoryOp::add);
  EXPECT_TRUE(defaulted[0].keys.empty());  // 4 keys: removed
  EXPECT_TRUE(defaulted[0].subject.empty());
  // Thirteen keys are too many and are cleared just as four are. The item itself must remain, or
  // the index would be out of range.
  EXPECT_TRUE(accept_memory_items({item(R"("keys":["a","b","c","d","e","f","g","h","i","j","k","l","m"])")}, existing)[0].keys.empty());
  // Equal proposals are not merged, so seven copies reach the limit and five remain.
  std::vector<json::Ordered> seven(7, item(""));
  EXPECT_EQ(accept_memory_items(seven, existing).size(), 5u);
  json::Writer w(false);
  write(w, shaped[0]);
  EXPECT_EQ(w.str(),
            R"({"keys":["a","b","c","d","e"],"subject":"api","kind":"fact","text":"The API uses REST","scope":"project",)"
            R"("op":"add","from":"user","quote":"we use REST","related_ids":["e2","e1"]})");

  std::vector<json::Ordered> keys;
  // Sixty entries for the same known id are not merged either, and the result stops at 50.
  for (int i = 0; i < 60; ++i) keys.push_back(J(R"({"id":"k1","keys":["a","b","c","d","e"]})"));
  keys.insert(keys.begin(), J(R"({"id":"unknown"})"));
  EXPECT_EQ(accept_key_items(keys, {{"k1", "t", 1}}).size(), 50u);
  EXPECT_FALSE(valid_memory_key(std::string(121, 'k')));
  EXPECT_TRUE(valid_memory_key(std::string(120, 'k')));
  // The explicit length of 3 keeps the zero byte and the b; built from the bare literal, the
  // string would end after "a" and not test the zero byte.
  EXPECT_FALSE(valid_memory_key(std::string("a\0b", 3)));
}

TEST(Memory, ConsolidationOperations) {
  // The unknown member extra is there to show that an accepted operation is passed on whole, not
  // rebuilt from the known fields.
  const std::string ok = R"({"op":"merge","ids":["a","b"],"target":"a","text":"t","reason":"same","evidence":[{"id":"a","quote":"q"}],"extra":1})";
  auto accepted = check_consolidation_ops(J("[" + ok + "]"));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(json::encode((*accepted)[0], false), ok);  // forwarded as written
  // Twenty-one operations, each acceptable alone, so only their number can be the reason for
  // refusal.
  std::string twenty_one = "[";
  for (int i = 0; i < 21; ++i) twenty_one += std::string(i ? "," : "") + ok;
  twenty_one += "]";
  std::string ids31 = R"({"op":"archive","reason":"r","evidence":[{}],"ids":[)";
  for (int i = 0; i < 31; ++i) ids31 += std::string(i ? "," : "") + "\"x\"";
  ids31 += "]}";
  // Besides the two oversized lists, these try an unknown op, no ids, a blank reason and no
  // evidence. All of them must end in the same "invalid_output" message.
  for (const std::string& bad : {twenty_one, "[" + ids31 + "]",
                                 std::string(R"([{"op":"delete","ids":["a"],"reason":"r","evidence":[{}]}])"),
                                 std::string(R"([{"op":"archive","ids":[],"reason":"r","evidence":[{}]}])"),
                                 std::string(R"([{"op":"archive","ids":["a"],"reason":"  ","evidence":[{}]}])"),
                                 std::string(R"([{"op":"archive","ids":["a"],"reason":"r","evidence":[]}])")}) {
    auto r = check_consolidation_ops(J(bad));
    ASSERT_FALSE(r) << bad.substr(0, 80);
    EXPECT_EQ(r.error().message(), "invalid_output");
  }
  // No operations is an acceptable answer, distinct from a failure.
  EXPECT_TRUE(check_consolidation_ops(J("[]"))->empty());
}

}  // namespace
}  // namespace morvalix::contract

namespace morvalix::contract {
namespace {

TEST(Verify, ServerTimeLimit) {
  // 600 seconds plus the 10 seconds of grace gives 610.
  EXPECT_EQ(server_verify_deadline(600), std::chrono::seconds(610));
  auto t = timeout_result("t1");
  json::Writer w(true);
  write(w, t);
  EXPECT_EQ(w.str(), R"({"kind":"verify.result","task_id":"t1","outcome":"timeout"})");
}

}  // namespace
}  // namespace morvalix::contract
