/*
 * Checks the flow record's status rules, masking, copying and exact JSON. Small builders make
 * steps and flows in memory, and each test passes them to Resolve, Redact, Clone or encode.
 * Resolve and Redact change their argument, so the tests look at the same object afterwards.
 * Sharing is checked by comparing pointers, and masking and layout by comparing encoded text, so a
 * change in member order or escaping shows up as a failure here.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "server/internal/flows/report/report.h"

namespace morvalix::flows::report {
namespace {

// Code and optional have defaults because most steps in these tests need only a command and a
// status.
Step step(std::string command, std::string_view status, std::string code = {}, bool optional = false) {
  Step s;
  s.command = std::move(command);
  s.status = std::string(status);
  s.code = std::move(code);
  s.optional = optional;
  return s;
}

// Always sets a step list, even an empty one; a test that needs absent steps must reset it.
Flow flow(std::vector<Step> steps, std::string_view status = kPassed) {
  Flow f;
  f.file = "login.yaml";
  f.name = "Login";
  f.status = std::string(status);
  f.steps = std::move(steps);
  return f;
}

std::shared_ptr<Flow> sub(Flow f) { return std::make_shared<Flow>(std::move(f)); }

// The run step starts as passed whatever its subflow holds, so a test sees another status only if
// Resolve carried it up.
Step run_step(Flow subflow) {
  Step s = step("run", kPassed);
  s.subflow = sub(std::move(subflow));
  return s;
}

std::shared_ptr<const json::Ordered> input(std::string_view text) {
  return std::make_shared<const json::Ordered>(json::Ordered::parse(text));
}

// Each case names the status and code expected after one Resolve. The code is checked even where
// the flow does not fail: a failure beside an open check must give awaiting_judgement and still
// keep assertion_failed, while an optional failure must leave the code empty.
TEST(FlowReport, ResolveSettlesTheStatusFromTheSteps) {
  struct Case {
    std::string name;
    Flow flow;
    std::string_view status;
    std::string code;
  } cases[] = {
      {"every step passed or skipped", flow({step("see", kPassed), step("tap", kSkipped)}), kPassed, ""},
      {"the only failure is optional", flow({step("see", kFailed, "assertion_failed", true), step("tap", kPassed)}),
       kPassed, ""},
      {"an optional unsupported step", flow({step("button", kUnsupported, "unsupported_on_platform", true)}), kPassed,
       ""},
      {"two failures give the later code",
       flow({step("see", kFailed, "assertion_failed"), step("tap", kFailed, "element_not_found")}), kFailed,
       "element_not_found"},
      {"an unsupported step fails the flow", flow({step("button", kUnsupported, "unsupported_on_platform")}), kFailed,
       "unsupported_on_platform"},
      {"a failure and an open check", flow({step("see", kFailed, "assertion_failed"), step("check", kAwaitingJudgement)}),
       kAwaitingJudgement, "assertion_failed"},
      {"an optional check left open", flow({step("check", kAwaitingJudgement, "", true)}), kAwaitingJudgement, ""},
      {"a subflow failing element_not_found",
       flow({run_step(flow({step("tap", kFailed, "element_not_found")})), step("see", kSkipped)}), kFailed,
       "element_not_found"},
      {"a subflow awaiting judgement", flow({run_step(flow({step("check", kAwaitingJudgement)}))}), kAwaitingJudgement,
       ""},
      {"a flow that failed before its steps", [] {
         // An empty list is not the same as no list, so the steps are reset to stand for a flow
         // that never reached them. Its failed status and its code must both survive Resolve.
         Flow f = flow({}, kFailed);
         f.steps.reset();
         f.code = "flow_parse_error";
         return f;
       }(),
       kFailed, "flow_parse_error"},
  };
  // Taken by non-const reference because Resolve writes into the case's own flow.
  for (auto& c : cases) {
    Resolve(c.flow);
    EXPECT_EQ(c.flow.status, c.status) << c.name;
    EXPECT_EQ(c.flow.code, c.code) << c.name;
  }
}

// Resolve has to be repeatable: a judgement arrives later, changes one step, and the flow is
// settled again from its steps.
TEST(FlowReport, AJudgementResolvesAgain) {
  Flow f = flow({step("see", kFailed, "assertion_failed"), step("check", kAwaitingJudgement)});
  Resolve(f);
  ASSERT_EQ(f.status, kAwaitingJudgement);
  (*f.steps)[1].status = kPassed;
  // The open check hid the earlier failure. With the check passed, the failed "see" step decides,
  // so the flow goes from awaiting_judgement to failed.
  Resolve(f);
  EXPECT_EQ(f.status, kFailed);
  EXPECT_EQ(f.code, "assertion_failed");

  // The run step takes its subflow's status and code once it is judged too.
  Flow nested = flow({run_step(flow({step("check", kAwaitingJudgement)}))});
  Resolve(nested);
  ASSERT_EQ((*nested.steps)[0].status, kAwaitingJudgement);
  // Reaches the check through the run step's pointer. Only this innermost step is changed; the run
  // step and both flows must get their new status from Resolve.
  Step& check = (*(*nested.steps)[0].subflow->steps)[0];
  check.status = kFailed;
  check.code = "assertion_failed";
  Resolve(nested);
  // The failure climbs two levels: the check fails the subflow, the run step takes that status and
  // code, and the outer flow then fails with the same code.
  EXPECT_EQ((*nested.steps)[0].status, kFailed);
  EXPECT_EQ((*nested.steps)[0].code, "assertion_failed");
  EXPECT_EQ(nested.status, kFailed);
  EXPECT_EQ(nested.code, "assertion_failed");
}

// The first two cases hold the same secrets in opposite order and want the same result. Masking
// "abc" first would give "x***defx" and leave part of the longer secret readable.
TEST(FlowReport, RedactMasksLongestSecretFirst) {
  struct Case {
    std::string name;
    std::vector<std::string> secrets;
    std::string text, want;
  } cases[] = {
      {"the longer secret whole", {"abc", "abcdef"}, "xabcdefx", "x***x"},
      {"in either order", {"abcdef", "abc"}, "xabcdefx", "x***x"},
      {"every occurrence", {"abc"}, "abc-abc abcab", "***-*** ***ab"},
      {"an empty secret masks nothing", {""}, "text", "text"},
      {"no secrets", {}, "abc", "abc"},
      {"secrets that do not occur", {"zzz"}, "abc", "abc"},
  };
  for (const auto& c : cases) {
    Flow f = flow({});
    // The name serves as the probe, being a plain text field that Redact masks directly.
    f.name = c.text;
    Redact(f, c.secrets);
    EXPECT_EQ(f.name, c.want) << c.name;
  }
}

// Puts the secret into each kind of text a record holds, next to values that must stay, and then
// compares field by field.
TEST(FlowReport, RedactReachesEveryTextButStaysOffTheRest) {
  const std::string s = "hunter2";
  // The text "hello" does not contain the secret, so only the true flag can turn it into "***".
  Step type = step("type", kPassed);
  type.input = input(R"({"into":{"id":"pw"},"text":"hello","secret":true})");
  // With the flag false just the occurrences go: "say hunter2" becomes "say ***", and the nested
  // selector text is masked as well.
  Step open = step("type", kPassed);
  open.input = input(R"({"into":{"text":"hunter2"},"text":"say hunter2","secret":false})");
  // The flag is a string here, not a boolean, so "plain" must stay.
  Step as_text = step("type", kPassed);
  as_text.input = input(R"({"into":{"id":"x"},"text":"plain","secret":"true"})");
  // A true flag on a command other than "type" hides nothing by itself. The list mixes a string, a
  // number and an object to show that masking goes into nested values, while the object's key
  // keeps the secret.
  Step not_type = step("see", kPassed);
  not_type.input = input(R"({"text":"plain","secret":true,"list":["hunter2",1,{"hunter2":"a hunter2"}]})");
  Step check = step("check", kFailed, "assertion_failed");
  check.label = "check hunter2";
  check.file = "hunter2.yaml";
  check.screenshot = "screenshot-hunter2";
  check.shot = "shot-hunter2";
  // An input may be a bare string instead of an object.
  check.input = input(R"("Is hunter2 hidden?")");
  check.judgment = std::make_shared<const Judgment>(Judgment{false, "it shows hunter2", std::nullopt});
  // NaN has no JSON text, so this input must be dropped and not kept unmasked.
  Step nan_input = step("tap", kPassed);
  nan_input.input = std::make_shared<const json::Ordered>(
      json::Ordered{{"point", {{"x", std::numeric_limits<double>::quiet_NaN()}, {"y", 1}}}});
  // The subflow carries the secret in its own name and in a step label, which covers both levels
  // of the recursion.
  Flow inner = flow({});
  Step inner_step = step("see", kPassed);
  inner_step.label = "sub hunter2";
  inner.steps->push_back(inner_step);
  inner.name = "as hunter2";
  Flow f = flow({type, open, as_text, not_type, check, nan_input, run_step(inner)});
  f.name = "Login as hunter2";
  f.file = "hunter2/login.yaml";
  f.status = "failed";
  f.code = "assertion_failed";
  f.artifacts.push_back({"screenshot-hunter2", std::make_shared<const std::string>("png hunter2")});

  // Clone shares inputs and judgements with f, so this copy would show it if Redact edited a
  // shared object instead of replacing it. The text is taken before Redact for the comparison
  // further down.
  const Flow before = Clone(f);
  const std::string before_json = encode(before);
  Redact(f, {s});
  const auto& st = *f.steps;
  EXPECT_EQ(f.name, "Login as ***");
  EXPECT_EQ(f.file, "***/login.yaml");
  EXPECT_EQ(f.artifacts[0].ref, "screenshot-***");
  // Picture bytes are left alone, although these contain the secret.
  EXPECT_EQ(*f.artifacts[0].bytes, "png hunter2");
  EXPECT_EQ(json::encode(*st[0].input), R"({"into":{"id":"pw"},"text":"***","secret":true})");
  EXPECT_EQ(json::encode(*st[1].input), R"({"into":{"text":"***"},"text":"say ***","secret":false})");
  EXPECT_EQ(json::encode(*st[2].input), R"({"into":{"id":"x"},"text":"plain","secret":"true"})");
  EXPECT_EQ(json::encode(*st[3].input), R"({"text":"plain","secret":true,"list":["***",1,{"hunter2":"a ***"}]})");
  EXPECT_EQ(st[4].label, "check ***");
  EXPECT_EQ(st[4].file, "***.yaml");
  EXPECT_EQ(st[4].screenshot, "screenshot-***");
  EXPECT_EQ(st[4].shot, "shot-***");
  EXPECT_EQ(json::encode(*st[4].input), R"("Is *** hidden?")");
  EXPECT_EQ(st[4].judgment->reason, "it shows ***");
  // Status and code are not among the masked fields.
  EXPECT_EQ(st[4].status, "failed");
  EXPECT_EQ(st[4].code, "assertion_failed");
  EXPECT_FALSE(st[5].input) << "an input without a JSON text is dropped";
  EXPECT_EQ(st[6].subflow->name, "as ***");
  EXPECT_EQ((*st[6].subflow->steps)[0].label, "sub ***");

  // The copy taken before shares inputs, judgements and subflows' records
  // with the redacted one, and none of them changed.
  EXPECT_EQ(encode(before), before_json);
  // Guards the comparison above: it would prove little if the earlier text had never held the
  // secret.
  EXPECT_NE(before_json.find("hunter2"), std::string::npos);
  // The one key that holds it is all that is left of the secret.
  const std::string out = encode(f);
  // The added 2 skips the brace and the quote in front of the key, so both sides point at the same
  // letter. The first occurrence in the text must therefore be that key.
  EXPECT_EQ(out.find("hunter2"), out.find(R"({"hunter2":)") + 2) << out;
  // Searching again from one character past the first hit must find nothing, so the key is the
  // single occurrence.
  EXPECT_EQ(out.find("hunter2", out.find("hunter2") + 1), std::string::npos) << out;
}

