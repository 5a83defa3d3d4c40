/*
 * Fixes the exact text of the follow-up prompts, mostly by comparing whole strings, so a change to
 * a single space or newline fails. The tables cover the variable lines in the middle, and the
 * fixed opening and closing are added around them in the comparison. A deliberate change of
 * wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include "server/internal/plans/leadtext/leadtext.h"

namespace morvalix::plans::leadtext {
namespace {


// Repeats the closing sentence because the constant in prompts.cpp is local to that file. The copy
// also makes an accidental edit there visible.
constexpr std::string_view kReply = "Reply with the complete plan as one ```json block, following the output contract.";

TEST(FixPrompt, OneLinePerFinding) {
  struct Case {
    std::string name;
    std::vector<contract::PlanReason> findings;
    std::string want_lines;
  };
  // The initializers are positional: worker, code, task id, detail. With no findings the middle is
  // empty, but the opening and closing remain.
  const std::vector<Case> cases = {
      {"schema finding has no task id",
       {{"", "schema", "", "no ```json plan block in the final message"}},
       "- schema: no ```json plan block in the final message\n"},
      {"task and worker: the task id is printed, the worker is not",
       {{"dev1", "scope_outside_worker", "T2", "web/** is outside dev1's scope"}},
       "- scope_outside_worker T2: web/** is outside dev1's scope\n"},
      {"findings keep their order, an empty detail stays empty",
       {{"", "cycle", "T3", "T3 -> T1 -> T3"}, {"", "no_acceptance", "T1", ""}},
       "- cycle T3: T3 -> T1 -> T3\n- no_acceptance T1: \n"},
      {"no findings", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fix(c.findings), "The app's validation rejected your plan:\n" + c.want_lines +
                                   "Fix every problem (explore more only if needed). " + std::string(kReply))
        << c.name;
  }
}

// Only the id and the question reach the prompt; the options and reason of D1 are there to show
// that they are not printed.
const std::vector<contract::PlanDecision> kDecisions = {
    {"D1", "Dark by default?", {{"Yes", true}, {"No", false}}, "Changes the first look"},
    {"D2", "Where is the toggle?"},
    {"D3", "Keep the old theme?"},
};

TEST(AnswersPrompt, PrintsAnsweredDecisionsInPlanOrder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> answers;
    std::string want_lines;
  };
  // D2 alone shows that unanswered decisions leave no line, and D9 that an answer without a
  // decision is dropped. The value "__lead_decides__" is passed on as written, not turned into a
  // sentence.
  const std::vector<Case> cases = {
      {"one of three answered", {{"D2", "In the header"}}, "- D2 (Where is the toggle?): In the header\n"},
      {"plan order, not answer order; unknown ids ignored",
       {{"D3", "__lead_decides__"}, {"D1", "Yes"}, {"D9", "ignored"}},
       "- D1 (Dark by default?): Yes\n- D3 (Keep the old theme?): __lead_decides__\n"},
      {"nothing answered", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Answers(kDecisions, c.answers),
              "The user answered the open decisions:\n" + c.want_lines +
                  "Revise the plan accordingly; keep decisions_needed empty unless a new product decision comes up. " +
                  std::string(kReply))
        << c.name;
  }
}

TEST(AnswersV2Prompt, AsksOnlyAboutGapsLeftOpen) {
  const std::map<std::string, std::string> answers = {{"D1", "No"}};
  // D2 and D3 have no answer and do not appear. Apart from the keep-empty wording, the text
  // matches that of Answers.
  EXPECT_EQ(AnswersV2(kDecisions, answers),
            "The user answered the open decisions:\n"
            "- D1 (Dark by default?): No\n"
            "Revise the plan accordingly; keep decisions_needed empty when the answers closed every gap; if an answer "
            "leaves a gap that materially changes the result, ask only about that gap and never repeat an answered or "
            "delegated question. " +
                std::string(kReply));
}

// The answer quotes the phrase that Answers uses. It must survive word for word while the newer
// wording still appears in the closing request, which a search and replace over the finished text
// would not manage.
TEST(AnswersV2Prompt, LeavesAnAnswerQuotingThePhraseAlone) {
  const std::string quoted = "keep decisions_needed empty unless a new product decision comes up";
  const std::string text = AnswersV2(kDecisions, {{"D1", quoted}});
  EXPECT_NE(text.find("- D1 (Dark by default?): " + quoted + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("if an answer leaves a gap"), std::string::npos) << text;
}

TEST(ExplorePrompt, RenderedBriefThenTheRequest) {
  // Every item carries the source "m1", and none of them shows up in the expected text. The two
  // empty lists at the end produce no heading either.
  const contract::Brief brief{{"Add dark mode", {"m1"}}, {{"Toggle in settings", {"m1"}}}, {}, {}};
  EXPECT_EQ(Explore(brief),
            "Brief (from the user's conversation):\n"
            "goal: Add dark mode\n"
            "Decisions:\n"
            "- decisions[0]: Toggle in settings\n"
            "\n"
            "Explore the repository read-only as far as you need, then reply to the user or produce the plan.");
}

// Neither note ends in a newline, so both newlines of the blank line come from the prompt itself.
TEST(ReviseAndContinuePrompts, Bytes) {
  EXPECT_EQ(Revise("Use blue, not green."),
            "The user asks for a revision:\nUse blue, not green.\n\nRevise the plan accordingly. " + std::string(kReply));
  EXPECT_EQ(Continue("It is for the admin page."),
            "The user replies:\nIt is for the admin page.\n\n"
            "Continue the conversation: answer and ask what you still need, ending with the talk block, "
            "or, when you understand the work well enough or the user asks you to plan, explore what you need and "
            "reply with the complete plan as one ```json block, following the output contract.");
}

}  // namespace
}  // namespace morvalix::plans::leadtext
