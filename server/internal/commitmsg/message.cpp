/*
 * Trims a commit message and appends a trailer line for each id given, or returns the fallback
 * when nothing is left after trimming.
 */
#include "server/internal/commitmsg/message.h"

#include "common/text/text.h"

namespace morvalix::commitmsg {

std::string Format(std::string_view message, std::string_view fallback, std::string_view plan_id,
                   std::string_view task_id) {
  std::string_view trimmed = text::trim_space(message);
  // The fallback goes out as it is, without trailers.
  if (trimmed.empty()) return std::string(fallback);
  std::string out(trimmed);
  if (!plan_id.empty()) {
    out += "\n\nMorvalix-Plan: ";
    out += plan_id;
  }
  if (!task_id.empty()) {
    out += "\nMorvalix-Task: ";
    out += task_id;
  }
  return out;
}

}  // namespace morvalix::commitmsg
