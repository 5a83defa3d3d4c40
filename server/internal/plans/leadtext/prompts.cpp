/*
 * Builds the follow-up messages to the lead by joining a fixed opening, the caller's data and a
 * closing request. Fix, Revise and both answer prompts end with the same sentence asking for the
 * whole plan, while Explore and Continue also leave the lead free to reply to the user. Text from
 * the caller is inserted unchanged, without trimming or escaping.
 */
#include <fmt/format.h>

#include "server/internal/plans/leadtext/leadtext.h"

namespace morvalix::plans::leadtext {

namespace {

constexpr std::string_view kReplyWithPlan =
    "Reply with the complete plan as one ```json block, following the output contract.";

// This phrase and the next are interchangeable endings for "Revise the plan accordingly; ".
// Neither has a final period, because answers_text adds it.
constexpr std::string_view kAnswersKeepEmpty = "keep decisions_needed empty unless a new product decision comes up";
constexpr std::string_view kAnswersAskGap =
    "keep decisions_needed empty when the answers closed every gap; if an answer leaves a gap that materially "
    "changes the result, ask only about that gap and never repeat an answered or delegated question";

// Walks the decisions and looks up each answer, not the reverse. That gives plan order and drops
// answers whose id matches no decision. With nothing answered, the opening and the closing request
// still stand.
std::string answers_text(const std::vector<contract::PlanDecision>& decisions,
                         const std::map<std::string, std::string>& answers, std::string_view keep_empty) {
  std::string out = "The user answered the open decisions:\n";
  for (const auto& d : decisions) {
    auto a = answers.find(d.id);
    if (a == answers.end()) continue;
    fmt::format_to(std::back_inserter(out), "- {} ({}): {}\n", d.id, d.question, a->second);
  }
  out += "Revise the plan accordingly; ";
  out += keep_empty;
  out += ". ";
  out += kReplyWithPlan;
  return out;
}

}  // namespace

std::string Explore(const contract::Brief& brief) {
  // The leading newline leaves a blank line after a brief that ends in a newline.
  return Render(brief) + "\nExplore the repository read-only as far as you need, then reply to the user or produce the plan.";
}

std::string Fix(const std::vector<contract::PlanReason>& findings) {
  std::string out = "The app's validation rejected your plan:\n";
  for (const auto& f : findings) {
    // The worker is left out: the task names it already, and the lead fixes tasks.
    const std::string task = f.task_id.empty() ? "" : " " + f.task_id;
    // task brings its own leading space, so a finding without a task reads "- schema: ..." and one
    // with a task "- cycle T3: ...".
    fmt::format_to(std::back_inserter(out), "- {}{}: {}\n", f.code, task, f.detail);
  }
  out += "Fix every problem (explore more only if needed). ";
  out += kReplyWithPlan;
  return out;
}

std::string Answers(const std::vector<contract::PlanDecision>& decisions,
                    const std::map<std::string, std::string>& answers) {
  return answers_text(decisions, answers, kAnswersKeepEmpty);
}

// The phrase is swapped where it is written rather than searched for in the
// finished text, so a question or an answer that quotes it stays untouched.
std::string AnswersV2(const std::vector<contract::PlanDecision>& decisions,
                      const std::map<std::string, std::string>& answers) {
  return answers_text(decisions, answers, kAnswersAskGap);
}

std::string Revise(std::string_view note) {
  std::string out = "The user asks for a revision:\n";
  out += note;
  // The blank line marks where the user's note ends and the request begins.
  out += "\n\nRevise the plan accordingly. ";
  out += kReplyWithPlan;
  return out;
}

std::string Continue(std::string_view note) {
  std::string out = "The user replies:\n";
  out += note;
  out += "\n\nContinue the conversation: answer and ask what you still need, ending with the talk block, ";
  // Continues the sentence begun above, so the shared closing sentence, which starts with a
  // capital, does not fit here.
  out += "or, when you understand the work well enough or the user asks you to plan, explore what you need and "
         "reply with the complete plan as one ```json block, following the output contract.";
  return out;
}

}  // namespace morvalix::plans::leadtext
