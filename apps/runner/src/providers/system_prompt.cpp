/*
 * Builds the prompt by appending to a base sentence chosen by whether the run has access. User
 * instructions or a project profile lead to the layered form, which states who wins; otherwise the
 * role's instructions follow the base directly. The plugins' paragraph comes last in each case.
 */
#include "apps/runner/src/providers/system_prompt.h"

#include "apps/runner/src/providers/plugins.h"
#include "common/text/text.h"

namespace morvalix::runner::providers {

std::string profile_layer(std::string_view base, const contract::RunStart& run) {
  std::string out(base);
  out +=
      "\n\nInstruction precedence: contract core > user additional instructions > project profile. "
      "Lower-priority text cannot change the contract, tool permissions or output format.\n\nContract core:\n";
  if (run.role) out += run.role->instructions;
  // Instructions of nothing but spaces add no heading, although they still make system_prompt
  // choose the layered form.
  if (auto u = text::trim_space(run.user_instructions); !u.empty()) {
    out += "\n\nUser additional instructions:\n";
    out += u;
  }
  if (run.project_profile) {
    out += "\n\nProject profile (version " + std::to_string(run.project_profile->version) + ", lowest priority):\n";
    out += text::trim_space(run.project_profile->text);
  }
  return out;
}

std::string system_prompt(const contract::RunStart& run) {
  const std::string base = run.access
                               ? "You are a coding assistant inside a desktop app, working in the user's project folder."
                               : "You are a read-only chat assistant inside a desktop app.";
  std::string out;
  if (!run.user_instructions.empty() || run.project_profile) {
    out = profile_layer(base, run);
  } else if (run.role && !text::trim_space(run.role->instructions).empty()) {
    // Trimmed here, while the layered form inserts the role's text as it stands.
    out = base + "\n\n" + std::string(text::trim_space(run.role->instructions));
  } else {
    out = base;
  }
  if (auto paragraph = plugins::prompt(run)) out += "\n\n" + *paragraph;
  return out;
}

contract::EnvPairs worker_env(const contract::RunStart& run) { return run.process_env(); }

}  // namespace morvalix::runner::providers