// Compares pointers to tell shared parts from copied ones, then changes the copy and checks that
// the source stays as it was.
TEST(FlowReport, CloneCopiesListsAndSubflowsAndSharesTheRest) {
  Step check = step("check", kAwaitingJudgement);
  check.input = input(R"("Is it right?")");
  check.judgment = std::make_shared<const Judgment>(Judgment{true, "yes", std::nullopt});
  Flow f = flow({check, run_step(flow({step("see", kPassed)}))});
  f.artifacts.push_back({"screenshot-1", std::make_shared<const std::string>("png")});

  Flow copy = Clone(f);
  EXPECT_EQ(encode(copy), encode(f));
  // These are pointer comparisons: equal content in a separate object would not pass.
  EXPECT_EQ((*copy.steps)[0].input, (*f.steps)[0].input);
  EXPECT_EQ((*copy.steps)[0].judgment, (*f.steps)[0].judgment);
  EXPECT_EQ(copy.artifacts[0].bytes, f.artifacts[0].bytes);
  EXPECT_NE((*copy.steps)[1].subflow, (*f.steps)[1].subflow);

  // The changes touch each part the copy must own: a plain field, both lists and a step inside the
  // subflow.
  copy.status = kRunning;
  copy.steps->push_back(step("tap", kSkipped));
  copy.artifacts.push_back({"screenshot-2", nullptr});
  (*(*copy.steps)[1].subflow->steps)[0].status = kFailed;
  EXPECT_EQ(f.status, kPassed);
  EXPECT_EQ(f.steps->size(), 2u);
  EXPECT_EQ(f.artifacts.size(), 1u);
  // Fails if Clone copied only the subflow pointer, because the write above would then reach this
  // step too.
  EXPECT_EQ((*(*f.steps)[1].subflow->steps)[0].status, kPassed);
}

