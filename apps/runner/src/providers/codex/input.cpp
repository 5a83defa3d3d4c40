/*
 * Turns a run into the input array and the developer prompt of a codex thread. The array is built
 * in attachment order after the text item, and the first attachment that fails ends the work with
 * its failure instead.
 */
#include "apps/runner/src/providers/codex/input.h"

#include "apps/runner/src/providers/attachments.h"
#include "apps/runner/src/providers/system_prompt.h"

namespace morvalix::runner::providers::codex {

std::variant<json::Value, contract::Failure> items(const contract::RunStart& run) {
  auto text = attachments::turn_text(run, run.mcp.has_value() && !run.one_shot);
  // This test must come before the std::get below, which would throw if the variant held a
  // failure.
  if (auto* f = std::get_if<contract::Failure>(&text)) return *f;
  json::Value out = json::Value::array();
  out.push_back({{"type", "text"}, {"text", std::move(std::get<std::string>(text))}});
  for (const auto& a : run.attachments) {
    switch (a.kind) {
      case contract::AttachmentKind::image: {
        // The tool opens it by path itself: checked, never read.
        if (auto f = attachments::check(a, attachments::kBinaryAttachmentBytes)) return *f;
        out.push_back({{"type", "localImage"}, {"path", a.path}});
        break;
      }
      // A text attachment adds no item of its own, because its content is already part of the
      // first item.
      case contract::AttachmentKind::text:
        break;
      case contract::AttachmentKind::pdf:
        return attachments::unreadable(a, "PDF not supported by codex");
    }
  }
  return out;
}

std::string developer_prompt(const contract::RunStart& run) {
  std::string out = system_prompt(run);
  if (auto c = attachments::citation_instruction(run)) {
    out += "\n\n";
    out += *c;
  }
  return out;
}

}  // namespace morvalix::runner::providers::codex