// Compares whole texts, so member order, omissions, number format and escaping are all fixed. A
// deliberate change of the format has to change these strings as well.
TEST(FlowReport, GoldenBytes) {
  // Everything that can be left out is.
  Flow bare;
  // An empty name and a zero duration are still written, unlike an empty label or a zero line.
  bare.file = "inline.yaml";
  bare.status = "failed";
  Step plain;
  plain.command = "see";
  plain.status = "skipped";
  Flow with_step = bare;
  with_step.steps = std::vector<Step>{plain};
  with_step.duration_ms = 12;
  EXPECT_EQ(encode(bare), R"({"file":"inline.yaml","name":"","status":"failed","duration_ms":0,"steps":null})");
  EXPECT_EQ(encode(with_step),
            R"({"file":"inline.yaml","name":"","status":"failed","duration_ms":12,)"
            R"("steps":[{"command":"see","status":"skipped","duration_ms":0}]})");
  // An empty list must come out as [], against the null of the flow without steps.
  Flow no_steps = bare;
  no_steps.steps = std::vector<Step>{};
  EXPECT_EQ(encode(no_steps), R"({"file":"inline.yaml","name":"","status":"failed","duration_ms":0,"steps":[]})");

  // And every member written, in order.
  Step full;
  full.command = "check";
  full.label = "Looks <right>";
  full.status = "passed";
  full.duration_ms = 1500;
  // A passed step with a code shows that "error_code" depends on the text being non-empty, not on
  // the status.
  full.code = "none";
  // "z" stands before "a" so that a writer sorting the keys would be noticed.
  full.input = input(R"({"z":1,"a":[true,null,0.5]})");
  full.optional = true;
  full.file = "auth/login.yaml";
  full.line = 7;
  full.column = 5;
  full.screenshot = "screenshot-1";
  full.shot = "screenshot-2";
  full.judgment = std::make_shared<const Judgment>(Judgment{true, "fine", Cost{0.25, "USD", 120, 30}});
  Step run;
  run.command = "run";
  run.status = "passed";
  run.subflow = sub(bare);
  Flow all;
  all.file = "login.yaml";
  all.name = "Login";
  all.status = "passed";
  // This is 2^53 + 1, which a double cannot hold: passing through one would give 9007199254740992,
  // so the test shows that the integer is kept whole.
  all.duration_ms = 9007199254740993;
  all.code = "flow_schema_invalid";
  all.line = 1;
  all.column = 2;
  all.steps = std::vector<Step>{full, run};
  // One artifact has bytes and the other none, yet both are written as "ref" alone.
  all.artifacts = {{"screenshot-1", std::make_shared<const std::string>("\x89PNG")}, {"screenshot-2", nullptr}};
  EXPECT_EQ(encode(all),
            R"({"file":"login.yaml","name":"Login","status":"passed","duration_ms":9007199254740993,)"
            R"("error_code":"flow_schema_invalid","line":1,"column":2,"steps":[)"
            R"({"command":"check","label":"Looks \u003cright\u003e","status":"passed","duration_ms":1500,)"
            R"("error_code":"none","input":{"z":1,"a":[true,null,0.5]},"optional":true,"file":"auth/login.yaml",)"
            R"("line":7,"column":5,"screenshot":"screenshot-1","shot":"screenshot-2",)"
            R"("judgment":{"passed":true,"reason":"fine","cost":{"amount":0.25,"currency":"USD","input_tokens":120,"output_tokens":30}}},)"
            R"({"command":"run","status":"passed","duration_ms":0,)"
            R"("subflow":{"file":"inline.yaml","name":"","status":"failed","duration_ms":0,"steps":null}}],)"
            R"("artifacts":[{"ref":"screenshot-1"},{"ref":"screenshot-2"}]})");
}

}  // namespace
}  // namespace morvalix::flows::report
